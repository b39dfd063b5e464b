// libFuzzer entry point over the edge table reader (clang only: -fsanitize=fuzzer).
#include <cstddef>
#include <cstdint>

#include "edge_table_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvel::table::fuzzing::exercise_edge_table({data, size});
  return 0;
}
