/*
 * Resolves a row's label ids to a label set, reusing the previous result while ids and scope
 * repeat.
 */
#include "korvel/read/label_set_cache.h"

#include "korvel/table/node_decode.h"

namespace korvel::read {

const LabelSet& RowLabelSets::of_row(const arrow::Array* labels_column, std::int64_t row,
                                     std::span<const std::string> label_dict, std::string_view scope) {
  ids_.clear();
  table::label_ids_of_cell(labels_column, row, ids_);
  // Without valid_, a first row with no ids and an empty scope would pass for a repeat.
  changed_ = !valid_ || ids_ != last_ids_ || scope != last_scope_;
  if (changed_) {
    last_ = table::resolve_label_ids(ids_, label_dict, scope);
    last_ids_.swap(ids_);
    last_scope_ = std::string(scope);
    valid_ = true;
  }
  return last_;
}

}  // namespace korvel::read
