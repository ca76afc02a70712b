* Texts are bounded at 256 MiB: a longer result is refused before it is built.
? LEN(STUFF("abc", 2, 1, "XY")), LEN(STR(1, 12, 3)), LEN("ab" + 1)
? "joining"
x = SPACE(268435456) + SPACE(268435456) + SPACE(268435456) + SPACE(268435456)
? "not reached"
