#!/usr/bin/env bash
# The Quillmere binary from its command line. $1 build dir, $2 source dir.
exec /usr/bin/python3 "$2/tests/e2e/host_test.py" "$1" "$2"
