#!/usr/bin/env bash
# Builds the host program and runs it on a program file (examples/hello.prg by default).
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target Quillmere
exec build/release/Quillmere "${@:-examples/hello.prg}"
