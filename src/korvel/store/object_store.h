// The object-store interface: the one seam between the engine and where its objects live. Every
// operation is synchronous and thread-safe; fan-out happens in the caller's thread pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "korvel/base/bytes.h"
#include "korvel/base/result.h"
#include "korvel/store/object_path.h"
#include "korvel/store/store_error.h"

namespace korvel::store {

using Timestamp = std::chrono::system_clock::time_point;

// Put modes. Create fails with AlreadyExists when an object is present; Update succeeds only when
// the object's current entity tag and version equal the expected ones (an absent expectation
// matches anything, so Update{} on a missing object creates it) and otherwise fails with
// Precondition.
struct Overwrite {
  friend bool operator==(const Overwrite&, const Overwrite&) = default;
};
struct Create {
  friend bool operator==(const Create&, const Create&) = default;
};
struct Update {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
  friend bool operator==(const Update&, const Update&) = default;
};
using PutMode = std::variant<Overwrite, Create, Update>;

struct PutResult {
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
  friend bool operator==(const PutResult&, const PutResult&) = default;
};

struct ObjectMeta {
  ObjectPath location;
  std::uint64_t size = 0;
  Timestamp last_modified;
  std::optional<std::string> e_tag;
  std::optional<std::string> version;
  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

// Half-open byte range [start, end) of an object. A range must have start <= end and start within
// the object (start == size reads nothing); an end past the object is cut to its size.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct GetOptions {
  std::optional<ByteRange> range;
};

struct GetResult {
  base::Bytes bytes;
  ObjectMeta meta;
  ByteRange range;  // the bytes actually returned
};

// One level of a listing with delimiter "/": the objects directly under the prefix and the
// prefixes one part deeper that hold at least one object.
struct ListResult {
  std::vector<ObjectPath> common_prefixes;
  std::vector<ObjectMeta> objects;
};

// A listing read entry by entry; an error may come at any step and ends the listing.
class ObjectLister {
 public:
  virtual ~ObjectLister() = default;
  // The next entry, or nullopt at the end.
  virtual Result<std::optional<ObjectMeta>> next() = 0;
};

// An upload assembled from parts. Parts are numbered from 0, may be put from several threads at
// once and in any order; complete() joins parts 0..n-1 and writes the object (overwriting).
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  virtual Result<void> put_part(std::size_t index, base::Bytes data) = 0;
  virtual Result<PutResult> complete() = 0;
  virtual Result<void> abort() = 0;
};

// A put made in two steps (see ObjectStore::prepare_put). Dropping it unpublished leaves the store
// as it was.
class PreparedPut {
 public:
  virtual ~PreparedPut() = default;
  // Makes the object visible under its name, with the put's mode and results.
  virtual Result<PutResult> publish() = 0;
};

// A put whose bytes are handed over piece by piece while the caller still produces them, so that
// writing them overlaps that work. Nothing is visible under the name before publish(); dropping
// it unpublished leaves the store as it was. One thread at a time.
class StreamedPut {
 public:
  virtual ~StreamedPut() = default;
  // Adds `bytes` at the end.
  virtual Result<void> append(std::span<const std::uint8_t> bytes) = 0;
  // Replaces bytes already appended, from `offset` on.
  virtual Result<void> overwrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Makes the object durable and visible under its name, as put() with the same mode would.
  virtual Result<PutResult> publish() = 0;
};

// What a put must have made durable when it returns. Full: the object under its name. Content:
// only that a crash leaves, under the name, either what was there before or the whole new object;
// for documents that are hints, which a later durable write makes durable as well.
enum class PutDurability { Full, Content };

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  virtual Result<PutResult> put(const ObjectPath& path, base::Bytes data, const PutMode& mode) = 0;
  Result<PutResult> put(const ObjectPath& path, base::Bytes data) { return put(path, std::move(data), Overwrite{}); }
  virtual Result<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) = 0;
  // A put split so that its costly part can run ahead, beside other work, while its object stays
  // invisible: prepare_put does that part, publish() the rest. A store may do everything in
  // publish(), as this default does; an error of the put may come from either step.
  virtual Result<std::unique_ptr<PreparedPut>> prepare_put(const ObjectPath& path, base::Bytes data,
                                                           const PutMode& mode,
                                                           PutDurability durability = PutDurability::Full);

  // A put of bytes still to come. This default keeps them in memory and puts them all in publish(),
  // so its errors are put()'s.
  virtual Result<std::unique_ptr<StreamedPut>> begin_streamed_put(const ObjectPath& path, const PutMode& mode);

  virtual Result<GetResult> get(const ObjectPath& path, const GetOptions& options) = 0;
  Result<GetResult> get(const ObjectPath& path) { return get(path, GetOptions{}); }
  Result<base::Bytes> get_range(const ObjectPath& path, ByteRange range);
  // One buffer per range, in the order asked.
  virtual Result<std::vector<base::Bytes>> get_ranges(const ObjectPath& path, const std::vector<ByteRange>& ranges);
  virtual Result<ObjectMeta> head(const ObjectPath& path) = 0;

  // Every object strictly below `prefix` (the root lists the whole store), at any depth.
  virtual std::unique_ptr<ObjectLister> list(const ObjectPath& prefix) = 0;
  // The listing keeping only entries whose location text is byte-wise greater than `offset`.
  virtual std::unique_ptr<ObjectLister> list_with_offset(const ObjectPath& prefix, const ObjectPath& offset);
  virtual Result<ListResult> list_with_delimiter(const ObjectPath& prefix);

  virtual Result<void> delete_object(const ObjectPath& path) = 0;
  virtual Result<void> copy(const ObjectPath& from, const ObjectPath& to) = 0;

  // Removes what puts under `prefix` left behind when their process died before publishing: the
  // partial objects a store keeps out of sight of listings. Only those at least `min_age` old and
  // provably abandoned (no live put holds them) go. Returns how many went. A store whose puts
  // leave nothing behind (this default) has nothing to remove.
  virtual Result<std::size_t> remove_interrupted_puts(const ObjectPath& prefix, std::chrono::seconds min_age);
  // Copy, then delete the source.
  virtual Result<void> rename(const ObjectPath& from, const ObjectPath& to);

  // How a large object produced piece by piece is best written here: by begin_streamed_put (a
  // store that writes the pieces where they will stay), as a multipart upload of parts sent as
  // they fill (this default: a remote store), or whole (a store that holds objects in memory).
  enum class PiecewiseWrites { kStreamedPut, kMultipart, kWhole };
  virtual PiecewiseWrites piecewise_writes() const { return PiecewiseWrites::kMultipart; }

  // Short text for messages ("LocalFileObjectStore(./data)") and the debug form shown to users.
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

// Reads a listing to its end.
Result<std::vector<ObjectMeta>> list_all(ObjectStore& store, const ObjectPath& prefix);
Result<std::vector<ObjectMeta>> drain(ObjectLister& lister);

// A lister over entries already in memory.
std::unique_ptr<ObjectLister> list_of(std::vector<ObjectMeta> entries);

// Checks `range` against an object of `size` bytes and cuts its end to the size; `store` and
// `path` name the failure.
Result<ByteRange> clamp_range(const ByteRange& range, std::uint64_t size, const std::string& store,
                              const ObjectPath& path);

}  // namespace korvel::store
