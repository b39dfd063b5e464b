// Parquet reader settings for node tables: every page checksum a table carries is verified.
#pragma once

#include <parquet/properties.h>

namespace korvel::table {

inline parquet::ReaderProperties node_sst_reader_properties() {
  parquet::ReaderProperties properties = parquet::default_reader_properties();
  properties.set_page_checksum_verification(true);
  return properties;
}

}  // namespace korvel::table
