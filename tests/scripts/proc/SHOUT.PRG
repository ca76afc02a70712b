? "shout", _PARM1
