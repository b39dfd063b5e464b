/*
 * Builds the derived operations of ObjectStore from the calls each store must supply: ranged reads
 * go through get(), the offset and delimiter listings filter list(), and rename is a copy followed
 * by a delete. It also has the in-memory lister and the range check that stores can share.
 * Listings are pulled one entry at a time until nullopt, and a function that gathers results
 * returns the first error in place of what it had gathered so far.
 */
#include "korvel/store/object_store.h"

#include <fmt/format.h>

#include <set>

namespace korvel::store {
namespace {

class VectorLister final : public ObjectLister {
 public:
  explicit VectorLister(std::vector<ObjectMeta> entries) : entries_(std::move(entries)) {}
  Result<std::optional<ObjectMeta>> next() override {
    if (pos_ == entries_.size()) return std::nullopt;
    // Entries are moved out as they are handed over, so a lister can be read through only once.
    return std::move(entries_[pos_++]);
  }

 private:
  std::vector<ObjectMeta> entries_;
  std::size_t pos_ = 0;
};

// Entries at or before the offset are skipped one by one rather than ending the listing, so the
// inner lister need not be sorted. The comparison is strict: with offset "a/b", "a/b" itself is
// dropped and "a/b/c" is kept.
class OffsetLister final : public ObjectLister {
 public:
  OffsetLister(std::unique_ptr<ObjectLister> inner, std::string offset)
      : inner_(std::move(inner)), offset_(std::move(offset)) {}
  Result<std::optional<ObjectMeta>> next() override {
    while (true) {
      KORVEL_ASSIGN_OR_RETURN(auto entry, inner_->next());
      if (!entry || entry->location.text() > offset_) return entry;
    }
  }

 private:
  std::unique_ptr<ObjectLister> inner_;
  std::string offset_;
};

}  // namespace

Result<base::Bytes> ObjectStore::get_range(const ObjectPath& path, ByteRange range) {
  KORVEL_ASSIGN_OR_RETURN(auto got, get(path, GetOptions{range}));
  return std::move(got.bytes);
}

// Reads the ranges one after another, each through its own get(). An empty list touches the store
// not at all, so it succeeds even for a missing object.
Result<std::vector<base::Bytes>> ObjectStore::get_ranges(const ObjectPath& path, const std::vector<ByteRange>& ranges) {
  std::vector<base::Bytes> out;
  out.reserve(ranges.size());
  for (const ByteRange& r : ranges) {
    KORVEL_ASSIGN_OR_RETURN(auto bytes, get_range(path, r));
    out.push_back(std::move(bytes));
  }
  return out;
}

std::unique_ptr<ObjectLister> ObjectStore::list_with_offset(const ObjectPath& prefix, const ObjectPath& offset) {
  return std::make_unique<OffsetLister>(list(prefix), offset.text());
}

Result<ListResult> ObjectStore::list_with_delimiter(const ObjectPath& prefix) {
  auto lister = list(prefix);
  ListResult out;
  // The set folds many objects under one child into a single prefix and yields the prefixes
  // sorted, while objects keep the listing's order.
  std::set<std::string> prefixes;
  while (true) {
    KORVEL_ASSIGN_OR_RETURN(auto entry, lister->next());
    if (!entry) break;
    auto below = entry->location.parts_below(prefix);
    if (!below || below->empty()) continue;
    // With prefix "a", the object "a/x" has one part below and is listed itself; "a/b/c" has two
    // and only adds the prefix "a/b".
    if (below->size() == 1) {
      out.objects.push_back(std::move(*entry));
    } else {
      // The root's text is empty, so joining it with "/" would give a path with a leading slash.
      std::string child = prefix.is_root() ? std::string((*below)[0]) : prefix.text() + "/" + std::string((*below)[0]);
      prefixes.insert(std::move(child));
    }
  }
  for (const std::string& p : prefixes) {
    // The child text is already encoded, so it goes through parse(); from_text() would escape its
    // "%" a second time.
    if (auto parsed = ObjectPath::parse(p)) out.common_prefixes.push_back(std::move(*parsed));
  }
  return out;
}

Result<std::size_t> ObjectStore::remove_interrupted_puts(const ObjectPath&, std::chrono::seconds) { return 0; }

// The source is deleted only after the copy succeeded. If the delete fails, its error is returned
// while both names exist.
Result<void> ObjectStore::rename(const ObjectPath& from, const ObjectPath& to) {
  KORVEL_TRY(copy(from, to));
  return delete_object(from);
}

Result<std::vector<ObjectMeta>> drain(ObjectLister& lister) {
  std::vector<ObjectMeta> out;
  while (true) {
    KORVEL_ASSIGN_OR_RETURN(auto entry, lister.next());
    if (!entry) return out;
    out.push_back(std::move(*entry));
  }
}

Result<std::vector<ObjectMeta>> list_all(ObjectStore& store, const ObjectPath& prefix) {
  auto lister = store.list(prefix);
  return drain(*lister);
}

std::unique_ptr<ObjectLister> list_of(std::vector<ObjectMeta> entries) {
  return std::make_unique<VectorLister>(std::move(entries));
}

Result<ByteRange> clamp_range(const ByteRange& range, std::uint64_t size, const std::string& store,
                              const ObjectPath& path) {
  // For 10 bytes, [4, 99) becomes [4, 10), [10, 20) becomes the empty [10, 10), and [11, 20) is
  // refused.
  if (range.start > range.end || range.start > size) {
    return std::unexpected(StoreError::generic(
        store, fmt::format("range [{}, {}) is not satisfiable for {} of {} bytes", range.start, range.end,
                           path.text(), size)));
  }
  return ByteRange{range.start, std::min(range.end, size)};
}

}  // namespace korvel::store
