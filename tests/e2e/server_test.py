"""The Quillmere binary as a TCP server on 127.0.0.1, talked to by real clients.

The session script answers each line: "ok" with "200 OK", "who" with the peer's
address and port as the script sees them, "boom" with an expression error, "bye" by
closing, anything else by echoing it. Every wait has a deadline.
"""
import os
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

import hostlib

BUILD, SOURCE = sys.argv[1], sys.argv[2]

SESSION = b"""* answers one line of the client
line = SOCKET_READLN()
IF line = "boom"
   ? 1/0
ENDIF
answered = .F.
IF line = "ok"
   sent = SOCKET_WRITELN(200, 'OK')
   answered = .T.
ENDIF
IF line = "who"
   sent = SOCKET_WRITELN(SOCKET_PEERIP() + ":" + LTRIM(STR(SOCKET_PEERPORT())))
   answered = .T.
ENDIF
IF line = "forms"
   sent = SOCKET_WRITELN(-7.9, "minus")
   sent = SOCKET_WRITELN(12)
   sent = SOCKET_WRITELN()
   sent = SOCKET_WRITELN(1, 2, 3)
   sent = SOCKET_WRITELN(.T. = SOCKET_CONNECTED(), .T. = SOCKET_READABLE())
   answered = .T.
ENDIF
IF line = "bye"
   sent = SOCKET_DISCONNECT()
   answered = .T.
ENDIF
IF .NOT. answered
   sent = LOGIT("got " + line)
   sent = SOCKET_WRITELN(line)
ENDIF
"""
GREETING = b"Connected to Tarnwell DBASE Script Engine!\r\n"
LOG_LINE = (rb"^(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
            rb" [0-3]\d : [0-2]\d:[0-5]\d:[0-5]\d 127\.0\.0\.1:%d\n")


class SessionServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quillmere_srv_")
        with open(os.path.join(cls.dir, "session.prg"), "wb") as f:
            f.write(SESSION)
        cls.port = hostlib.free_port()
        cls.server = hostlib.Server(BUILD, ["session.prg", "/P%d" % cls.port, "/S"], cwd=cls.dir)
        cls.server.wait_for(rb"^> Starting Server on Port %d\n" % cls.port)
        cls.base_threads = cls.threads()

    @classmethod
    def threads(cls):
        return len(os.listdir("/proc/%d/task" % cls.server.proc.pid))

    def wait_threads(self, n):
        """Waits until the server runs n session threads (bounded)."""
        end = time.monotonic() + hostlib.DEADLINE
        while self.threads() != self.base_threads + n:
            if time.monotonic() > end:
                self.fail("%d threads, want %d" % (self.threads(), self.base_threads + n))
            time.sleep(0.01)

    @classmethod
    def tearDownClass(cls):
        err = cls.server.stop()
        shutil.rmtree(cls.dir)
        if err:
            raise AssertionError("standard error: %r" % err)

    def client(self):
        c = self.server.connect(self.port)
        self.addCleanup(c.close)
        self.assertEqual(c.line(), GREETING)
        return c

    def test_greeting_log_line_and_answer(self):
        c = self.client()
        local_port = c.sock.getsockname()[1]
        self.server.wait_for(LOG_LINE % local_port)
        c.send(b"ok\r\n")
        self.assertEqual(c.line(), b"200 OK\r\n")
        c.send(b"who\n")
        self.assertEqual(c.line(), b"127.0.0.1:%d\r\n" % local_port)
        c.send(b"hello there\r\n")
        self.assertEqual(c.line(), b"hello there\r\n")
        self.server.wait_for(rb"^got hello there\n")
        # Two lines in one piece: the script runs once for each.
        c.send(b"one\r\ntwo\r\n")
        self.assertEqual(c.line(), b"one\r\n")
        self.assertEqual(c.line(), b"two\r\n")

    def test_a_second_server_on_the_port_says_why_and_goes_on(self):
        # A client served proves the first server listens before the second starts.
        c = self.client()
        c.send(b"ok\r\n")
        self.assertEqual(c.line(), b"200 OK\r\n")
        status, out, err = hostlib.run(BUILD, ["session.prg", "/P%d" % self.port, "/S"],
                                       cwd=self.dir)
        self.assertEqual(err, b"Cannot listen on port %d: Address already in use\n" % self.port)
        # The remaining arguments are read: the last one, /S, is no file.
        self.assertEqual(hostlib.normalize_banner(out),
                         hostlib.BANNER.encode() + b"> Starting Server on Port %d\n" % self.port +
                         b"\r\nFile /S not found.\n" + hostlib.REPL + b". ")
        self.assertEqual(status, 0)
        c.send(b"still served\r\n")
        self.assertEqual(c.line(), b"still served\r\n")

    def test_writeln_forms(self):
        c = self.client()
        c.send(b"forms\r\n")
        got = [c.line() for _ in range(5)]
        self.assertEqual(got, [b"-7 minus\r\n", b"12\r\n", b"\r\n", b"\r\n", b"1 .F.\r\n"])

    def test_script_closes_the_connection(self):
        c = self.client()
        c.send(b"bye\r\n")
        self.assertEqual(c.line(), b"")

    def test_peer_closing_ends_only_its_session(self):
        a = self.client()
        b = self.client()
        a.send(b"ok\r\n")
        self.assertEqual(a.line(), b"200 OK\r\n")
        self.wait_threads(2)
        a.close()
        # Its session sees the close and ends; the other one goes on.
        self.wait_threads(1)
        b.send(b"ok\r\n")
        self.assertEqual(b.line(), b"200 OK\r\n")
        c = self.client()
        c.send(b"still here\r\n")
        self.assertEqual(c.line(), b"still here\r\n")
        b.close()
        c.close()
        self.wait_threads(0)

    def test_script_error_ends_only_that_session(self):
        a = self.client()
        b = self.client()
        a.send(b"boom\r\n")
        self.assertEqual(a.line(), b"")
        self.server.wait_for(rb"^Exception in Generic Server OnProcessSession: Division by zero\n")
        b.send(b"who\r\n")
        self.assertEqual(b.line(), b"127.0.0.1:%d\r\n" % b.sock.getsockname()[1])

    def test_two_clients_at_once_get_their_own_answers(self):
        clients = [self.client() for _ in range(3)]
        for round_ in range(5):
            for k, c in enumerate(clients):
                c.send(b"c%d-r%d\r\n" % (k, round_))
            for k, c in enumerate(clients):
                self.assertEqual(c.line(), b"c%d-r%d\r\n" % (k, round_))
        for c in clients:
            c.send(b"who\r\n")
        for c in clients:
            self.assertEqual(c.line(), b"127.0.0.1:%d\r\n" % c.sock.getsockname()[1])


class ExampleSession(unittest.TestCase):
    """examples/echo_session.prg as the README shows it."""

    def test_answers_and_quits(self):
        port = hostlib.free_port()
        server = hostlib.Server(BUILD, ["examples/echo_session.prg", "/P%d" % port, "/S"],
                                cwd=SOURCE)
        try:
            server.wait_for(rb"^> Starting Server on Port %d\n" % port)
            c = server.connect(port)
            self.assertEqual(c.line(), GREETING)
            c.send(b"hello\r\n")
            self.assertEqual(c.line(), b"200 OK hello\r\n")
            server.wait_for(rb"^from 127\.0\.0\.1: hello\n")
            c.send(b"quit\r\n")
            self.assertEqual(c.line(), b"221 Bye\r\n")
            self.assertEqual(c.line(), b"")
            c.close()
        finally:
            self.assertEqual(server.stop(), b"")


# How long one client may wait for its answer while another misbehaves, and the share
# of a core 200 idle sessions may use. The defaults leave room for a sanitizer build on
# a loaded two-core machine; what the server needs on a quiet one is far less (100 ms
# and 2 %, which QM_E2E_LATENCY_MS=100 QM_E2E_IDLE_CPU=0.02 check). Before sessions
# waited without the engine lock the answer took 5 s and idle sessions took about half
# a core, so the defaults still tell the two apart.
LATENCY = float(os.environ.get("QM_E2E_LATENCY_MS", "1000")) / 1000.0
IDLE_CPU = float(os.environ.get("QM_E2E_IDLE_CPU", "0.10"))


def report(what, value):
    sys.stderr.write("  %s: %s\n" % (what, value))


class ServingEveryone(unittest.TestCase):
    """examples/echo_session.prg serving clients while one of them misbehaves."""

    @classmethod
    def setUpClass(cls):
        cls.port = hostlib.free_port()
        cls.server = hostlib.Server(BUILD, ["examples/echo_session.prg", "/P%d" % cls.port,
                                            "/S"], cwd=SOURCE)
        cls.server.wait_for(rb"^> Starting Server on Port %d\n" % cls.port)
        cls.base_threads = cls.server.threads()

    @classmethod
    def tearDownClass(cls):
        err = cls.server.stop()
        if err:
            raise AssertionError("standard error: %r" % err)

    def setUp(self):
        # Every test starts with no session left over from the one before.
        self.wait_sessions(0)

    def wait_sessions(self, n):
        end = time.monotonic() + hostlib.DEADLINE
        while self.server.threads() != self.base_threads + n:
            if time.monotonic() > end:
                self.fail("%d session threads, want %d" %
                          (self.server.threads() - self.base_threads, n))
            time.sleep(0.01)

    def client(self):
        c = self.server.connect(self.port)
        self.addCleanup(c.close)
        self.assertEqual(c.line(), GREETING)
        return c

    def timed_echo(self, c, text):
        """One round trip; returns its seconds."""
        t0 = time.monotonic()
        c.send(text + b"\r\n")
        self.assertEqual(c.line(), b"200 OK " + text + b"\r\n")
        return time.monotonic() - t0

    def test_half_a_line_holds_back_nobody(self):
        a = self.client()
        b = self.client()
        a.send(b"hel")
        worst = max(self.timed_echo(b, b"hello %d" % k) for k in range(5))
        report("answer while a client holds half a line", "%.1f ms" % (worst * 1000))
        self.assertLess(worst, LATENCY)
        # The half line waited in the kernel; the rest makes it one line.
        a.send(b"lo\n")
        self.assertEqual(a.line(), b"200 OK hello\r\n")

    def test_a_client_that_closes_holds_back_nobody(self):
        a = self.client()
        a.send(b"abc")
        a.close()
        worst = 0.0
        for _ in range(3):
            t0 = time.monotonic()
            c = self.client()
            worst = max(worst, time.monotonic() - t0)
            c.close()
        report("greeting after a client sent half a line and closed", "%.1f ms" % (worst * 1000))
        self.assertLess(worst, LATENCY)
        self.server.wait_for(rb"^from 127\.0\.0\.1: abc\n")
        self.wait_sessions(0)

    def test_a_client_that_reads_nothing_holds_back_nobody(self):
        a = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small receive buffer fills sooner; the server stops serving it then.
        a.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        a.connect(("127.0.0.1", self.port))
        flood_line = b"x" * 998 + b"\r\n"
        stopped = []

        def flood():
            try:
                for _ in range(20000):
                    a.sendall(flood_line)
            except OSError as e:
                stopped.append(e)

        flooder = threading.Thread(target=flood, daemon=True)
        flooder.start()
        b = self.client()
        times = [self.timed_echo(b, b"ping %d" % k) for k in range(50)]
        report("answers while a client floods and reads nothing",
               "median %.1f ms, worst %.1f ms" % (sorted(times)[25] * 1000, max(times) * 1000))
        self.assertLess(max(times), LATENCY)
        # The flooder is still connected, its sends held up by the full buffers.
        self.assertTrue(flooder.is_alive())
        self.assertEqual(stopped, [])
        self.wait_sessions(2)
        a.shutdown(socket.SHUT_RDWR)
        a.close()
        flooder.join(hostlib.DEADLINE)
        self.assertFalse(flooder.is_alive())
        # Its session ends; the other one goes on.
        self.wait_sessions(1)
        self.timed_echo(b, b"after")

    def test_idle_sessions_cost_nothing(self):
        clients = [self.client() for _ in range(200)]
        self.wait_sessions(200)
        t0, cpu0 = time.monotonic(), self.server.cpu_seconds()
        # Left alone on purpose: what idle sessions cost is what is measured.
        time.sleep(5)
        share = (self.server.cpu_seconds() - cpu0) / (time.monotonic() - t0)
        report("CPU of 200 idle sessions", "%.2f %% of a core" % (share * 100))
        self.assertLess(share, IDLE_CPU)
        for k, c in enumerate(clients):
            c.send(b"still there %d\r\n" % k)
        for k, c in enumerate(clients):
            self.assertEqual(c.line(), b"200 OK still there %d\r\n" % k)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
