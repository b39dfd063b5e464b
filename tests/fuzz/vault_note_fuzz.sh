#!/usr/bin/env bash
# Builds the note-parser fuzzer with clang (libFuzzer + ASan + UBSan) and runs it.
#   tests/fuzz/vault_note_fuzz.sh [seconds]     (default 60; CI passes a small bound)
# The system yaml-cpp, cmark-gfm and RE2 are linked as they are (built against libstdc++, which
# clang uses here too). Objects go to build/fuzz-obj/ (see fuzz_objects.sh), the target to
# build/fuzz-vault/; the working corpus grows there, seeded from tests/fuzz/vault_note_corpus.txt
# (one note per line, "\n" and "\r" written as escapes), and a failing input is written there as
# crash-*, timeout-* or oom-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out="$root/build/fuzz-vault"
mkdir -p "$out/corpus"

# The vault layer and the few base and core files it and the node-record check use (all of core
# would double the build, and clang cannot build its runtime values on libstdc++ 12).
# The graph building and the load stage through the storage layers, which the parser never needs.
sources=("$root/tests/fuzz/vault_note_fuzz.cc")
for f in "$root"/src/korvel/vault/*.cc; do
  case "$(basename "$f")" in vault_graph.cc | vault_load.cc) ;; *) sources+=("$f") ;; esac
done
for f in base/blake3 base/utf8 base/uuid base/random base/time core/core_error core/debug_text core/json_error \
         core/json_reader core/json_record core/json_writer core/node_id core/property_json core/property_value \
         core/storage_error core/write_records; do
  sources+=("$root/src/korvel/$f.cc")
done
source "$root/tests/fuzz/fuzz_objects.sh"
objects=$(fuzz_objects "${sources[@]}")
"$fuzz_cxx" "${fuzz_link_flags[@]}" $objects \
  -lyaml-cpp -lcmark-gfm -lre2 -licuuc -lfmt -lxxhash -lz -pthread -o "$out/vault_note_fuzz"

i=0
while IFS= read -r line; do
  [ -n "$line" ] && printf '%b' "$line" > "$out/corpus/seed-$i" && i=$((i + 1))
done < "$root/tests/fuzz/vault_note_corpus.txt"

exec "$out/vault_note_fuzz" "$out/corpus" -max_total_time="$seconds" -max_len=4096 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/"
