? "quitting"
QUIT
? "no"
