x = 1
IF x = 1
  ? "one"
ENDIF
IF x = 2
  ? "two"
  IF .T.
    ? "nested"
  ENDIF
  ? "still two"
ENDIF
? "after"
IF .F.
  ? "a"
ELSEIF x = 1
  ? "elseif"
ELSE
  ? "else"
ENDIF
IF .F.
ELSE
  ? "else branch" && with a comment
ENDIF
IF .T.
  ? "true"
ELSE
  ? "not"
  IF .T.
  ENDIF
ENDIF
IF x = 1
  ? "endif words"
ENDIF this closes the block
IF .F.
ELSEIF "Abc" = "ABC"
  ? "wrong"
ELSE
  ? "case kept"
ENDIF
IF .F.
  IFLAG = 1
ELSE
  ? "iflag is no if"
ENDIF
IF .F.
ELSEIF .F.
ELSE
  ? "second else"
ENDIF
IF .T.
  IF .F.
    ? "no"
  ELSE
    ? "inner else"
  ENDIF
ELSE
  ? "outer else"
ENDIF
IF .F.
ELSE
  ? "else" +;
    " joined"
ENDIF
IF(x = 1)
  ? "parenthesised"
ENDIF
? "end"
