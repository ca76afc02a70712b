SET DECIMALS TO 4
? "ok"
SET DECIMALS 4
? "not reached"
