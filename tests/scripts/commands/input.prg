ACCEPT "Your name: " TO name
? "Hello, " + name
INPUT "Number: " TO n
? n * 2
INPUT "Expr: " TO bad
? TYPE("bad"), bad
WAIT TO k
? k
WAIT "Again? " TO k2
? k2
WAIT
ACCEPT TO nothing
? TYPE("nothing")
ACCEPT [Bracket: ] TO b
? b
INPUT "Empty: " TO e
? TYPE("e"), LEN(e)
WAIT TO k3
? TYPE("k3"), LEN(k3)
