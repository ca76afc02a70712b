* TABLE lower NAME,C,10,0 ; ROWS lower ONE/TWO ; TABLE mixed CODE,C,4,0 ; ROWS mixed AB ; RENAME lower lower.dbf ; RENAME mixed Mixed.Dbf
USE lower
LIST
USE Mixed
LIST
