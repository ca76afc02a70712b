x = 5
? x
_y = 3
? _y
IFLAG = 1
? IFLAG
EXITCODE = 2
? EXITCODE
name = "Bob" + " Smith"
? name
= 5
