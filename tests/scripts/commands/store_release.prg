STORE 3 TO a, b
? a, b
STORE "x" TO c
? c
Total = 1
TOTAL = TOTAL + 1
? total
RELEASE a
? TYPE("a"), TYPE("b")
RELEASE b, c
? TYPE("b"), TYPE("c")
aa1 = 1
aa2 = 2
bb1 = 3
RELEASE ALL LIKE aa*
? TYPE("aa1"), TYPE("aa2"), TYPE("bb1")
cc = 4
RELEASE ALL EXCEPT c?
? TYPE("bb1"), TYPE("cc")
RELEASE ALL
? TYPE("cc"), TYPE("total")
RELEASE nothing_here
? "end"
