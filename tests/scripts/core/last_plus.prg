? "first"
? "last" +
