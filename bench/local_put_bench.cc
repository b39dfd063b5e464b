// Puts of one size into a local-directory store, each a new object: wall time per put (write,
// sync, rename, directory sync): median, minimum and maximum. Plain timed main; run by hand from a
// build of the bench preset: local_put_bench <bytes> <puts> <directory>.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/store/local_store.h"

int main(int argc, char** argv) {
  using namespace korvel;
  using Clock = std::chrono::steady_clock;
  if (argc != 4) {
    std::fprintf(stderr, "usage: local_put_bench <bytes> <puts> <directory>\n");
    return 2;
  }
  const std::size_t size = std::strtoull(argv[1], nullptr, 10);
  const int puts = std::atoi(argv[2]);
  // The directory is emptied first and removed at the end.
  const std::filesystem::path dir(argv[3]);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto local = store::LocalFileObjectStore::open(dir.string());
  if (!local) return std::fprintf(stderr, "cannot open %s\n", dir.c_str()), 1;
  std::vector<std::uint8_t> raw(size);
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (auto& b : raw) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  const base::Bytes data = base::Bytes::from_vector(std::move(raw));
  std::vector<double> ms;
  for (int i = 0; i < puts; ++i) {
    auto path = store::ObjectPath::parse("o/" + std::to_string(i));
    const auto t = Clock::now();
    auto put = (*local)->put(*path, data, store::Create{});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (!put) {
      std::fprintf(stderr, "error: %s\n", put.error().display().c_str());
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%zu bytes x %d puts: median %.3f ms, min %.3f ms, max %.3f ms\n", size, puts, ms[ms.size() / 2],
              ms.front(), ms.back());
  std::filesystem::remove_all(dir);
  return 0;
}
