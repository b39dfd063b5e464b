// The JSON payloads of staged upserts. The node id, edge type and endpoints are not here: they
// are the keys of the WAL entry that carries the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/json_error.h"
#include "korvel/core/property_value.h"
#include "korvel/core/storage_error.h"

namespace korvel::core {

struct NodeWriteRecord {
  PropertyMap properties_;
  std::uint64_t schema_version_ = 0;
  // Ids into the namespace's label dictionary, in the order the writer gave them.
  std::vector<std::uint32_t> labels_;

  // {"properties":{...},"schema_version":N,"labels":[...]}. Refuses (Json error) a value the
  // reader could not read back: a non-finite vector element or scale, or nesting beyond the
  // reader's budget.
  StorageResult<base::Bytes> to_json() const;
  // The same text appended to `out`; on a refusal `out` may hold part of it.
  StorageResult<void> append_json(std::string& out) const;
  static JsonResult<NodeWriteRecord> from_json(std::string_view text);

  friend bool operator==(const NodeWriteRecord&, const NodeWriteRecord&) = default;
};

// The label ids of a node record's JSON, as from_json would read them, without reading its
// properties when the record has the writer's own layout (labels last); nullopt when the text is
// not a node record.
std::optional<std::vector<std::uint32_t>> node_record_label_ids(std::string_view text);

struct EdgeWriteRecord {
  PropertyMap properties_;
  std::uint64_t schema_version_ = 0;

  // {"properties":{...},"schema_version":N}, with the same refusals as the node record.
  StorageResult<base::Bytes> to_json() const;
  // The same text appended to `out`; on a refusal `out` may hold part of it.
  StorageResult<void> append_json(std::string& out) const;
  static JsonResult<EdgeWriteRecord> from_json(std::string_view text);

  friend bool operator==(const EdgeWriteRecord&, const EdgeWriteRecord&) = default;
};

}  // namespace korvel::core
