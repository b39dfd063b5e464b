/*
 * Builds manifest JSON by splicing text encoded earlier into a freshly written outer object. of()
 * encodes the schema, tables, index declarations and segments; body() writes the remaining fields
 * anew, along with any segments past wal_count_. extend_segments() moves that boundary forward so
 * later bodies encode less. Both test fits() first and fall back to a full encoding on a mismatch.
 */
#include "korvel/core/manifest_body_pieces.h"

#include <memory>
#include <utility>

#include "korvel/base/result.h"
#include "korvel/core/json_writer.h"
#include "korvel/core/manifest_checksum.h"

namespace korvel::core {
namespace {

template <class T, class Write>
std::string encode_array(const std::vector<T>& items, Write write) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (const auto& item : items) write(item, w);
  w.end_array();
  return out;
}

void append_segment(std::string& elements, const WalSegmentDescriptor& d) {
  // The writer made here has no open container and so adds no comma; the separator must come from
  // this function.
  if (!elements.empty()) elements += ',';
  JsonWriter w(elements);
  write_wal_segment(d, w);
}

}  // namespace

StorageResult<ManifestBodyPieces> ManifestBodyPieces::of(const Manifest& m) {
  for (const auto& v : m.vector_indexes_) {
    if (auto ok = check_vector_index(v); !ok) return std::unexpected(StorageError(ok.error()));
  }
  for (const auto& s : m.ssts_) {
    if (auto ok = check_kind_specific(s.kind_specific_); !ok) return std::unexpected(StorageError(ok.error()));
  }
  ManifestBodyPieces p;
  {
    JsonWriter w(p.schema_);
    m.schema_.to_json(w);
  }
  p.ssts_ = encode_array(m.ssts_, [](const SstDescriptor& s, JsonWriter& w) { s.to_json(w); });
  p.vector_indexes_ = encode_array(m.vector_indexes_, write_vector_index);
  p.text_indexes_ = encode_array(m.text_indexes_, write_text_index);
  // The version and counts must be set before extend_segments() runs: it calls fits(), and a
  // mismatch there would call of() again without end.
  p.schema_version_ = m.schema_.version_;
  p.sst_count_ = m.ssts_.size();
  p.vector_index_count_ = m.vector_indexes_.size();
  p.text_index_count_ = m.text_indexes_.size();
  p.extend_segments(m);
  return p;
}

// Compares counts and markers, not contents: a descriptor replaced by another passes, so callers
// must keep the contract. The size test precedes the index, keeping wal_count_ - 1 in range.
bool ManifestBodyPieces::fits(const Manifest& m) const {
  return m.schema_.version_ == schema_version_ && m.ssts_.size() == sst_count_ &&
         m.vector_indexes_.size() == vector_index_count_ && m.text_indexes_.size() == text_index_count_ &&
         m.wal_segments_.size() >= wal_count_ && (wal_count_ == 0 || m.wal_segments_[wal_count_ - 1].seq_ == last_wal_seq_);
}

void ManifestBodyPieces::extend_segments(const Manifest& m) {
  if (!fits(m)) {
    // If encoding fails, the old pieces stay; body() for the same manifest then meets the same
    // mismatch and returns the error.
    if (auto whole = of(m)) *this = std::move(*whole);
    return;
  }
  for (std::size_t i = wal_count_; i < m.wal_segments_.size(); ++i) append_segment(wal_segments_, m.wal_segments_[i]);
  wal_count_ = m.wal_segments_.size();
  if (wal_count_ > 0) last_wal_seq_ = m.wal_segments_.back().seq_;
}

StorageResult<base::Bytes> ManifestBodyPieces::body(const Manifest& m) const {
  if (!fits(m)) {
    KORVEL_ASSIGN_OR_RETURN(ManifestBodyPieces whole, of(m));
    return whole.body(m);
  }
  auto out = std::make_shared<std::string>();
  // A size estimate that only saves reallocations. The subtraction cannot wrap, since fits()
  // ensured at least wal_count_ segments.
  out->reserve(512 + schema_.size() + ssts_.size() + wal_segments_.size() + vector_indexes_.size() +
               text_indexes_.size() + 160 * (m.wal_segments_.size() - wal_count_) + 32 * m.label_dict_.size());
  JsonWriter w(*out);
  w.begin_object();
  w.key("version");
  w.u64(m.version_);
  w.key("epoch");
  w.u64(m.epoch_);
  w.key("writer_id");
  w.string(m.writer_id_.to_string());
  w.key("created_at");
  write_timestamp(m.created_at_, w);
  w.key("schema");
  w.raw_value(schema_);
  w.key("ssts");
  w.raw_value(ssts_);
  w.key("wal_segments");
  w.begin_array();
  // The encoded segments count as one element to the writer. Empty text must be skipped, or the
  // next segment would follow a stray comma.
  if (!wal_segments_.empty()) w.raw_value(wal_segments_);  // the writer adds the comma before the next one
  for (std::size_t i = wal_count_; i < m.wal_segments_.size(); ++i) write_wal_segment(m.wal_segments_[i], w);
  w.end_array();
  w.key("label_dict");
  w.begin_array();
  for (const auto& name : m.label_dict_.strings()) w.string(name);
  w.end_array();
  w.key("vector_indexes");
  w.raw_value(vector_indexes_);
  w.key("text_indexes");
  w.raw_value(text_indexes_);
  // Computed before the checksum key is appended, so it covers the text up to the end of
  // text_indexes.
  const std::uint64_t checksum = manifest_body_checksum(*out);
  w.key(kManifestChecksumKey);
  w.u64(checksum);
  w.end_object();
  // Pointer and size are taken before out is moved from; the string itself stays in place, owned
  // by the shared pointer handed over.
  const auto* data = reinterpret_cast<const std::uint8_t*>(out->data());
  const std::size_t size = out->size();
  return base::Bytes::borrow(std::shared_ptr<const void>(std::move(out)), data, size);
}

}  // namespace korvel::core
