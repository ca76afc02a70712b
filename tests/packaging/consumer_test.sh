#!/usr/bin/env bash
# The libraries taken in by a project of a user's own (CMakeLists.txt beside this
# script), both ways a user does it, each building and running the example program,
# whose output must be expected.out:
#   1. add_subdirectory of this checkout: the consumer's build compiles the libraries it
#      links, unoptimised, without debug information or sanitizers (the quickest
#      build of them);
#   2. find_package of a prefix filled by `cmake --install` of the build tree under
#      test: its libraries are that build's, so the consumer compiles and links with the
#      build's sanitizer flags (SANITIZER_FLAGS, empty for a plain build).
# The prefix must hold the host program that runs, the headers of the library folders
# and no other header, and those headers must compile against the prefix alone. The
# README must show the example's output.
# Usage: consumer_test.sh SOURCE_DIR BUILD_DIR WORK_DIR CXX [SANITIZER_FLAGS]
set -euo pipefail
src=$1 build=$2 work=$3 cxx=$4 flags=${5:-}
here="$src/tests/packaging"
jobs=$(nproc)
rm -rf "$work"
mkdir -p "$work"

# Runs a command with its output in a log, shown only when it fails.
quiet() {
  if ! "$@" >"$work/step.log" 2>&1; then
    cat "$work/step.log"
    echo "failed: $*"
    return 1
  fi
}
fail() {
  echo "$*"
  exit 1
}
# Runs the example a consumer built and compares what it printed.
check_example() {
  "$1/table_example" "$1/data" >"$1/example.out"
  diff -u "$here/expected.out" "$1/example.out"
}

# The README shows the example's output: the block after "It prints", indented.
awk '/^`examples\/table_example.cpp` is such a program/ { on = 1 }
     on && /It prints$/ { block = 1; next }
     block && /^    / { print substr($0, 5); seen = 1; next }
     block && seen { exit }' "$src/README.md" >"$work/readme.out"
diff -u "$here/expected.out" "$work/readme.out" || fail "README.md shows another output of the example"

echo "== add_subdirectory"
quiet cmake -S "$here" -B "$work/subdir" -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_COMPILER="$cxx" \
  -DQUILLMERE_SOURCE_DIR="$src" -DEXAMPLE_SOURCE="$src/examples/table_example.cpp"
# Not the top-level project there: no tests, benchmarks, examples or install rules.
for opt in QM_TESTS QM_BENCH QM_EXAMPLES QM_INSTALL; do
  grep -qx "$opt:BOOL=OFF" "$work/subdir/CMakeCache.txt" || fail "$opt is not OFF in a subproject"
done
quiet cmake --build "$work/subdir" -j "$jobs"
check_example "$work/subdir"
echo "   built and ran in $SECONDS s"

echo "== find_package"
quiet cmake --install "$build" --prefix "$work/prefix" ||
  fail "the install needs the whole build tree built: cmake --build $build"
"$work/prefix/bin/Quillmere" "$src/examples/hello.prg" >"$work/host.out"
[ "$(sed -n 1p "$work/host.out")" = "--- dBase III+ Host Integration Demo ---" ] ||
  fail "the installed host program did not run"
installed=$(cd "$work/prefix/include/Quillmere" && find . -type f | sed 's|^\./||' | sort)
expected=$(cd "$src" && printf '%s\n' classlib/*.h netlib/*.h tableengine/*.h tableengine/index/*.h \
  tableengine/handler/*.h ScriptEngine/*.h | sort)
[ "$installed" = "$expected" ] || {
  diff <(echo "$expected") <(echo "$installed") || true
  fail "the installed headers are not those of the library folders"
}
# The package names the prefix only, never the tree it was built from.
if grep -rqF --include='*.cmake' "$src" "$work/prefix"; then
  fail "the installed package names the source tree $src"
fi
while read -r header; do echo "#include \"$header\""; done <<<"$installed" >"$work/all_headers.cpp"
quiet cmake -S "$here" -B "$work/installed" -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DEXAMPLE_SOURCE="$src/examples/table_example.cpp" -DALL_HEADERS_SOURCE="$work/all_headers.cpp"
config=$(find "$work/prefix" -name QuillmereConfig.cmake)
grep -qx "Quillmere_DIR:PATH=$(dirname "$config")" "$work/installed/CMakeCache.txt" ||
  fail "find_package did not take the package of $work/prefix"
quiet cmake --build "$work/installed" -j "$jobs"
check_example "$work/installed"
echo "   built and ran in $SECONDS s in all"
