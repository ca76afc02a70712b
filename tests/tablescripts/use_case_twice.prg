* TABLE one NAME,C,10,0 ; TABLE other NAME,C,10,0 ; RENAME one twice.dbf ; RENAME other Twice.DBF
USE twice
? "not reached"
