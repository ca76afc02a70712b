? "before"
? LEN('abc'
? "not reached"
