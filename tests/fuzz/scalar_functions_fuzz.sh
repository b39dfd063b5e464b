#!/usr/bin/env bash
# Builds the scalar function fuzzer with clang (libFuzzer + ASan + UBSan) and runs it.
#   tests/fuzz/scalar_functions_fuzz.sh [seconds]     (default 60; CI passes a small bound)
# Needs clang-19, libclang-rt-19-dev and ICU (scripts/setup installs them). Objects go to
# build/fuzz-obj/ (see fuzz_objects.sh), the target to build/fuzz-functions/; the working corpus
# grows there and a failing input is written there as crash-*, timeout-* or oom-*.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
out="$root/build/fuzz-functions"
mkdir -p "$out/corpus"

src="$root/src/korvel"
sources=(
  "$src"/exec/functions/{scalar_functions,element_functions,list_functions,text_functions}.cc
  "$src"/exec/functions/{numeric_functions,conversion_functions,temporal_functions,vector_functions,bm25}.cc
  "$src"/exec/values/{text_characters,text_trim,number_text,temporal_text,vector_value,value_text}.cc
  "$src"/exec/{exec_error,query_limits,query_memory}.cc "$src"/read/{read_deadline,general_only}.cc "$src"/base/free_memory.cc
  "$src"/read/tokenizer.cc "$src"/cypher/parse_error.cc
  "$src"/core/{runtime_value,runtime_value_debug,property_value,node_id,core_error,debug_text}.cc
  "$src"/core/{json_writer,json_error,storage_error}.cc
  "$src"/base/{utf8,time,uuid,random}.cc
  "$root/tests/fuzz/scalar_functions_fuzz.cc"
)
source "$root/tests/fuzz/fuzz_objects.sh"
objects=$(fuzz_objects "${sources[@]}")
"$fuzz_cxx" "${fuzz_link_flags[@]}" $objects -lfmt -licuuc -o "$out/scalar_functions_fuzz"

exec "$out/scalar_functions_fuzz" "$out/corpus" -max_total_time="$seconds" -max_len=512 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/"
