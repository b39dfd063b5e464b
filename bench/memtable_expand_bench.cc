// Edge reads over unflushed data: a memtable of 1,000,000 edges of one type among 100,000 nodes
// (random partners, empty property records, a second type of 200,000 edges beside it), no edge
// tables. Reports the time of building the memtable and of out_edges and in_edges from 1,000
// random nodes. Outgoing reads seek the node's run of keys; incoming ones seek the node's run of
// the memtable's incoming index.
//
//   memtable_expand_bench [edges] [nodes] [starts]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "korvel/core/write_records.h"
#include "korvel/read/expansion.h"
#include "korvel/read/snapshot.h"
#include "korvel/storage/memtable.h"
#include "korvel/store/memory_store.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

core::NodeId node(std::uint64_t i) {
  // Spread the node numbers over the id space the way random ids would be.
  std::array<std::uint8_t, 16> b{};
  std::uint64_t h = i * 0x9E3779B97F4A7C15ull, l = (i + 1) * 0xC2B2AE3D27D4EB4Full;
  for (int k = 0; k < 8; ++k) {
    b[k] = static_cast<std::uint8_t>(h >> (56 - 8 * k));
    b[8 + k] = static_cast<std::uint8_t>(l >> (56 - 8 * k));
  }
  return core::NodeId::from_bytes(b);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t edges = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const std::uint64_t nodes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100'000;
  const std::uint64_t starts = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1'000;

  std::mt19937_64 rng(42);
  const base::Bytes payload = *core::EdgeWriteRecord{{}, 1}.to_json();
  storage::Memtable memtable;
  std::uint64_t lsn = 0;
  const auto built = Clock::now();
  for (std::uint64_t i = 0; i < edges; ++i)
    memtable.insert(storage::MemKey::edge("LINKS", node(rng() % nodes), node(rng() % nodes)), ++lsn,
                    storage::WalOp::upsert(payload));
  for (std::uint64_t i = 0; i < edges / 5; ++i)
    memtable.insert(storage::MemKey::edge("KNOWS", node(rng() % nodes), node(rng() % nodes)), ++lsn,
                    storage::WalOp::upsert(payload));
  std::printf("memtable: %zu entries, built in %.3f s\n", memtable.entry_count(), seconds_since(built));

  auto store = std::make_shared<store::MemoryObjectStore>();
  const read::StoreHandle handle = read::StoreHandle::open(store);
  storage::SnapshotState state{std::make_shared<const core::Manifest>(), memtable.view(), std::nullopt, {}};
  const read::Snapshot snap(handle, "bench", std::move(state));

  std::vector<core::NodeId> from;
  for (std::uint64_t i = 0; i < starts; ++i) from.push_back(node(rng() % nodes));

  for (const std::uint8_t direction : {read::kExpandOut, read::kExpandIn}) {
    std::uint64_t visited = 0;
    const auto t = Clock::now();
    for (const core::NodeId& s : from) {
      auto got = read::expand(snap, s, "LINKS", direction, true);
      if (!got) {
        std::fprintf(stderr, "expand: %s\n", got.error().display().c_str());
        return 1;
      }
      visited += got->size();
    }
    const double secs = seconds_since(t);
    std::printf("%s from %llu nodes: %llu edges, %.3f s, %.1f us per node\n",
                direction == read::kExpandOut ? "out_edges" : "in_edges ", static_cast<unsigned long long>(starts),
                static_cast<unsigned long long>(visited), secs, secs * 1e6 / static_cast<double>(starts));
  }
}
