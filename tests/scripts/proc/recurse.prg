depth = 0
DO DEEP
? "depth", depth
