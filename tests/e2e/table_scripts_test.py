"""The script engine's table commands on real tables.

Each tests/tablescripts/name.prg runs as `table_driver name.prg DIR` in a fresh
directory DIR: the driver creates the tables the program's first line asks for and runs
the program as the host does, on an engine given a table-engine dataset of DIR.
Standard output, with DIR written as <DIR>, must equal name.out; with name.err the run
must end with status 217 and that line on standard error, otherwise with status 0 and
nothing there. With name.tables the tables left in DIR must read, in three independent
readers (python3-dbfread, python3-dbf and Perl's XBase), as that file lists them: the
table's file name, then one line per record, "*" for a deleted record or " ", and its
values joined by "|".
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD, SOURCE = sys.argv[1], sys.argv[2]
DRIVER = os.path.join(os.path.abspath(BUILD), "tests", "table_driver")
ROOT = os.path.join(SOURCE, "tests", "tablescripts")
DEADLINE = 60

DBFREAD = r'''
import sys, glob, os, datetime, dbfread
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.dbf")) + glob.glob(os.path.join(sys.argv[1], "*.DBF"))):
    t = dbfread.DBF(path, load=True, char_decode_errors="replace")
    print(os.path.basename(path))
    rows = [(False, r) for r in t.records] + [(True, r) for r in t.deleted]
    # dbfread keeps live and deleted records apart: put them back in file order.
    order = []
    with open(path, "rb") as f:
        head = f.read(32)
        n, hl, rl = int.from_bytes(head[4:8], "little"), int.from_bytes(head[8:10], "little"), int.from_bytes(head[10:12], "little")
        f.seek(hl)
        marks = [f.read(rl)[:1] == b"*" for _ in range(n)]
    live = iter(t.records); dead = iter(t.deleted)
    for m in marks:
        r = next(dead) if m else next(live)
        vals = []
        for v in r.values():
            if v is None: v = ""
            elif isinstance(v, datetime.date): v = v.strftime("%Y%m%d")
            elif isinstance(v, bool): v = "T" if v else "F"
            elif isinstance(v, float) and v == int(v): v = str(int(v))
            vals.append(str(v).rstrip())
        print(("*" if m else " ") + "|".join(vals))
'''

PYDBF = r'''
import sys, glob, os, datetime, dbf
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.dbf")) + glob.glob(os.path.join(sys.argv[1], "*.DBF"))):
    t = dbf.Table(path); t.open(dbf.READ_ONLY)
    print(os.path.basename(path))
    for r in t:
        vals = []
        for v in r:
            if v is None: v = ""
            elif isinstance(v, (datetime.date, dbf.Date)):
                v = v.strftime("%Y%m%d") if v else ""
            elif isinstance(v, bool): v = "T" if v else "F"
            elif isinstance(v, float) and v == int(v): v = str(int(v))
            vals.append(str(v).rstrip())
        print(("*" if dbf.is_deleted(r) else " ") + "|".join(vals))
    t.close()
'''

PERL = r'''
use XBase;
my $dir = shift;
opendir(my $d, $dir) or die;
for my $f (sort grep { /\.dbf$/i } readdir($d)) {
  my $t = XBase->new("$dir/$f") or die XBase->errstr;
  my @types = $t->field_types;
  print "$f\n";
  for my $i (0 .. $t->last_record) {
    my ($del, @v) = $t->get_record($i);
    for my $k (0 .. $#v) {
      # XBase gives a logical as 1 or 0; the other readers as T or F.
      if (!defined $v[$k]) { $v[$k] = ""; next; }
      if ($types[$k] eq "L") { $v[$k] = $v[$k] ? "T" : "F"; next; }
      $v[$k] =~ s/\s+$//; $v[$k] =~ s/^\s+//;
    }
    print(($del ? "*" : " ") . join("|", @v) . "\n");
  }
}
'''


def read(path):
    with open(path, "rb") as f:
        return f.read()


def scripts():
    return sorted(os.path.join(ROOT, n[:-4]) for n in os.listdir(ROOT)
                  if n.endswith(".prg") and os.path.exists(os.path.join(ROOT, n[:-4] + ".out")))


def run_script(base):
    work = tempfile.mkdtemp(prefix="qmtab-")
    p = subprocess.run([DRIVER, base + ".prg", work], cwd=ROOT, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=DEADLINE)
    return work, p.returncode, p.stdout.replace(work.encode(), b"<DIR>"), \
        p.stderr.replace(work.encode(), b"<DIR>")


def have(cmd):
    return subprocess.run(cmd, shell=True, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class TableScripts(unittest.TestCase):
    def test_every_script(self):
        bases = scripts()
        self.assertTrue(bases, "no table scripts found")
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            runs = list(pool.map(run_script, bases))
        readers = []
        if have("/usr/bin/python3 -c 'import dbfread'"):
            readers.append(("dbfread", ["/usr/bin/python3", "-c", DBFREAD]))
        if have("/usr/bin/python3 -c 'import dbf'"):
            readers.append(("python3-dbf", ["/usr/bin/python3", "-c", PYDBF]))
        if have("perl -MXBase -e 1"):
            readers.append(("XBase", ["perl", "-e", PERL]))
        try:
            for base, (work, status, out, err) in zip(bases, runs):
                with self.subTest(script=os.path.basename(base)):
                    want_err = read(base + ".err") if os.path.exists(base + ".err") else b""
                    self.assertEqual(out.decode("latin-1"), read(base + ".out").decode("latin-1"))
                    self.assertEqual(err.decode("latin-1"), want_err.decode("latin-1"))
                    self.assertEqual(status, 217 if want_err else 0)
                    if os.path.exists(base + ".tables"):
                        want = read(base + ".tables").decode("latin-1")
                        for name, cmd in readers:
                            got = subprocess.run(cmd + [work], stdout=subprocess.PIPE,
                                                 stderr=subprocess.STDOUT, timeout=DEADLINE)
                            self.assertEqual(got.stdout.decode("latin-1"), want, name)
        finally:
            for work, *_ in runs:
                shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
