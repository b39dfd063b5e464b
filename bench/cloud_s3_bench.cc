// Commit latency and flush throughput of a writer session on the local S3-compatible server
// (moto), beside a local-directory store, with the object-store requests each commit and each
// flush makes. Plain timed main; run by hand from a release build under the emulator launcher:
//   .venv/bin/python scripts/emulators.py run s3 -- build/bench/bench/cloud_s3_bench
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "korvel/store/cloud/http_client.h"
#include "korvel/store/cloud/s3_store.h"
#include "korvel/store/local_store.h"
#include "korvel/table/flush.h"

namespace {

using namespace korvel;
using Clock = std::chrono::steady_clock;

// Counts the store calls passing through, by kind; each is one request (an S3 delete is two).
class CountingStore final : public store::ObjectStore {
 public:
  explicit CountingStore(std::shared_ptr<store::ObjectStore> inner) : inner_(std::move(inner)) {}

  // Hands back the counts so far and empties the map under one lock, so each call lands in exactly
  // one interval between two takes. The benchmarks take once to discard the requests of their
  // preparation and again to read those of the measured part.
  std::map<std::string, std::uint64_t> take() {
    std::lock_guard lock(mu_);
    return std::exchange(counts_, {});
  }
  // The lock is needed because the sessions are opened with a thread pool, so store calls may
  // arrive from several threads at once.
  void count(const std::string& kind) {
    std::lock_guard lock(mu_);
    ++counts_[kind];
  }

  store::Result<store::PutResult> put(const store::ObjectPath& p, base::Bytes d, const store::PutMode& m) override {
    // Only the Create mode is told apart, as "put-create"; every other mode is counted as "put".
    count(std::holds_alternative<store::Create>(m) ? "put-create" : "put");
    return inner_->put(p, std::move(d), m);
  }
  using store::ObjectStore::put;
  // Defined after CountingUpload, because it constructs one and so needs that class complete.
  store::Result<std::unique_ptr<store::MultipartUpload>> put_multipart(const store::ObjectPath& p) override;
  store::Result<store::GetResult> get(const store::ObjectPath& p, const store::GetOptions& o) override {
    count("get");
    return inner_->get(p, o);
  }
  using store::ObjectStore::get;
  store::Result<store::ObjectMeta> head(const store::ObjectPath& p) override {
    count("head");
    return inner_->head(p);
  }
  std::unique_ptr<store::ObjectLister> list(const store::ObjectPath& p) override {
    // Counted once, when the lister is made; the inner lister is returned unwrapped.
    count("list");
    return inner_->list(p);
  }
  store::Result<void> delete_object(const store::ObjectPath& p) override {
    count("delete");
    return inner_->delete_object(p);
  }
  store::Result<void> copy(const store::ObjectPath& a, const store::ObjectPath& b) override {
    count("copy");
    return inner_->copy(a, b);
  }
  std::string display() const override { return inner_->display(); }
  std::string debug() const override { return inner_->debug(); }

 private:
  std::shared_ptr<store::ObjectStore> inner_;
  std::mutex mu_;
  std::map<std::string, std::uint64_t> counts_;
};

// Carries the counting on into a multipart upload: put_multipart counts only the start, while the
// parts and the completion go through this object. Aborts are forwarded without being counted.
class CountingUpload final : public store::MultipartUpload {
 public:
  CountingUpload(CountingStore& s, std::unique_ptr<store::MultipartUpload> inner) : s_(s), inner_(std::move(inner)) {}
  store::Result<void> put_part(std::size_t i, base::Bytes d) override {
    s_.count("part");
    return inner_->put_part(i, std::move(d));
  }
  store::Result<store::PutResult> complete() override {
    s_.count("complete");
    return inner_->complete();
  }
  store::Result<void> abort() override { return inner_->abort(); }

 private:
  // A plain reference, so the store has to outlive every upload it hands out.
  CountingStore& s_;
  std::unique_ptr<store::MultipartUpload> inner_;
};

store::Result<std::unique_ptr<store::MultipartUpload>> CountingStore::put_multipart(const store::ObjectPath& p) {
  // Counted before the inner call, so a start that fails is counted as well.
  count("multipart");
  auto up = inner_->put_multipart(p);
  if (!up) return std::unexpected(up.error());
  return std::unique_ptr<store::MultipartUpload>(std::make_unique<CountingUpload>(*this, std::move(*up)));
}

// Formats each count divided by `per`, in the map's alphabetical order of kinds. The text is cut
// to five characters: 600 puts over 200 commits give 3.000000, printed as "put=3.000".
std::string counts_text(const std::map<std::string, std::uint64_t>& counts, double per) {
  std::string out;
  for (const auto& [k, v] : counts) out += " " + k + "=" + std::to_string(static_cast<double>(v) / per).substr(0, 5);
  return out;
}

// Builds an id from a scattered upper half and the plain number in the lower half, both with the
// highest byte first. The lower half alone keeps ids distinct; the upper half keeps consecutive
// numbers from being neighbours in id order. For i = 1 the first byte is 0x9E and the last is 1.
core::NodeId node_id(std::uint64_t i) {
  std::array<std::uint8_t, 16> b{};
  const std::uint64_t hi = i * 0x9E3779B97F4A7C15ULL;
  for (int k = 0; k < 8; ++k) {
    b[k] = static_cast<std::uint8_t>(hi >> (56 - 8 * k));
    b[8 + k] = static_cast<std::uint8_t>(i >> (56 - 8 * k));
  }
  return core::NodeId::from_bytes(b);
}

// Being noreturn, it lets callers use a result straight after the check that would have ended the
// process.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::exit(1);
}

// Times commit_batch alone, one sample for each commit. `commits` must be at least 1, since the
// percentiles index into the samples.
void bench_commits(const char* name, const std::shared_ptr<CountingStore>& counting, int batch, int commits) {
  // The batch size is part of the namespace name, so the runs with 1 and 1000 nodes on the same
  // store don't share a namespace.
  storage::NamespaceContext ns{store::NamespacePaths("bench", "commits-" + std::to_string(batch)), counting};
  auto session = storage::WriterSession::open(ns, std::make_shared<base::ThreadPool>(4));
  if (!session) die(session.error().display());
  // Drops the requests made by opening the session, which would otherwise be spread over the
  // commits.
  counting->take();
  core::NodeWriteRecord record;
  record.properties_.emplace("name", core::PropertyValue::str("a node of the benchmark"));
  std::vector<double> ms;
  // Runs on across commits so that every upsert has a new id: 50 commits of 1000 nodes use the
  // numbers 0 to 49,999.
  std::uint64_t next = 0;
  for (int c = 0; c < commits; ++c) {
    for (int i = 0; i < batch; ++i)
      if (!session->stage_node_upsert(node_id(next++), "Bench", record)) die("staging failed");
    // The clock starts after the whole batch is staged, so staging is left out of the latency. Its
    // store calls, if it makes any, would still show in the request counts.
    const auto t0 = Clock::now();
    if (auto r = session->commit_batch(); !r) die(r.error().display());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  double mean = 0;
  for (double v : ms) mean += v / commits;
  // The samples are sorted, so percentiles are plain indexes: with 200 commits p50 is ms[100] and
  // p99 is ms[198]; with 50 they are ms[25] and ms[49].
  std::printf("%-6s commit batch %5d x %4d: p50 %7.2f ms  p99 %7.2f ms  mean %7.2f ms  requests/commit:%s\n", name,
              batch, commits, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], mean,
              counts_text(counting->take(), commits).c_str());
}

// Fills the session's memtable by hand instead of committing all the rows, so that only the flush
// is measured. `nodes` must not be zero, because edge endpoints are drawn modulo it.
void bench_flush(const char* name, const std::shared_ptr<CountingStore>& counting, std::size_t nodes, std::size_t edges) {
  storage::NamespaceContext ns{store::NamespacePaths("bench", "flush"), counting};
  auto session = storage::WriterSession::open(ns, std::make_shared<base::ThreadPool>(8));
  if (!session) die(session.error().display());
  // One committed Person node makes the label known to the session. The lookup below is
  // dereferenced unchecked, and the records built by hand carry the label's id rather than its
  // name.
  if (!session->stage_node_upsert(node_id(0), "Person", core::NodeWriteRecord{})) die("staging failed");
  if (auto r = session->commit_batch(); !r) die(r.error().display());
  const std::uint32_t person = *session->labels().lookup("Person");
  // The memtable is taken out for direct inserts and must be put back before the flush, which
  // works on the session.
  storage::Memtable memtable = session->take_memtable();
  // Continues from the session's next LSN and rises by one per insert, so no two of the inserted
  // rows share an LSN; the edges follow on from the nodes.
  std::uint64_t lsn = session->next_lsn();
  // The fixed seed gives both stores the same rows to flush.
  std::mt19937_64 rng(7);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    core::NodeWriteRecord r;
    r.labels_ = {person};
    r.properties_["name"] = core::PropertyValue::str("node-" + std::to_string(i));
    r.properties_["age"] = core::PropertyValue::i64(static_cast<std::int64_t>(rng() % 100));
    r.schema_version_ = 1;
    memtable.insert(storage::MemKey::node(node_id(i)), lsn++, storage::WalOp::upsert(*r.to_json()));
  }
  for (std::size_t e = 0; e < edges; ++e) {
    core::EdgeWriteRecord r;
    r.properties_["weight"] = core::PropertyValue::f64(static_cast<double>(rng() % 1000) / 1000.0);
    // Endpoints are drawn independently, so a pair can repeat and a node can link to itself;
    // `edges` is the number of inserts, not of distinct pairs.
    memtable.insert(storage::MemKey::edge("KNOWS", node_id(rng() % nodes), node_id(rng() % nodes)), lsn++,
                    storage::WalOp::upsert(*r.to_json()));
  }
  session->restore_memtable(std::move(memtable));
  counting->take();
  const auto t0 = Clock::now();
  auto flushed = table::flush_memtable(*session, core::Schema{});
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!flushed) die(flushed.error().display());
  double mib = 0;
  // Sums every table the manifest lists. The "flush" namespace is used once per store, so these
  // are the tables of this one flush.
  for (const auto& d : flushed->manifest.ssts_) mib += static_cast<double>(d.size_bytes_) / (1 << 20);
  std::printf("%-6s flush %zu nodes + %zu edges: %.2f s, %.1f MiB of tables, %.1f MiB/s  requests/flush:%s\n", name,
              nodes, edges, s, mib, mib / s, counts_text(counting->take(), 1).c_str());
}

}  // namespace

int main() {
  const char* endpoint = std::getenv("KORVEL_EMULATOR_S3");
  if (endpoint == nullptr) die("run under scripts/emulators.py run s3 -- ...");
  // The process id keeps the buckets of separate runs on one server apart.
  const std::string bucket = "bench-" + std::to_string(getpid());
  store::cloud::HttpClient http({});
  if (auto r = http.send({"PUT", std::string(endpoint) + "/" + bucket, {}, {}}); !r || r->status != 200) {
    die("cannot create the bucket");
  }
  store::CloudSettings settings;
  settings.scheme = store::CloudScheme::S3;
  settings.bucket = bucket;
  settings.endpoint = endpoint;
  settings.allow_http = true;
  // Answers the two credential names with a fixed text and everything else with nothing, so this
  // lookup takes no setting from the process environment.
  auto config = store::cloud::s3_config(settings, [](std::string_view name) -> std::optional<std::string> {
    if (name == "AWS_ACCESS_KEY_ID" || name == "AWS_SECRET_ACCESS_KEY") return "bench";
    return std::nullopt;
  });
  if (!config) die(config.error());
  auto s3 = store::cloud::make_s3_store(std::move(*config));
  if (!s3) die(s3.error());

  const auto dir = std::filesystem::temp_directory_path() / ("korvel-cloud-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / ".korvel");
  auto local = store::LocalFileObjectStore::open(dir.string());
  if (!local) die(local.error().display());

  // Each store has a counter of its own, so the requests of one never show in the figures of the
  // other.
  const std::pair<const char*, std::shared_ptr<CountingStore>> stores[] = {
      {"s3", std::make_shared<CountingStore>(*s3)}, {"file", std::make_shared<CountingStore>(*local)}};
  for (const auto& [name, counting] : stores) {
    bench_commits(name, counting, 1, 200);
    bench_commits(name, counting, 1000, 50);
  }
  for (const auto& [name, counting] : stores) bench_flush(name, counting, 200'000, 500'000);
  std::filesystem::remove_all(dir);
  return 0;
}
