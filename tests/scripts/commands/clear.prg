a = 1
CLEAR
? TYPE("a")
b = 2
CLEAR MEMORY
? TYPE("b")
c = 3
CLEAR GETS
? TYPE("c")
CLEAR ALL
? TYPE("c")
