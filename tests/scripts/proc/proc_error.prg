? "before"
DO BADEXPR
? "after"
