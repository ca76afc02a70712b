? "start"
z = 10 -

? "not reached"
