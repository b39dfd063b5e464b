// Cost of the uniqueness check of a node upsert, as the Python upserts run it, over a growing
// namespace: 100,000 upserts of Person nodes with a fresh value of the unique property email,
// committed every 1,000, on a memory store. The check is timed alone (staging and commits are
// not), per window of 10,000 upserts: once the index is built, a check is a hash lookup and its
// cost must stay flat as the stored nodes grow. For scale, the same question answered by the scan
// fallback (a Null value has no index key), and the first check after a flush and reopen, which
// rebuilds the index from the node table. Plain timed main; run by hand from a release build.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "korvel/base/time.h"
#include "korvel/base/uuid.h"
#include "korvel/read/constraint_scan.h"
#include "korvel/read/store_handle.h"
#include "korvel/storage/writer_session.h"
#include "korvel/store/memory_store.h"
#include "korvel/store/namespace_paths.h"
#include "korvel/table/flush.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

constexpr int kUpserts = 100'000;
constexpr int kWindow = 10'000;
constexpr int kCommitEvery = 1'000;

core::NodeId node_id(std::uint64_t n) {
  std::array<std::uint8_t, 16> b{};
  for (int k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(n >> (56 - 8 * k));
  b[15] = 1;
  return core::NodeId::from_bytes(b);
}

template <class R>
void must(const R& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
}

// A namespace whose schema declares Person.email unique.
storage::NamespaceContext person_namespace(const read::StoreHandle& store) {
  storage::NamespaceContext ns{store::NamespacePaths("", "bench"), store.store};
  core::Manifest m = core::Manifest::bootstrap(base::Uuid::new_v7(), base::Timestamp::now());
  m.version_ = 1;
  core::PropertyDefRepr email{"email", core::DataType::of(core::DataTypeKind::Utf8), true, true, false};
  m.schema_.labels_["Person"] = core::LabelDef{"Person", {email}};
  auto body = m.to_json();
  must(body, "manifest encoding");
  const store::ObjectPath body_path = store::manifest_body_path(ns.paths, 1);
  must(store.store->put(body_path, *body), "manifest put");
  const core::ManifestPointer pointer{1, m.epoch_, body_path.text()};
  must(store.store->put(store::manifest_pointer_path(ns.paths, 1), pointer.to_json()), "pointer put");
  return ns;
}

double ns_since(Clock::time_point t0) { return std::chrono::duration<double, std::nano>(Clock::now() - t0).count(); }

// Times one check of `properties` for node n; exits if the check refuses it.
double timed_check(storage::WriterSession& s, const read::StoreHandle& store, std::uint64_t n,
                   const core::PropertyMap& properties) {
  static const std::vector<std::string> kLabels{"Person"};
  const auto t0 = Clock::now();
  auto r = read::check_upsert_constraints(s, store, node_id(n), kLabels, properties);
  const double took = ns_since(t0);
  if (!r) {
    std::fprintf(stderr, "check refused node %llu: %s\n", static_cast<unsigned long long>(n), r.error().c_str());
    std::exit(1);
  }
  return took;
}

core::PropertyMap person(std::uint64_t n) {
  return core::PropertyMap{{"email", core::PropertyValue::str("user" + std::to_string(n) + "@example.org")},
                           {"name", core::PropertyValue::str("a person of the benchmark")}};
}

void print_window(const char* what, int stored, std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  double mean = 0;
  for (double v : ns) mean += v / ns.size();
  std::printf("%-34s %9d %10.0f %10.0f %10.0f\n", what, stored, mean, ns[ns.size() / 2],
              ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]);
  ns.clear();
}

}  // namespace

int main() {
  const read::StoreHandle store = read::StoreHandle::open(std::make_shared<store::MemoryObjectStore>());
  const storage::NamespaceContext ns = person_namespace(store);
  auto opened = storage::WriterSession::open(ns);
  must(opened, "open");
  storage::WriterSession session = std::move(*opened);

  std::printf("%-34s %9s %10s %10s %10s\n", "check", "stored", "mean ns", "p50 ns", "p99 ns");
  std::vector<double> window;
  for (int n = 0; n < kUpserts; ++n) {
    const core::PropertyMap p = person(n);
    const double took = timed_check(session, store, n, p);
    if (n == 0) {
      std::printf("%-34s %9d %10.0f\n", "first check (builds the index)", 0, took);
    } else {
      window.push_back(took);
    }
    must(session.stage_node_upsert(node_id(n), "Person", core::NodeWriteRecord{p, 0, {}}), "staging");
    if ((n + 1) % kCommitEvery == 0) must(session.commit_batch(), "commit");
    if ((n + 1) % kWindow == 0) print_window("indexed check", n + 1 - kWindow, window);
  }

  // The same question without an index key: every check scans the label.
  const core::PropertyMap null_email{{"email", core::PropertyValue::null()}};
  for (int i = 0; i < 5; ++i) window.push_back(timed_check(session, store, kUpserts + 1, null_email));
  print_window("scan fallback (Null value)", kUpserts, window);

  // Flushed and reopened: the index is empty and the first check rebuilds it from the node table.
  must(table::flush_memtable(session, session.current().manifest.schema_), "flush");
  auto reopened = storage::WriterSession::open(ns);
  must(reopened, "reopen");
  session = std::move(*reopened);
  std::printf("%-34s %9d %10.0f\n", "first check after reopen (rebuild)", kUpserts,
              timed_check(session, store, kUpserts, person(kUpserts)));
  for (int n = kUpserts + 1; n <= kUpserts + kWindow; ++n) window.push_back(timed_check(session, store, n, person(n)));
  print_window("indexed check after reopen", kUpserts, window);
  return 0;
}
