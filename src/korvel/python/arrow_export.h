// The columns of a label scan as Arrow arrays, built in C++ from the scan's columns. A column
// gets exactly the Arrow type pyarrow would infer from its Python values; a column whose values
// pyarrow would treat in a way not reproduced here (kinds mixed, nested lists and maps, values
// out of range) is left to pyarrow, to be built from the Python values of its cells.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/read/label_scan_columns.h"

namespace arrow {
class Array;
}

namespace korvel::python {

enum class ScanColumnSource { Id, Label, Labels, Lsn, SchemaVersion, Property };

struct ScanColumn {
  std::string name;
  ScanColumnSource source;
  std::shared_ptr<arrow::Array> array;  // null: to be built by pyarrow from the Python values
};

// The five fixed columns (id, label, labels, lsn, schema_version), then one per property name
// that any node carries, in the order of `scan.properties` (ascending by bytes).
std::vector<ScanColumn> scan_columns_to_arrow(const read::LabelScanColumns& scan);

}  // namespace korvel::python
