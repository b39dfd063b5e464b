/*
 * Keeps objects in one ordered map, each entry holding the bytes, write time and generation. One
 * mutex guards both the map and the counter, and it is held from lookup to result, so no other
 * write can slip between a check and its store. Both put and copy write through store_locked, and
 * a multipart upload ends in an ordinary put.
 */
#include "korvel/store/memory_store.h"

#include <fmt/format.h>

#include "korvel/store/buffered_multipart.h"
#include "korvel/store/put_mode.h"

namespace korvel::store {

// The tag is the generation in decimal, the same form store_locked returns, so a tag from a put
// equals the one a later head reports.
ObjectMeta MemoryObjectStore::meta_of(const ObjectPath& path, const Entry& e) {
  return ObjectMeta{path, e.data.size(), e.last_modified, fmt::format("{}", e.generation), std::nullopt};
}

// mu_ is not recursive, so this must not lock it again. The counter belongs to the store, not the
// entry: an object written as 1, deleted and written again gets 2 or higher.
PutResult MemoryObjectStore::store_locked(const ObjectPath& path, base::Bytes data) {
  Entry& e = objects_[path];
  e.data = std::move(data);
  e.last_modified = std::chrono::system_clock::now();
  e.generation = next_generation_++;
  return PutResult{fmt::format("{}", e.generation), std::nullopt};
}

Result<PutResult> MemoryObjectStore::put(const ObjectPath& path, base::Bytes data, const PutMode& mode) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(path);
  if (std::holds_alternative<Create>(mode) && it != objects_.end()) {
    return std::unexpected(StoreError::already_exists(path.text(), "create-only put found an object"));
  }
  if (const auto* update = std::get_if<Update>(&mode)) {
    // A missing object reaches check_update as nullopt, which leaves the verdict on it to that
    // function.
    std::optional<ObjectMeta> found;
    if (it != objects_.end()) found = meta_of(path, it->second);
    KORVEL_TRY(check_update(*update, found, path));
  }
  return store_locked(path, std::move(data));
}

Result<std::unique_ptr<MultipartUpload>> MemoryObjectStore::put_multipart(const ObjectPath& path) {
  // The callback holds a bare this, so the store must outlive the upload.
  return std::make_unique<BufferedMultipartUpload>(kName, path, [this, path](base::Bytes joined) {
    return put(path, std::move(joined), Overwrite{});
  });
}

Result<GetResult> MemoryObjectStore::get(const ObjectPath& path, const GetOptions& options) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return std::unexpected(StoreError::not_found(path.text(), "no such object"));
  const Entry& e = it->second;
  // Ranges are half-open: {2, 5} yields 3 bytes, and an empty object read whole gives {0, 0}.
  ByteRange range{0, e.data.size()};
  if (options.range) {
    KORVEL_ASSIGN_OR_RETURN(range, clamp_range(*options.range, e.data.size(), kName, path));
  }
  return GetResult{e.data.slice(range.start, range.end - range.start), meta_of(path, e), range};
}

Result<ObjectMeta> MemoryObjectStore::head(const ObjectPath& path) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(path);
  if (it == objects_.end()) return std::unexpected(StoreError::not_found(path.text(), "no such object"));
  return meta_of(path, it->second);
}

std::unique_ptr<ObjectLister> MemoryObjectStore::list(const ObjectPath& prefix) {
  std::vector<ObjectMeta> entries;
  std::lock_guard lock(mu_);
  for (auto it = objects_.lower_bound(prefix); it != objects_.end(); ++it) {
    // Keys sharing the prefix's text are adjacent, but some are mere siblings: for "wal", the key
    // "wal-old" sorts before "wal/x", so it is skipped below without ending the scan.
    if (!it->first.text().starts_with(prefix.text())) break;
    if (it->first.is_below(prefix)) entries.push_back(meta_of(it->first, it->second));
  }
  return list_of(std::move(entries));
}

Result<void> MemoryObjectStore::delete_object(const ObjectPath& path) {
  std::lock_guard lock(mu_);
  if (objects_.erase(path) == 0) return std::unexpected(StoreError::not_found(path.text(), "no such object"));
  return {};
}

Result<void> MemoryObjectStore::copy(const ObjectPath& from, const ObjectPath& to) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(from);
  if (it == objects_.end()) return std::unexpected(StoreError::not_found(from.text(), "no such object"));
  // Taken into a local first because from and to may name the same entry, which store_locked then
  // overwrites.
  base::Bytes data = it->second.data;
  store_locked(to, std::move(data));
  return {};
}

}  // namespace korvel::store
