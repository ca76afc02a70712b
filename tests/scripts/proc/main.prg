_RETVAL = 0
DO ADDER WITH 1, 2
? "sum", _RETVAL
? "parms", _PARM1, _PARM2
DO shout WITH 'a b'
DO SHOUT WITH 'x,y'
DO lower
DO missing
DO SETTER
? "console back"
DO RETNONE
? "retval kept", _RETVAL
DO QUITTER
? "after quitter"
DO ERRS
? "after errs"
DO LOOPER
? "shared", looped
