#!/usr/bin/env bash
# Builds the Cypher parser fuzzer with clang (libFuzzer + ASan + UBSan) and runs it.
#   tests/fuzz/cypher_parse_fuzz.sh [seconds]     (default 60; CI passes a small bound)
# Needs clang-19 and libclang-rt-19-dev (scripts/setup installs them). Build output goes to
# build/fuzz-cypher/; the working corpus grows there, seeded from tests/fuzz/cypher_corpus.txt,
# and a failing input is written there as crash-*, timeout-* or oom-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
cxx=${KORVEL_FUZZ_CXX:-clang++-19}
out="$root/build/fuzz-cypher"
mkdir -p "$out/corpus"

"$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I "$root/src" \
  "$root"/src/korvel/cypher/*.cc "$root/tests/fuzz/cypher_parse_fuzz.cc" \
  -lfmt -o "$out/cypher_parse_fuzz"

# One seed file per corpus line.
i=0
while IFS= read -r line; do
  [ -n "$line" ] && printf '%s' "$line" > "$out/corpus/seed-$i" && i=$((i + 1))
done < "$root/tests/fuzz/cypher_corpus.txt"

exec "$out/cypher_parse_fuzz" "$out/corpus" -max_total_time="$seconds" -max_len=4096 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/"
