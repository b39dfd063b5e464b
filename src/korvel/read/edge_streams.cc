/*
 * Turns an edge table's property streams into columns and assembles one edge's properties from
 * them by row. Columns come either whole, through fetch_edge_streams and the cache, or for a range
 * of rows, through decode_edge_stream_rows, which bypasses the cache. Both end in the same
 * EdgeStreams form, so properties_of and edge_properties_at work on either, as long as the row is
 * counted from the start of what was decoded.
 */
#include "korvel/read/edge_streams.h"

#include "korvel/core/profile.h"
#include "korvel/read/edge_table_access.h"
#include "korvel/read/snapshot.h"
#include "korvel/table/edge_table_reader.h"

namespace korvel::read {

using core::StorageResult;

StorageResult<core::PropertyMap> edge_properties_at(const std::optional<table::PropertyColumn>& overflow,
                                                    std::span<const NamedColumn> declared, std::uint64_t row) {
  // These entries point at the caller's columns rather than copying the cells, so `declared` must
  // stay in place until the decode below returns.
  std::vector<table::DeclaredStream> streams;
  streams.reserve(declared.size());
  for (const auto& [name, cells] : declared) streams.push_back(table::DeclaredStream{name, &cells});
  std::optional<std::string_view> cell;
  // A missing overflow stream, a row past its end and an empty cell all come out the same: the
  // decoder gets no overflow cell.
  if (overflow && row < overflow->size() && (*overflow)[row]) cell = *(*overflow)[row];
  return table::decode_edge_properties(cell, streams, row);
}

StorageResult<core::PropertyMap> EdgeStreams::properties_of(std::uint64_t row) const {
  return edge_properties_at(overflow, declared, row);
}

std::vector<std::string> declared_edge_property_names(const core::Manifest& manifest, std::string_view edge_type) {
  std::vector<std::string> names;
  const auto& types = manifest.schema_.edge_types_;
  // For an undeclared type the list stays empty, so the decoders below read only the overflow
  // stream.
  if (auto it = types.find(edge_type); it != types.end())
    for (const auto& property : it->second.properties_) names.push_back(property.name_);
  return names;
}

StorageResult<std::vector<NamedColumn>> decode_declared_streams(const table::EdgeSstReader& reader,
                                                                std::span<const std::string> names) {
  std::vector<NamedColumn> out;
  for (const std::string& name : names) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<table::PropertyColumn> cells, reader.read_property_streams(name));
    // A table without a stream for some property is no error. The result can then be shorter than
    // `names`, which is why each column carries its own name.
    if (cells) out.emplace_back(name, std::move(*cells));
  }
  return out;
}

StorageResult<EdgeStreams> decode_edge_stream_rows(const core::Manifest& manifest, std::string_view edge_type,
                                                   const StreamRows& rows, std::uint64_t first_row,
                                                   std::uint64_t row_count) {
  core::ScopedProfileSpan span("Snapshot::decode_edge_stream_rows");
  EdgeStreams streams;
  // Each column starts again at row 0. With first_row 40 and row_count 3, table row 41 is row 1 of
  // the result, so callers must subtract first_row before asking for properties.
  KORVEL_ASSIGN_OR_RETURN(streams.overflow, rows(kOverflowStream, first_row, row_count));
  for (const std::string& name : declared_edge_property_names(manifest, edge_type)) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<table::PropertyColumn> cells, rows(name, first_row, row_count));
    if (cells) streams.declared.emplace_back(name, std::move(*cells));
  }
  return streams;
}

StorageResult<EdgeStreams> decode_edge_stream_rows(const core::Manifest& manifest, std::string_view edge_type,
                                                   const table::EdgeSstReader& reader, std::uint64_t first_row,
                                                   std::uint64_t row_count) {
  // Adapts the reader to the callback form. The lambda holds the reader by reference, which is
  // enough because it is used only during this call.
  return decode_edge_stream_rows(
      manifest, edge_type,
      [&](std::string_view name, std::uint64_t first, std::uint64_t count) {
        return reader.read_property_rows(name, first, count);
      },
      first_row, row_count);
}

namespace {

StorageResult<std::shared_ptr<const EdgeStreams>> decode_edge_streams(const Snapshot& snapshot,
                                                                      std::string_view edge_type,
                                                                      const table::EdgeSstReader& reader) {
  core::ScopedProfileSpan miss("Snapshot::fetch_edge_streams.miss");
  const std::vector<std::string> names = declared_edge_property_names(snapshot.manifest(), edge_type);
  // Filled while still mutable and handed out as const, since the cache and several lookups may
  // share the one object.
  auto streams = std::make_shared<EdgeStreams>();
  KORVEL_ASSIGN_OR_RETURN(streams->overflow, reader.read_property_streams(kOverflowStream));
  KORVEL_ASSIGN_OR_RETURN(streams->declared, decode_declared_streams(reader, names));
  return std::shared_ptr<const EdgeStreams>(std::move(streams));
}

}  // namespace

StorageResult<std::shared_ptr<const EdgeStreams>> fetch_edge_streams(const Snapshot& snapshot, const std::string& path,
                                                                     std::string_view edge_type,
                                                                     const table::EdgeSstReader& reader) {
  core::ScopedProfileSpan span("Snapshot::fetch_edge_streams");
  // Null when the snapshot has no cache set; every call then decodes the whole streams anew.
  CacheSet* caches = snapshot.caches().get();
  // The store's identity is part of the key, so equal paths in two different stores do not share
  // an entry.
  const ObjectKey key{snapshot.store().identity, path};
  if (caches) {
    if (auto hit = caches->edge_stream_get(key)) {
      { core::ScopedProfileSpan hit_span("Snapshot::fetch_edge_streams.hit"); }
      return hit;
    }
  }
  auto decoded = decode_edge_streams(snapshot, edge_type, reader);
  // Returning before the insert keeps a failed decode out of the cache, so a later call tries
  // again.
  if (!decoded) return std::unexpected(std::move(decoded).error());
  // Only the pointer is copied, so the cache and the caller share the same decoded streams.
  if (caches) caches->edge_stream_insert(key, *decoded);
  return decoded;
}

}  // namespace korvel::read
