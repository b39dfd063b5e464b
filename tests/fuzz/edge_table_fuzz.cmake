# The libFuzzer target over the edge table reader. libFuzzer comes with clang only, so the target
# exists only in a clang build configured with -DKORVEL_FUZZ=ON; include this file from the
# top-level CMakeLists after the layers are added.
option(KORVEL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(KORVEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(edge_table_fuzz "${CMAKE_CURRENT_LIST_DIR}/edge_table_fuzz.cc")
  target_compile_options(edge_table_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(edge_table_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(edge_table_fuzz PRIVATE korvel_table)
endif()
