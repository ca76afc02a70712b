* Number text, operand kinds and the asymmetric comparisons
? 1/3
? 2/3
? 0.1 + 0.2
? 0.000000123
? 0.00001234
? 10 ** 15
? 10 ** 15 + 0.5
? 2 ** 0.5
? -2 ** 2
? 2 ** 3 ** 2
? 'x' + 5
? 5 + 'x'
? 1 + .T.
? 5 - 'abc'
? 5 = '5'
? '5' = 5
? '5.0' = 5
? 5 = '5.0'
? 'abc' = 'abc '
? 'bc' $ 'abcd'
? '' $ 'abc'
? .T. < .F.
? .T. <= .F.
? 1 < 2 < 3
? "[" + nothing + "]"
? NOT .T. .OR. .T.
? "a", 1, .F.
total = 1
TOTAL = TOTAL + 1
? Total
d = CTOD('31/12/2024')
? d
? d + 1
? d - CTOD('1/12/2024')
SET CENTURY ON
? d
? LEN(DTOC(d)), " ", LEN(d + 0)
SET CENTURY OFF
? LEN(d + 0)
