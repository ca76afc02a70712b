@ 2,3 SAY 'Hi' GET v PICTURE '99'
@ 5,10
@ 1
@ 1,2 SAY 1+1
@ 2.5, 3.5 SAY "halves"
@ 4, 4 say "lower" get w range 1, 5
EJECT
READ
CLS
COLOR 14, 1
COLOR W/B
COLOR
? "end"
