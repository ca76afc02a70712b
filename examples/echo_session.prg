* A session script for the TCP server: every time a client has sent data, this
* program runs from its top. It answers each line with "200 OK <line>", and
* "221 Bye" to QUIT, after which it closes the connection.
*
*   build/release/Quillmere examples/echo_session.prg /P8023 /S
line = SOCKET_READLN()
IF UPPER(TRIM(line)) = "QUIT"
   ok = SOCKET_WRITELN(221, "Bye")
   ok = SOCKET_DISCONNECT()
ELSE
   ok = LOGIT("from " + SOCKET_PEERIP() + ": " + line)
   ok = SOCKET_WRITELN(200, "OK " + line)
ENDIF
