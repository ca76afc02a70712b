* Built-in functions at their edges
? "[" + STR(3.14159) + "]"
? "[" + STR(3.14159, 8, 2) + "]"
? "[" + STR(-2, 4) + "]"
? "[" + STR(3, -5) + "]"
? "[" + STR(123456789012, 5) + "]"
? ROUND(2.5, 0), " ", ROUND(3.5, 0), " ", ROUND(1234.5678, 2), " ", ROUND(1234.5678, -2)
? STUFF('abcdef', 2, 3, 'XY'), " ", STUFF('abc', 0, 2, 'X'), " ", STUFF('abc', 5, 1, 'X')
? ASC(CHR(-1)), " ", ASC(CHR(256))
? VAL(' 12 '), " ", VAL('12abc'), " ", VAL('1,5')
? MOD(-7, 3), " ", MOD(7, -3), " ", MOD(5.5, 2)
? IIF(.F., 1, 'x'), " ", IIF('N', 1, 2)
? MAX('5', 3), " ", MIN('10', 9), " ", NVL(unknown, 5)
? REPLICATE('ab', 3), "|", SPACE(2), "|", RIGHT('abc', 2)
? DTOS(CTOD('5/6/24'))
? CTOD('12/31/2024')
? MONTH(5), " ", YEAR('x'), " ", CDOW(unknown)
? TYPE('total'), TYPE('1+1'), TYPE(1)
total = 3
? TYPE('total')
? EOF(), BOF(), RECNO(), RECCOUNT(), FCOUNT(), DELETED(), "[" + FIELD(1) + "]"
