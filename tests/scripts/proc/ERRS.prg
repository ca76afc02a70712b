bogus
? "proc goes on"
