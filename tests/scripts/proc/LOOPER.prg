looped = 0
DO WHILE looped < 3
  looped = looped + 1
  EXIT
ENDDO
EXIT
