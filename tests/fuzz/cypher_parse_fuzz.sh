#!/usr/bin/env bash
# Builds the Cypher parser fuzzer with clang (libFuzzer + ASan + UBSan) and runs it.
#   tests/fuzz/cypher_parse_fuzz.sh [seconds]     (default 60; CI passes a small bound)
# Needs clang-19 and libclang-rt-19-dev (scripts/setup installs them). Objects go to build/fuzz-obj/
# (see fuzz_objects.sh), the target to build/fuzz-cypher/; the working corpus grows there, seeded
# from tests/fuzz/cypher_corpus.txt, and a failing input is written there as crash-*, timeout-* or
# oom-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out="$root/build/fuzz-cypher"
mkdir -p "$out/corpus"

source "$root/tests/fuzz/fuzz_objects.sh"
objects=$(fuzz_objects "$root"/src/korvel/cypher/*.cc "$root/tests/fuzz/cypher_parse_fuzz.cc")
"$fuzz_cxx" "${fuzz_link_flags[@]}" $objects -lfmt -o "$out/cypher_parse_fuzz"

# One seed file per corpus line.
i=0
while IFS= read -r line; do
  [ -n "$line" ] && printf '%s' "$line" > "$out/corpus/seed-$i" && i=$((i + 1))
done < "$root/tests/fuzz/cypher_corpus.txt"

exec "$out/cypher_parse_fuzz" "$out/corpus" -max_total_time="$seconds" -max_len=4096 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/"
