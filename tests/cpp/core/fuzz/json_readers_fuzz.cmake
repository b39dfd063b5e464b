# The libFuzzer target over the JSON readers. libFuzzer comes with clang only, so the target exists
# only in a clang build configured with -DKORVEL_FUZZ=ON; include this file from the top-level
# CMakeLists after the layers are added.
option(KORVEL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(KORVEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(json_readers_fuzz "${CMAKE_CURRENT_LIST_DIR}/json_readers_fuzz.cc")
  target_compile_options(json_readers_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(json_readers_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(json_readers_fuzz PRIVATE korvel_core)
endif()
