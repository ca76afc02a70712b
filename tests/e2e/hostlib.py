"""Helpers shared by the end-to-end tests of the Quillmere binary.

Every test runs the real program as a child process with a deadline, so a hung run
fails instead of blocking the suite.
"""
import os
import re
import socket
import subprocess
import threading
import time

DEADLINE = 60  # seconds any one run may take (sanitizer builds on a loaded machine are slow)

BANNER = ("--- dBase III+ Host Integration Demo ---\n"
          "[HOST FUNC] Current Version: v1.0-Brevin-Host\n"
          "[HOST VARS] Host Time: <time>\n")
REPL = ("DBase III+ Script Engine for Morvane \u2014 Interactive Mode\n"
        "Type dBASE III+ commands or expressions. QUIT to exit.\n"
        "\n").encode("utf-8")
TIME_RE = re.compile(rb"\[HOST VARS\] Host Time: ([0-2]\d):([0-5]\d):([0-5]\d)\n")


def binary(build_dir):
    return os.path.join(os.path.abspath(build_dir), "Quillmere")


def normalize_banner(out):
    """Replaces the one time of day in the banner by <time>; fails when it is missing."""
    m = TIME_RE.search(out)
    if m is None or int(m.group(1)) > 23:
        raise AssertionError("no host time line in %r" % out[:200])
    return out[:m.start()] + b"[HOST VARS] Host Time: <time>\n" + out[m.end():]


def run(build_dir, args, stdin=b"", cwd=None):
    """Runs the binary to its end; returns (status, stdout, stderr)."""
    p = subprocess.run([binary(build_dir)] + list(args), input=stdin, cwd=cwd,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=DEADLINE)
    return p.returncode, p.stdout, p.stderr


def busy_port():
    """A listening socket on an ephemeral loopback port that nobody accepts on."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Server:
    """The binary running as a TCP server. A thread collects its standard output all
    the time, so a server that logs a lot never blocks on a full pipe."""

    def __init__(self, build_dir, args, cwd):
        self.proc = subprocess.Popen([binary(build_dir)] + list(args), cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._lock = threading.Lock()
        self._out = bytearray()
        self._reader = threading.Thread(target=self._collect, daemon=True)
        self._reader.start()

    def _collect(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            with self._lock:
                self._out += chunk

    @property
    def out(self):
        with self._lock:
            return bytes(self._out)

    def wait_for(self, pattern, deadline=DEADLINE):
        """Waits until stdout matches the regex (bytes); returns the match."""
        end = time.monotonic() + deadline
        rx = re.compile(pattern, re.M)
        while True:
            m = rx.search(self.out)
            if m:
                return m
            if time.monotonic() > end or self.proc.poll() is not None:
                self._reader.join(timeout=DEADLINE)
                m = rx.search(self.out)
                if m:
                    return m
                raise AssertionError("no %r in output %r" % (pattern, self.out[-2000:]))
            time.sleep(0.01)

    def connect(self, port, deadline=DEADLINE):
        end = time.monotonic() + deadline
        while True:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
                return Client(s)
            except ConnectionRefusedError:
                if time.monotonic() > end or self.proc.poll() is not None:
                    raise
                time.sleep(0.02)

    def threads(self):
        """The threads the server process runs now."""
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def cpu_seconds(self):
        """User and system CPU time the server process has used so far."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            # The command name may hold blanks; the fields after it are fixed.
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=DEADLINE)
        self._reader.join(timeout=DEADLINE)
        self.proc.stdout.close()
        err = self.proc.stderr.read()
        self.proc.stderr.close()
        return err


class Client:
    """A plain TCP client that reads whole lines ending in CR LF."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        """The next line with its CR LF; b"" when the server closed first."""
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                rest, self.buf = self.buf, b""
                return rest
            self.buf += chunk
        n = self.buf.index(b"\r\n") + 2
        got, self.buf = self.buf[:n], self.buf[n:]
        return got

    def close(self):
        self.sock.close()
