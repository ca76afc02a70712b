? "start"
n = 0
DO WHILE n < 3
  n = n + 1
  ? n
