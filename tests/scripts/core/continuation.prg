x = 1 +
2
? x
y = "ab" +;
"cd"
? y
? 1,;
  2
z = "a" + ;
    "b" + ;
    "c"
? z
IF .T.
  w = 10 -
  4
  ? w
ENDIF
