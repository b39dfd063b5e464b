// A writer process is killed at random moments while it commits; every reopen must find each
// acknowledged batch whole, no batch in part, and LSNs that only ever rise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "korvel/store/local_store.h"
#include "session_fixture.h"

namespace korvel::storage {
namespace {

constexpr int kRounds = 50;
constexpr int kNodesPerBatch = 3;
// Round r starts at batch (r + 1) * 1,000,000, so rounds do not share numbers as long as one
// commits fewer than a million batches. Later rounds get higher numbers, which the check for
// rising LSNs relies on.
constexpr std::uint64_t kBatchesPerRound = 1'000'000;

// Node i of batch b: the batch number in the first 8 bytes, i in the ninth.
core::NodeId node_of(std::uint64_t batch, int i) {
  // The batch is stored with its highest byte first, so comparing ids byte by byte sorts them by
  // batch and then by i. The test counts on that order when it takes a batch's front and back LSN
  // as the lowest and highest.
  std::array<std::uint8_t, 16> b{};
  for (int k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(batch >> (56 - 8 * k));
  b[8] = static_cast<std::uint8_t>(i);
  return core::NodeId::from_bytes(b);
}
std::uint64_t batch_of(const core::NodeId& id) {
  std::uint64_t batch = 0;
  for (int k = 0; k < 8; ++k) batch = (batch << 8) | id.bytes()[k];
  return batch;
}

NamespaceContext local_namespace(const std::string& root) {
  auto s = store::LocalFileObjectStore::open(root);
  EXPECT_TRUE(s.has_value());
  return NamespaceContext{store::NamespacePaths("", "crash"), *s};
}

// The child: commits numbered batches until it is killed, reporting each acknowledged one.
[[noreturn]] void write_until_killed(const std::string& root, std::uint64_t first_batch, int ack_fd) {
  // The forked child leaves with _exit, which skips the exit handlers and stream buffers copied
  // from the parent. Each failing step has its own code, which the parent prints.
  auto session = WriterSession::open(local_namespace(root));
  if (!session) _exit(2);
  for (std::uint64_t batch = first_batch;; ++batch) {
    for (int i = 0; i < kNodesPerBatch; ++i)
      if (!session->stage_node_upsert(node_of(batch, i), "Node", {})) _exit(3);
    auto committed = session->commit_batch();
    if (!committed) _exit(4);
    // The report follows the commit, so a batch in the pipe was acknowledged. A kill between the
    // two leaves a committed batch unreported, which the test accepts.
    if (write(ack_fd, &batch, sizeof batch) != sizeof batch) _exit(5);
  }
}

TEST(CrashRecovery, KilledWritersLoseNothingAcknowledged) {
  const char* tmp = std::getenv("KORVEL_TEST_TMP");
  std::filesystem::path base = tmp ? tmp : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(base);
  std::string root = (base / "crash-XXXXXX").string();
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  std::filesystem::create_directories(std::filesystem::path(root) / ".korvel");
  testing::ScopedEnv snapshots(kSnapshotEveryVariable, "7");

  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int> delay_ms(10, 200);
  std::set<std::uint64_t> acknowledged;
  std::uint64_t previous_next_lsn = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      write_until_killed(root, (round + 1) * kBatchesPerRound, fds[1]);
    }
    // The parent must close its write end. Otherwise the read loop below would not see the end of
    // the pipe after the child's death and would block.
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself with exit code " << WEXITSTATUS(status);
    std::uint64_t batch;
    while (read(fds[0], &batch, sizeof batch) == sizeof batch) acknowledged.insert(batch);
    close(fds[0]);

    auto reopened = WriterSession::open(local_namespace(root));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
    std::map<std::uint64_t, std::vector<std::uint64_t>> lsns_by_batch;
    for (const auto& [key, entry] : reopened->memtable().map())
      if (const auto* node = key.as_node()) lsns_by_batch[batch_of(node->id)].push_back(entry.lsn);
    // The set grows over all rounds, so a batch from the first round is looked for again after
    // each later crash.
    for (std::uint64_t b : acknowledged) EXPECT_TRUE(lsns_by_batch.contains(b)) << "acknowledged batch lost: " << b;
    std::uint64_t last_lsn = 0;
    for (const auto& [b, lsns] : lsns_by_batch) {
      // With three nodes a batch might hold LSNs 10, 11 and 12, a difference of 2. This size check
      // comes first, as it stops the test before the LSNs of a torn batch are compared.
      ASSERT_EQ(lsns.size(), static_cast<std::size_t>(kNodesPerBatch)) << "batch applied in part: " << b;
      // One commit: consecutive LSNs, all above every earlier batch's.
      EXPECT_EQ(lsns.back() - lsns.front(), kNodesPerBatch - 1u) << b;
      EXPECT_GT(lsns.front(), last_lsn) << b;
      last_lsn = lsns.back();
    }
    EXPECT_GT(reopened->next_lsn(), last_lsn);
    // Equality is allowed because a writer may be killed before it commits anything.
    EXPECT_GE(reopened->next_lsn(), previous_next_lsn);
    previous_next_lsn = reopened->next_lsn();
  }
  // Without this the test would pass even if no writer had ever acknowledged a batch.
  EXPECT_FALSE(acknowledged.empty());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace korvel::storage
