* TABLE dates BORN,D,8,0 ; ROWS dates  ; EXCLUSIVE
USE dates
REPLACE BORN WITH 'x'
? BORN
USE nosuch
? 'not reached'
