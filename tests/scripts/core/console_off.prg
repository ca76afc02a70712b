? "shown"
SET CONSOLE OFF
? "hidden"
bogus
?? "hidden too"
SET CONSOLE ON
? "back"
