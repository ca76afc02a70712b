SET CONSOLE OFF
? "hidden in proc"
