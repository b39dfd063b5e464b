// The object store of a file:// namespace: one file per object under a root directory.
//
// Puts write a temporary file beside the target ("<name>#<random>", a name no encoded key can
// have), fsync it, move it into place and fsync the directory, so an acknowledged object survives
// a crash and a partial one is never visible under its name (a put marked as a hint skips the
// directory's sync; see PutDurability). Create-only puts move without
// replacing; conditional puts run under an exclusive lock on <root>/.korvel/cas.lock. Listings
// never show .korvel or temporary files; a put holds its temporary file under a lock until it is
// published, so that one left by a dead process can be told from one still being written. See docs/formats/local-store.md.
#pragma once

#include <memory>
#include <string>

#include "korvel/store/direct_writer.h"
#include "korvel/store/local_fs.h"
#include "korvel/store/object_store.h"

namespace korvel::store {

class LocalFileObjectStore final : public ObjectStore {
 public:
  static constexpr const char* kName = "LocalFileObjectStore";

  // Opens the existing directory `root`, resolved once to its canonical absolute path; `root` as
  // written is kept for display only.
  static Result<std::shared_ptr<LocalFileObjectStore>> open(std::string root);

  Result<PutResult> put(const ObjectPath& path, base::Bytes data, const PutMode& mode) override;
  using ObjectStore::put;
  Result<std::unique_ptr<MultipartUpload>> put_multipart(const ObjectPath& path) override;
  // Writes and syncs the temporary file now; publishing moves it into place and, unless the
  // durability is Content, syncs the directory.
  Result<std::unique_ptr<PreparedPut>> prepare_put(const ObjectPath& path, base::Bytes data, const PutMode& mode,
                                                   PutDurability durability = PutDurability::Full) override;
  // Writes the temporary file as the bytes come, with direct I/O where the file system has it (the
  // bytes are read back rarely, so they need not pass through the page cache); publishing syncs
  // it and moves it into place as a put does (a conditional mode falls back to the buffered
  // default).
  Result<std::unique_ptr<StreamedPut>> begin_streamed_put(const ObjectPath& path, const PutMode& mode) override;
  Result<GetResult> get(const ObjectPath& path, const GetOptions& options) override;
  using ObjectStore::get;
  // Opens the file once for all the ranges (a read of many scattered blocks otherwise pays an
  // open, a stat and a close per block); each range is clamped and read as get would.
  Result<std::vector<base::Bytes>> get_ranges(const ObjectPath& path, const std::vector<ByteRange>& ranges) override;
  Result<ObjectMeta> head(const ObjectPath& path) override;
  std::unique_ptr<ObjectLister> list(const ObjectPath& prefix) override;
  Result<void> delete_object(const ObjectPath& path) override;
  Result<void> copy(const ObjectPath& from, const ObjectPath& to) override;
  // Removes the temporary files of puts whose process died: old enough, and held by no live put.
  Result<std::size_t> remove_interrupted_puts(const ObjectPath& prefix, std::chrono::seconds min_age) override;
  // "LocalFileObjectStore(<root as written>)" and LocalFileObjectStore { root: "<root>" }.
  PiecewiseWrites piecewise_writes() const override { return PiecewiseWrites::kStreamedPut; }
  std::string display() const override;
  std::string debug() const override;

  const std::string& root() const { return root_; }
  const std::string& canonical_root() const { return canonical_root_; }

 private:
  LocalFileObjectStore(std::string root, std::string canonical_root, local::Fd root_fd)
      : root_(std::move(root)), canonical_root_(std::move(canonical_root)), root_fd_(std::move(root_fd)) {}

  enum class Replace { Always, Never };
  class StagedFile;
  class StreamedFile;
  // The temporary file of a put at `path`, not yet created.
  Result<std::unique_ptr<StagedFile>> open_staged(const ObjectPath& path, Replace replace, PutDurability durability);
  // The synced temporary file of a put of `data` at `path`. The bytes are let go once written, before
  // the sync: a caller that hands over the last reference to them frees them that much sooner.
  Result<std::unique_ptr<StagedFile>> stage(const ObjectPath& path, base::Bytes data, Replace replace,
                                            PutDurability durability);
  // Writes `data` at `path` through a synced temporary file; Never fails with AlreadyExists when
  // the name is taken. The bytes are let go as stage() lets them go.
  Result<PutResult> write_object(const ObjectPath& path, base::Bytes data, Replace replace);
  // The regular file at `path` opened with `flags`, and its metadata.
  Result<std::pair<local::Fd, ObjectMeta>> open_object(const ObjectPath& path, int flags);
  Result<PutResult> conditional_put(const ObjectPath& path, const base::Bytes& data, const Update& expected);
  Result<std::vector<ObjectMeta>> walk(const ObjectPath& prefix);
  StoreError os_error(const local::OsError& e, const ObjectPath& path) const;
  StoreError os_error(const local::OsError& e, const std::string& rel) const;

  std::string root_;
  std::string canonical_root_;
  local::Fd root_fd_;
  local::BounceBuffers bounce_buffers_;
};

}  // namespace korvel::store
