* a comment line
   * a star comment after blanks
NOTE a note line
&& a comment of its own
? "a" && a trailing comment
? "b&&c"
IF .T.
* a comment line in a block that ends in a plus +
? "inside"
ENDIF
NOTE a note, that ends in a comma,
? "after note"
