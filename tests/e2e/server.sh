#!/usr/bin/env bash
# The Quillmere binary as a TCP server on 127.0.0.1. $1 build dir, $2 source dir.
exec /usr/bin/python3 "$2/tests/e2e/server_test.py" "$1" "$2"
