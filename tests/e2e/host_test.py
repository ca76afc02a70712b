"""The Quillmere binary from its command line: banner, options, program files, the
interactive loop and the host functions, standard output compared byte for byte (the
banner's time of day matched by pattern)."""
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import hostlib

BUILD, SOURCE = sys.argv[1], sys.argv[2]
B = hostlib.BANNER.encode()
R = hostlib.REPL


# Exits with the errno of binding port 1, 0 when the bind is allowed.
LOW_PORT_PROBE = """
import socket, sys
s = socket.socket()
try:
    s.bind(("0.0.0.0", 1))
except OSError as e:
    sys.exit(e.errno)
"""


def no_low_ports():
    """In the child before exec: a root process gives up binding ports below 1025.
    Where it may not give it up, the probe binds and the test is skipped."""
    if os.geteuid() == 0:
        # prctl(PR_CAPBSET_DROP, CAP_NET_BIND_SERVICE): the program exec'd lacks it.
        ctypes.CDLL(None).prctl(24, 10, 0, 0, 0)


class HostProgram(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quillmere_e2e_")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(text)
        return name

    def run_host(self, args, stdin=b""):
        status, out, err = hostlib.run(BUILD, args, stdin=stdin, cwd=self.dir)
        return status, hostlib.normalize_banner(out), err

    def test_runs(self):
        self.write("prog.prg", b"x = 6\n? 'six times seven', x * 7\n? SUBSTR('hello', 2, 2)\n")
        self.write("-Server.prg", b"? 'a file, not an option'\n")
        self.write("bad.prg", b"? 'before'\n? 1/0\n? 'after'\n")
        self.write("quits.prg", b"? 'one'\nQUIT\n? 'two'\n")
        self.write("sp.prg", b"? 'first'\n")
        cases = [
            # (what, args, stdin, status, stdout, stderr)
            ("no arguments, empty input", [], b"", 0, B + b"\n" + R + b". ", b""),
            ("program file", ["prog.prg"], b"", 0,
             B + b"six times seven42\nel\n", b""),
            ("a lone / and - are ignored", ["/", "-", "prog.prg"], b"", 0,
             B + b"six times seven42\nel\n", b""),
            ("an existing file is never an option", ["-Server.prg"], b"", 0,
             B + b"a file, not an option\n", b""),
            ("unknown options are ignored", ["/X", "-q", "/p", "prog.prg"], b"", 0,
             B + b"six times seven42\nel\n", b""),
            ("QUIT in a program ends it quietly", ["quits.prg"], b"", 0, B + b"one\n", b""),
            ("missing file", ["nofile.prg"], b"? 'typed'\nquit\n", 0,
             B + b"\r\nFile nofile.prg not found.\n" + R + b". typed\n. ", b""),
            ("the last argument decides", ["sp.prg", "nofile.prg"], b"", 0,
             B + b"\r\nFile nofile.prg not found.\n" + R + b". ", b""),
            ("expression error ends the program", ["bad.prg"], b"", 217,
             B + b"before\n", b"EDB3ExprError: Division by zero\n"),
        ]
        for what, args, stdin, status, out, err in cases:
            with self.subTest(what):
                got_status, got_out, got_err = self.run_host(args, stdin)
                self.assertEqual(got_out, out)
                self.assertEqual(got_err, err)
                self.assertEqual(got_status, status)

    def test_interactive_lines(self):
        lines = [
            (b"? 1+1", b"2\n"),
            (b"", b""),                       # empty lines only prompt again
            (b"   \t", b""),
            (b"? UPPER('abc')", b"ABC\n"),
            (b"SET CONSOLE OFF", b""),
            (b"? 'hidden'", b""),
            (b"foo", b"** Error: Unknown command: FOO\n"),   # shown under CONSOLE OFF
            (b"SET CONSOLE ON", b""),
            (b"RETURN", b"** Error: RETURN\n"),
            (b"QUIT && not a plain quit", b"** Error: QUIT\n"),
            (b"? 1/0", b"** Error: Division by zero\n"),
            (b"  ? 'trimmed'  ", b"trimmed\n"),
            (b"QuIt", None),                  # ends the loop; nothing after it runs
            (b"? 'after'", None),
        ]
        stdin = b"".join(line + b"\n" for line, _ in lines)
        want = B + b"\n" + R
        for _, printed in lines:
            if printed is None:
                want += b". "
                break
            want += b". " + printed
        status, out, err = self.run_host([], stdin)
        self.assertEqual(out, want)
        self.assertEqual(err, b"")
        self.assertEqual(status, 0)

    def test_end_of_input_without_line_end(self):
        status, out, _ = self.run_host([], b"? 'last'")
        self.assertEqual(out, B + b"\n" + R + b". last\n. ")
        self.assertEqual(status, 0)

    def test_host_functions(self):
        cases = [
            (b"? GETVERSION()", b"v1.0-Brevin-Host\n"),
            (b"? GETVERSION(1, 2)", b"v1.0-Brevin-Host\n"),
            (b"? TRIM(CHR(9) + ' ab  ') + '|'", b"ab|\n"),
            (b"? UPPER('abc' + CHR(233))", b"ABC\xe9\n"),
            (b"? AT('l', 'hello')", b"3\n"),
            (b"? AT('', 'hello')", b"0\n"),
            (b"? AT('z', 'hello')", b"0\n"),
            (b"? LEFT('hello', 2.9)", b"he\n"),
            (b"? LEFT('hello', -1) + '|'", b"|\n"),
            (b"? LEFT('hello', 99)", b"hello\n"),
            (b"? SUBSTR('hello', 2, 2)", b"el\n"),
            (b"? SUBSTR('hello', 2)", b"ello\n"),
            (b"? SUBSTR('hello', 0)", b"hello\n"),
            (b"? SUBSTR('hello', 9) + '|'", b"|\n"),
            (b"? SUBSTR(REPLICATE('x', 300), 1) = REPLICATE('x', 300)", b".T.\n"),
            (b"? SUBSTR('hello')", b"** Error: Function SUBSTR expects 2-3 arguments, got 1\n"),
            (b"? LEFT('hello')", b"** Error: Function LEFT expects 2-2 arguments, got 1\n"),
            (b"? AT('x')", b"** Error: Function AT expects 2-2 arguments, got 1\n"),
            (b"? TRIM()", b"** Error: Function TRIM expects 1-1 arguments, got 0\n"),
            (b"? UPPER('a', 'b')", b"A\n"),
            (b"? LOGIT('logged')", b"logged\n.T.\n"),
            (b"? LOGIT()", b"** Error: Function LOGIT expects 1-1 arguments, got 0\n"),
            # Without a session the socket functions touch nothing.
            (b"? SOCKET_CONNECTED()", b".F.\n"),
            (b"? SOCKET_READABLE()", b".F.\n"),
            (b"? SOCKET_READLN() + '|'", b"|\n"),
            (b"? SOCKET_PEERIP() + '|'", b"|\n"),
            (b"? SOCKET_PEERPORT()", b"0\n"),
            (b"? SOCKET_WRITELN(200, 'OK')", b".T.\n"),
            (b"? SOCKET_DISCONNECT()", b".T.\n"),
            # The host variable is case-sensitive.
            (b"? LEN(HOST_TIME)", b"8\n"),
        ]
        stdin = b"".join(line + b"\n" for line, _ in cases)
        status, out, _ = self.run_host([], stdin)
        self.assertEqual(status, 0)
        body = out[len(B + b"\n" + R):]
        answers = body.split(b". ")[1:]
        self.assertEqual(len(answers), len(cases) + 1, out)
        for (line, want), got in zip(cases, answers):
            with self.subTest(line=line):
                self.assertEqual(got, want)

    def test_host_time(self):
        status, out, _ = hostlib.run(BUILD, [], stdin=b"? HOST_TIME\n? host_time + '|'\n")
        self.assertEqual(status, 0)
        body = hostlib.normalize_banner(out)[len(B + b"\n" + R):]
        self.assertRegex(body, rb"^\. ([01]\d|2[0-3]):[0-5]\d:[0-5]\d\n\. \|\n\. $")

    def test_hello_example(self):
        status, out, err = hostlib.run(BUILD, ["examples/hello.prg"], cwd=SOURCE)
        self.assertEqual((status, err), (0, b""))
        self.assertRegex(hostlib.normalize_banner(out),
                         re.escape(B + b"Hello, World!\nLine 1\nLine 2\nLine 3\nToday is ") +
                         rb"(Sun|Mon|Tues|Wednes|Thurs|Fri|Satur)day\n\Z")

    def test_server_options(self):
        busy = hostlib.busy_port()
        try:
            port = busy.getsockname()[1]
            # The listen fails on a port in use, so START returns and the remaining
            # arguments are read; the last one is no file.
            cases = [
                (["/P%d" % port, "/S"], port, "/S"),
                (["-p%d" % port, "-s"], port, "-s"),
                (["/P%d" % (port + 65536), "/S"], port, "/S"),
                (["/P%d" % (port + 3 * 65536), "/S", "nofile.prg"], port, "nofile.prg"),
            ]
            for args, shown, last in cases:
                with self.subTest(args=args):
                    status, out, err = self.run_host(args)
                    self.assertEqual(out, B + b"> Starting Server on Port %d\n" % shown +
                                     b"\r\nFile " + last.encode() + b" not found.\n" + R + b". ")
                    self.assertEqual(err, b"Cannot listen on port %d: Address already in use\n"
                                     % shown)
                    self.assertEqual(status, 0)
        finally:
            busy.close()

    def test_server_without_the_right_to_a_low_port(self):
        # Without the right to bind ports below 1025 (root gives it up for the child).
        probe = subprocess.run([sys.executable, "-c", LOW_PORT_PROBE], preexec_fn=no_low_ports,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=hostlib.DEADLINE)
        if probe.returncode != 13:
            self.skipTest("ports below 1025 are open to this process: %r" % probe.stderr)
        p = subprocess.run([hostlib.binary(BUILD), "/P1", "/S"], cwd=self.dir,
                           preexec_fn=no_low_ports, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=hostlib.DEADLINE)
        self.assertEqual(hostlib.normalize_banner(p.stdout),
                         B + b"> Starting Server on Port 1\n" +
                         b"Listener Thread: OS Kernel blocks ports 1-1024 for non-root users!\n" +
                         b"\r\nFile /S not found.\n" + R + b". ")
        self.assertEqual(p.stderr, b"Cannot listen on port 1: Permission denied\n")
        self.assertEqual(p.returncode, 0)

    def test_server_before_port_listens_on_port_0(self):
        # /S first starts the server on port 0 (any free port) where it stays; the P
        # option after it is not read until the server returns.
        server = hostlib.Server(BUILD, ["/S", "/P1"], cwd=self.dir)
        try:
            server.wait_for(rb"^> Starting Server on Port 0\n")
            self.assertIsNone(server.proc.poll())
        finally:
            server.stop()
        self.assertEqual(hostlib.normalize_banner(server.out),
                         B + b"> Starting Server on Port 0\n")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
