? "one"
? "two"
bogus
? "four"
? "five"
1x = 5
STORE 5
ENDDO
EXIT
LOOP
x y
ELSE
? "end"
