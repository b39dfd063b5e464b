// One table of a flush as its builder hands it over: its manifest entry, its bytes and where
// they go, and its side-cars. Tables are built in memory (the node table may be streamed to the
// store instead, unpublished); the flush uploads or publishes them all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/core/manifest.h"
#include "korvel/core/sst_descriptor.h"
#include "korvel/store/object_path.h"
#include "korvel/store/object_store.h"

namespace korvel::table {

struct ObjectUpload {
  store::ObjectPath path;
  base::Bytes bytes;
  // Set instead of `bytes` for an object already written to the store as it was built: the upload
  // only publishes it.
  std::shared_ptr<store::StreamedPut> streamed;
};

struct FlushedTable {
  core::SstDescriptor descriptor{};
  store::ObjectPath object_path;
  base::Bytes bytes;
  std::shared_ptr<store::StreamedPut> streamed;  // set instead of `bytes` for a table streamed to the store
  std::optional<ObjectUpload> bloom;  // absent when the table is too small for a filter
  std::vector<ObjectUpload> sidecars;  // in upload order; an edge table's edge-index side-car
};

struct FlushOutcome {
  core::Manifest manifest;  // the version committed; the unchanged current one when nothing was flushed
  std::uint64_t tables_added = 0;
  std::uint64_t blooms_written = 0;
};

}  // namespace korvel::table
