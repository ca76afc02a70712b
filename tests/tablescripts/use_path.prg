* TABLE customers NAME,C,10,0 ; ROWS customers ONE/TWO/THREE ; TABLE data CODE,C,4,0 ; ROWS data AB/CD ; EXCLUSIVE
USE data/customers
LIST
USE customers.old
? RECCOUNT()
