#!/usr/bin/env bash
# The table-command scripts through the test driver on real tables. $1 build dir, $2 source dir.
exec /usr/bin/python3 "$2/tests/e2e/table_scripts_test.py" "$1" "$2"
