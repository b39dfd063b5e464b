// A multipart upload that keeps its parts in memory and writes the joined object with one
// overwrite put on complete. Stores whose put is already atomic use it as their multipart upload.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "korvel/store/object_store.h"

namespace korvel::store {

class BufferedMultipartUpload final : public MultipartUpload {
 public:
  // `write` stores the joined bytes; it is called at most once, from complete().
  using Writer = std::function<Result<PutResult>(base::Bytes)>;
  BufferedMultipartUpload(std::string store_name, ObjectPath path, Writer write)
      : store_name_(std::move(store_name)), path_(std::move(path)), write_(std::move(write)) {}

  Result<void> put_part(std::size_t index, base::Bytes data) override;
  Result<PutResult> complete() override;
  Result<void> abort() override;

 private:
  Result<void> check_open() const;

  std::string store_name_;
  ObjectPath path_;
  Writer write_;
  std::mutex mu_;
  std::map<std::size_t, base::Bytes> parts_;
  bool finished_ = false;
};

}  // namespace korvel::store
