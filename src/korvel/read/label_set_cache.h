// The label set of table rows, resolved once for a run of rows with the same label ids and scope
// (rows of one table mostly carry the same labels).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "korvel/read/node_view.h"

namespace korvel::read {

class RowLabelSets {
 public:
  // The set decode_labels_cell gives for the row; valid until the next call.
  const LabelSet& of_row(const arrow::Array* labels_column, std::int64_t row, std::span<const std::string> label_dict,
                         std::string_view scope);
  // Whether the last call resolved a new set rather than reusing the one before.
  bool changed() const { return changed_; }

 private:
  std::vector<std::uint32_t> ids_, last_ids_;
  std::string last_scope_;
  LabelSet last_;
  bool valid_ = false;
  bool changed_ = false;
};

}  // namespace korvel::read
