#!/usr/bin/env bash
# Whether two commits of the engine write the same files: builds each commit (Release,
# in a scratch work tree), runs tests/tools/write_corpus.cpp of this checkout against
# each build, and compares every file written. Prints each file that differs and ends
# non-zero when one does. Usage: tests/tools/same_bytes.sh OLD [NEW] (NEW: the work tree
# as it is).
set -euo pipefail
top=$(git rev-parse --show-toplevel)
old=${1:?usage: same_bytes.sh OLD [NEW]}
new=${2:-}
scratch=$(mktemp -d)
trap 'git -C "$top" worktree remove --force "$scratch/old" >/dev/null 2>&1 || true;
      [ -z "$new" ] || git -C "$top" worktree remove --force "$scratch/new" >/dev/null 2>&1 || true;
      rm -rf "$scratch"' EXIT

# Builds the libraries of the tree at $1 and links the corpus writer against them as $2.
build() {
  local tree=$1 out=$2
  local launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$tree" -B "$tree/build/same-bytes" -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF \
    "${launcher[@]}" >/dev/null
  cmake --build "$tree/build/same-bytes" -j "$(nproc)" --target ScriptEngine >/dev/null
  local b="$tree/build/same-bytes"
  g++ -std=c++20 -O1 -I"$tree" "$top/tests/tools/write_corpus.cpp" -o "$out" \
    "$b/libScriptEngine.a" "$b/libtableengine_handler.a" "$b/libtableengine_index.a" \
    "$b/libtableengine.a" "$b/libnetlib.a" "$b/libclasslib.a" -pthread
}

git -C "$top" worktree add -q --detach "$scratch/old" "$old"
build "$scratch/old" "$scratch/write_old"
if [ -n "$new" ]; then
  git -C "$top" worktree add -q --detach "$scratch/new" "$new"
  build "$scratch/new" "$scratch/write_new"
else
  build "$top" "$scratch/write_new"
fi
"$scratch/write_old" "$scratch/out_old"
"$scratch/write_new" "$scratch/out_new"

files=$(cd "$scratch/out_old" && find . -type f | sort)
differ=0
for f in $files; do
  if ! cmp -s "$scratch/out_old/$f" "$scratch/out_new/$f"; then
    echo "differs: $f"
    differ=1
  fi
done
extra=$(diff <(cd "$scratch/out_old" && find . -type f | sort) \
             <(cd "$scratch/out_new" && find . -type f | sort) || true)
if [ -n "$extra" ]; then
  echo "file sets differ:"
  echo "$extra"
  differ=1
fi
echo "$(echo "$files" | wc -l) files compared; $([ $differ = 0 ] && echo identical || echo DIFFERENT)"
exit $differ
