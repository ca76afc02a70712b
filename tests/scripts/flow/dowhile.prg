i = 1
DO WHILE i <= 3
  ? i
  i = i + 1
ENDDO
? "after", i
DO WHILE .F.
  ? "never"
  DO WHILE .T.
  ENDDO
  ? "never2"
ENDDO
? "skipped"
n = 0
DO WHILE n < 5
  n = n + 1
  IF n = 2
    LOOP
  ENDIF
  IF n = 4
    EXIT
  ENDIF
  ? "n", n
ENDDO
? "exited", n
k = 0
DO WHILE .T.
  k = k + 1
  IF k > 2
    EXIT
  ENDIF
  DO WHILE .F.
  ENDDO
ENDDO
? "k", k
j = 0
DO WHILE j < 3
  j = j + 1
  LOOP
  ? "not reached"
ENDDO
? "j", j
m = 0
DO WHILE .T.
  m = m + 1
  EXIT
  DO WHILE .T.
    ? "inner"
  ENDDO
  ? "after inner"
ENDDO
? "m", m
p = 0
DO WHILE p < 2
  p = p + 1
  * a comment in the body
  q = 0
  DO WHILE q < 2
    q = q + 1
    ?? p * 10 + q, " "
  ENDDO
ENDDO
?
s = 0
DO   WHILE s < 3 && a comment
  s = s +
  1
ENDDO
? "s", s
? "end"
