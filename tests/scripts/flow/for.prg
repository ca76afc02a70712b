FOR i = 1 TO 3
  ? i
NEXT
? "i", i
FOR i = 5 TO 1 STEP -2
  ? i
NEXT i
FOR i = 1 TO 0
  ? "never"
  FOR j = 1 TO 2
  NEXT
NEXT
? "empty", i
FOR k = 1 TO 10
  IF k = 3
    EXIT
  ENDIF
NEXT
? "k", k
FOR k = 1 TO 5
  IF k < 4
    LOOP
  ENDIF
  ? "k", k
NEXT
FOR k = 1 TO 3
  FOR j = 1 TO 2
    ?? k * 10 + j, " "
  NEXT
NEXT
?
FOR i = 1 TO 1
  ? "joined" +;
    " line" && a comment
NEXT
FOR i = 1 TO 2 STEP 0.5
  ?? i, " "
NEXT
?
FOR i = 1 TO 5
  IF i = 2
    EXIT
  ENDIF
  FOR j = 1 TO 1
  NEXT
NEXT
? "i", i
FOR a = 1 TO 3 STEP 0
  ? "body line"
NEXT
FOR
FOR x 1 TO 2
? "end"
