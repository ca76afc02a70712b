? "lower"
