? "in adder", _PARM1 + _PARM2
RETURN _PARM1 + _PARM2
? "not reached"
