? "start"
IF .F.
  ? "x"
