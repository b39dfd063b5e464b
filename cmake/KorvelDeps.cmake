# Third-party libraries. Arrow and Parquet come from the pinned pyarrow wheel: its headers and its
# shared libraries, linked by full path with an rpath to the pyarrow directory.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

execute_process(
  COMMAND "${KORVEL_PYTHON}" -c "import pyarrow, sys; sys.stdout.write(pyarrow.get_include() + ';' + pyarrow.get_library_dirs()[0] + ';' + pyarrow.__version__)"
  OUTPUT_VARIABLE _pyarrow_info RESULT_VARIABLE _pyarrow_rc)
if(NOT _pyarrow_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow not importable from ${KORVEL_PYTHON}; run scripts/setup")
endif()
list(GET _pyarrow_info 0 PYARROW_INCLUDE_DIR)
list(GET _pyarrow_info 1 PYARROW_LIB_DIR)
list(GET _pyarrow_info 2 PYARROW_VERSION)
string(REGEX MATCH "^[0-9]+" _pa_major "${PYARROW_VERSION}")
set(_pa_soversion "${_pa_major}00")

function(korvel_import_pyarrow_lib target libname)
  set(_path "${PYARROW_LIB_DIR}/lib${libname}.so.${_pa_soversion}")
  if(NOT EXISTS "${_path}")
    message(FATAL_ERROR "missing ${_path}")
  endif()
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${_path}"
    INTERFACE_INCLUDE_DIRECTORIES "${PYARROW_INCLUDE_DIR}")
endfunction()
korvel_import_pyarrow_lib(korvel::arrow arrow)
korvel_import_pyarrow_lib(korvel::parquet parquet)
set_property(TARGET korvel::parquet PROPERTY INTERFACE_LINK_LIBRARIES korvel::arrow)
# Arrow headers are third-party: keep their warnings out of ours.
set_property(TARGET korvel::arrow PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${PYARROW_INCLUDE_DIR}")
set(CMAKE_BUILD_RPATH "${PYARROW_LIB_DIR}")
