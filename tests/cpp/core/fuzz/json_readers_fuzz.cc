// libFuzzer entry point over the catalog and property JSON readers (clang only: -fsanitize=fuzzer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../json_readers_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!korvel::core::fuzzing::exercise_json_readers({data, size})) std::abort();
  return 0;
}
