/*
 * Wraps another store so that calls can be counted and made to fail on demand. Each forwarded
 * request first goes through enter(), which runs the hook, bumps the counter and works out a
 * verdict from the pending rules; the caller then either returns the injected error or calls the
 * inner store. Listings take the same path once per page, through a lister that calls back into
 * the store. One mutex guards the rules, counters, hook and page size, and it is released before
 * the inner store is called.
 */
#include "korvel/store/fault_store.h"

namespace korvel::store {
namespace {


// Requests the listing one page at a time, each page starting after the last entry returned.
class PagedLister final : public ObjectLister {
 public:
  PagedLister(FaultInjectingStore& store, ObjectPath prefix, std::optional<ObjectPath> offset)
      : store_(store), prefix_(std::move(prefix)), offset_(std::move(offset)) {}

  Result<std::optional<ObjectMeta>> next() override {
    // With pages of 2 and 4 entries, two full pages leave done_ false, so a third request is made
    // and comes back empty. With 5 entries the third page holds one entry, runs into the end and
    // sets done_, which saves a fourth request.
    if (pos_ == page_.size()) {
      if (done_) return std::nullopt;
      KORVEL_TRY(fetch_page());
      if (page_.empty()) return std::nullopt;
    }
    // Copied before the entry is moved out on the next line; the following page resumes from this
    // location.
    offset_ = page_[pos_].location;
    return std::move(page_[pos_++]);
  }

 private:
  Result<void> fetch_page() {
    auto verdict = store_.enter(StoreOp::List, prefix_);
    // Returning before page_ and pos_ change keeps the lister at the same spot, so calling next()
    // again retries this page.
    if (verdict.before) return std::unexpected(*verdict.before);
    // Read anew for each page, so list_in_pages() also affects listings already under way, from
    // their next page on.
    const std::size_t size = store_.page_size();
    auto lister = offset_ ? store_.inner().list_with_offset(prefix_, *offset_) : store_.inner().list(prefix_);
    page_.clear();
    pos_ = 0;
    while (size == 0 || page_.size() < size) {
      KORVEL_ASSIGN_OR_RETURN(auto entry, lister->next());
      if (!entry) {
        done_ = true;
        break;
      }
      page_.push_back(std::move(*entry));
    }
    return {};
  }

  // A plain reference: the store must outlive its listers.
  FaultInjectingStore& store_;
  ObjectPath prefix_;
  std::optional<ObjectPath> offset_;
  std::vector<ObjectMeta> page_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

// Each rule is its own countdown, started when it is added. Rules for n = 1 and n = 3 on the same
// operation fail the next call and the one two after it.
void FaultInjectingStore::fail_nth(StoreOp op, std::size_t n, StoreError error) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{op, n, std::move(error), false});
}

void FaultInjectingStore::fail_nth_after_put(std::size_t n, StoreError error) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{StoreOp::Put, n, std::move(error), true});
}

void FaultInjectingStore::fail_from_nth(StoreOp op, std::size_t n, StoreError error) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{op, n, std::move(error), false, true});
}

void FaultInjectingStore::heal() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

void FaultInjectingStore::list_in_pages(std::size_t page_size) {
  std::lock_guard lock(mu_);
  page_size_ = page_size;
}

std::size_t FaultInjectingStore::page_size() const {
  std::lock_guard lock(mu_);
  return page_size_;
}

void FaultInjectingStore::before_call(std::function<void(StoreOp, const ObjectPath&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::size_t FaultInjectingStore::count(StoreOp op) const {
  std::lock_guard lock(mu_);
  return counts_[static_cast<std::size_t>(op)];
}

std::size_t FaultInjectingStore::total_count() const {
  std::lock_guard lock(mu_);
  std::size_t total = 0;
  for (std::size_t c : counts_) total += c;
  return total;
}

void FaultInjectingStore::reset_counts() {
  std::lock_guard lock(mu_);
  counts_.fill(0);
}

// Called once per request, before the inner store is touched. Requests that end up failing are
// counted too.
FaultInjectingStore::Verdict FaultInjectingStore::enter(StoreOp op, const ObjectPath& path) {
  std::function<void(StoreOp, const ObjectPath&)> hook;
  {
    // The hook is copied under the lock and run without it, so it may call back into this store
    // without deadlocking on mu_.
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook(op, path);
  std::lock_guard lock(mu_);
  ++counts_[static_cast<std::size_t>(op)];
  Verdict verdict;
  // All rules are visited even after one has fired, so every countdown for this operation
  // advances. If several fire for the same slot on one call, the rule added last wins.
  for (auto it = rules_.begin(); it != rules_.end();) {
    // Tested before the decrement below, so a lasting rule stops at its final step and is never
    // erased. With n = 3 the first two calls lower remaining to 2 and 1, and the third and later
    // calls fail.
    if (it->op == op && it->lasting && it->remaining <= 1) {
      it->remaining = 0;
      verdict.before = it->error;
      ++it;
    } else if (it->op == op && --it->remaining == 0) {
      (it->after ? verdict.after : verdict.before) = std::move(it->error);
      it = rules_.erase(it);
    } else {
      ++it;
    }
  }
  return verdict;
}

Result<PutResult> FaultInjectingStore::put(const ObjectPath& path, base::Bytes data, const PutMode& mode) {
  auto verdict = enter(StoreOp::Put, path);
  if (verdict.before) return std::unexpected(*verdict.before);
  auto result = inner_->put(path, std::move(data), mode);
  // An error from the inner store takes precedence over the injected one, but the rule is used up
  // either way.
  if (result && verdict.after) return std::unexpected(*verdict.after);
  return result;
}

Result<std::unique_ptr<MultipartUpload>> FaultInjectingStore::put_multipart(const ObjectPath& path) {
  // Only the start of the upload is counted or failed; the returned object comes straight from the
  // inner store.
  auto verdict = enter(StoreOp::MultipartPut, path);
  if (verdict.before) return std::unexpected(*verdict.before);
  return inner_->put_multipart(path);
}

Result<GetResult> FaultInjectingStore::get(const ObjectPath& path, const GetOptions& options) {
  auto verdict = enter(StoreOp::Get, path);
  if (verdict.before) return std::unexpected(*verdict.before);
  return inner_->get(path, options);
}

Result<std::vector<base::Bytes>> FaultInjectingStore::get_ranges(const ObjectPath& path,
                                                                 const std::vector<ByteRange>& ranges) {
  auto verdict = enter(StoreOp::Get, path);  // one request, however many ranges
  if (verdict.before) return std::unexpected(*verdict.before);
  return inner_->get_ranges(path, ranges);
}

Result<ObjectMeta> FaultInjectingStore::head(const ObjectPath& path) {
  auto verdict = enter(StoreOp::Head, path);
  if (verdict.before) return std::unexpected(*verdict.before);
  return inner_->head(path);
}

std::unique_ptr<ObjectLister> FaultInjectingStore::paged_list(const ObjectPath& prefix,
                                                              std::optional<ObjectPath> offset) {
  return std::make_unique<PagedLister>(*this, prefix, std::move(offset));
}

// Creating the lister makes no request: nothing is counted or failed until its first next().
std::unique_ptr<ObjectLister> FaultInjectingStore::list(const ObjectPath& prefix) {
  return paged_list(prefix, std::nullopt);
}

std::unique_ptr<ObjectLister> FaultInjectingStore::list_with_offset(const ObjectPath& prefix, const ObjectPath& offset) {
  return paged_list(prefix, offset);
}

Result<void> FaultInjectingStore::delete_object(const ObjectPath& path) {
  auto verdict = enter(StoreOp::Delete, path);
  if (verdict.before) return std::unexpected(*verdict.before);
  return inner_->delete_object(path);
}

Result<void> FaultInjectingStore::copy(const ObjectPath& from, const ObjectPath& to) {
  // The hook sees the destination path, not the source.
  auto verdict = enter(StoreOp::Copy, to);
  if (verdict.before) return std::unexpected(*verdict.before);
  return inner_->copy(from, to);
}

}  // namespace korvel::store
