# Sourced by the fuzz scripts: compiles sources for a libFuzzer target, each on its own through
# ccache and in parallel (JOBS, default 3), into build/fuzz-obj/, which the targets share: a source
# two targets use is compiled once. Every object gets the same flags, so ccache keys them alike.
#   fuzz_objects SOURCE...   prints the object paths, one a line
fuzz_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fuzz_cxx=${KORVEL_FUZZ_CXX:-clang++-19}
fuzz_link_flags=(-fsanitize=fuzzer,address,undefined)

fuzz_objects() {
  local obj_dir="$fuzz_root/build/fuzz-obj"
  mkdir -p "$obj_dir"
  printf '%s\n' "$@" | FUZZ_CXX="$fuzz_cxx" FUZZ_SRC="$fuzz_root/src" FUZZ_OBJ="$obj_dir" \
    FUZZ_LAUNCHER="$(command -v ccache || true)" xargs -P "${JOBS:-3}" -I{} bash -c '
      set -euo pipefail
      src=$1
      # Named after the folder and the file: two layers may have files of the same name.
      obj="$FUZZ_OBJ/$(basename "$(dirname "$src")")_$(basename "$src" .cc).o"
      $FUZZ_LAUNCHER "$FUZZ_CXX" -std=c++2b -O1 -g -fno-omit-frame-pointer \
        -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined \
        -I "$FUZZ_SRC" -c "$src" -o "$obj"
      echo "$obj"' _ {}
}
