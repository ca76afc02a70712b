#!/usr/bin/env bash
# The golden script tests through the real Quillmere binary. $1 build dir, $2 source dir.
exec /usr/bin/python3 "$2/tests/e2e/golden_test.py" "$1" "$2"
