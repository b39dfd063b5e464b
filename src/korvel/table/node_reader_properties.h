// Parquet reader settings for node tables: every page checksum a table carries is verified, and
// pages are decompressed into the scan pool (node_row_groups.h says why).
#pragma once

#include <parquet/properties.h>

#include <arrow/memory_pool.h>

namespace korvel::table {

arrow::MemoryPool* scan_memory_pool();

inline parquet::ReaderProperties node_sst_reader_properties() {
  parquet::ReaderProperties properties(scan_memory_pool());
  properties.set_page_checksum_verification(true);
  return properties;
}

}  // namespace korvel::table
