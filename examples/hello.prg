* A first program: run it with  ./run.sh examples/hello.prg
name = "World"
? "Hello, " + name + "!"
FOR i = 1 TO 3
   ? "Line " + LTRIM(STR(i))
NEXT
? "Today is " + CDOW(DATE())
