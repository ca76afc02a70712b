"""The golden script tests run through the real binary.

Each tests/scripts/<area>/name.prg runs as `Quillmere name.prg` from its own folder,
with standard input from name.in (empty when absent). Standard output must be the
banner followed by name.host.out when that file exists (scripts whose output differs
under the host's own TRIM, UPPER, AT, LEFT and SUBSTR) or name.out otherwise. With
name.err the run must end with status 217 and that line on standard error; without
it with status 0 and nothing on standard error.
"""
import concurrent.futures
import os
import sys
import unittest

import hostlib

BUILD, SOURCE = sys.argv[1], sys.argv[2]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def scripts():
    root = os.path.join(SOURCE, "tests", "scripts")
    found = []
    for folder, _, files in os.walk(root):
        for name in files:
            base, ext = os.path.splitext(name)
            if ext == ".prg" and os.path.exists(os.path.join(folder, base + ".out")):
                found.append(os.path.join(folder, base))
    return sorted(found)


def run_script(base):
    stdin = read(base + ".in") if os.path.exists(base + ".in") else b""
    return hostlib.run(BUILD, [os.path.basename(base) + ".prg"], stdin=stdin,
                       cwd=os.path.dirname(base))


class GoldenThroughBinary(unittest.TestCase):
    def test_every_script(self):
        bases = scripts()
        self.assertTrue(bases, "no golden scripts found")
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            runs = list(pool.map(run_script, bases))
        for base, (status, out, err) in zip(bases, runs):
            with self.subTest(script=os.path.relpath(base, SOURCE)):
                want = read(base + ".host.out") if os.path.exists(base + ".host.out") \
                    else read(base + ".out")
                want_err = read(base + ".err") if os.path.exists(base + ".err") else b""
                self.assertEqual(hostlib.normalize_banner(out),
                                 hostlib.BANNER.encode() + want)
                self.assertEqual(err, want_err)
                self.assertEqual(status, 217 if want_err else 0)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
