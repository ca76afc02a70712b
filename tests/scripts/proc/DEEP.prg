depth = depth + 1
DO DEEP
