// Writes and reads back 1,000,000 nodes as a node table, then has pyarrow write and read the same
// Arrow table with the same Parquet settings, and reports both rates and their ratio.
//
// Usage: node_table_bench [rows]   (run by hand; needs KORVEL_PYTHON_EXE's pyarrow)
#include <arrow/api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvel/core/write_records.h"
#include "korvel/table/node_reader.h"
#include "korvel/table/node_scan.h"
#include "korvel/table/node_writer.h"

namespace {

using korvel::core::PropertyValue;
using Clock = std::chrono::steady_clock;

// Times writing a node table and reading it back in memory, then hands the same file to a Python
// script for comparison. make_rows prepares the input before the clock starts; main writes it,
// opens and scans the returned bytes, and prints its own rates. Only then does it save the bytes
// to a temporary file and run the script with the path and both rates as arguments. The exit code
// is 0 only if the script succeeds too.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<korvel::table::MemtableNodeRow> make_rows(std::uint64_t n) {
  std::vector<korvel::table::MemtableNodeRow> rows;
  rows.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::array<std::uint8_t, 16> id{};
    // Stores i with its highest byte first, so ids ascend bytewise with i: 258 gives id[6] = 1 and
    // id[7] = 2.
    for (int b = 0; b < 8; ++b) id[7 - b] = static_cast<std::uint8_t>(i >> (8 * b));
    id[8] = static_cast<std::uint8_t>(i * 131);
    // For i = 5 this gives age 5, name person-5, score 1.25 and label id 1.
    korvel::core::NodeWriteRecord record{
        {{"age", PropertyValue::i64(static_cast<std::int64_t>(i % 97))},
         {"name", PropertyValue::str(fmt::format("person-{}", i))},
         {"score", PropertyValue::f64(static_cast<double>(i) * 0.25)}},
        3,
        {static_cast<std::uint32_t>(i % 4)}};
    rows.push_back({korvel::core::NodeId::from_bytes(id), i + 1, *record.to_json()});
  }
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const auto rows = make_rows(n);
  const korvel::core::LabelDef label{"", {}};

  auto start = Clock::now();
  auto written = korvel::table::write_node_sst(label, rows);
  const double write_s = seconds_since(start);
  if (!written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().display().c_str());
    return 1;
  }

  start = Clock::now();
  auto opened = korvel::table::open_node_sst(label, written->bytes_);
  // A failed open is passed on as the scan's error, so the one check below handles both steps, and
  // the read time covers opening plus scanning.
  auto batches = opened ? korvel::table::scan_node_sst(*opened, {}, std::nullopt)
                        : korvel::core::StorageResult<std::vector<std::shared_ptr<arrow::RecordBatch>>>(
                              std::unexpected(opened.error()));
  const double read_s = seconds_since(start);
  if (!batches) {
    std::fprintf(stderr, "read failed: %s\n", batches.error().display().c_str());
    return 1;
  }
  std::int64_t read_rows = 0;
  for (const auto& b : *batches) read_rows += b->num_rows();

  const auto path = std::filesystem::temp_directory_path() / fmt::format("node-table-bench-{}.parquet", ::getpid());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the script opens the file.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(written->bytes_.data()), static_cast<std::streamsize>(written->bytes_.size()));

  std::printf("rows %llu, file %zu bytes, read back in %zu batches, %lld rows\n", static_cast<unsigned long long>(n),
              written->bytes_.size(), batches->size(), static_cast<long long>(read_rows));
  std::printf("korvel  write %.3f s  %12.0f rows/s   (includes decoding each node's write record)\n", write_s,
              static_cast<double>(n) / write_s);
  std::printf("korvel  read  %.3f s  %12.0f rows/s\n", read_s, static_cast<double>(n) / read_s);
  // The script writes to the same output; without the flush, buffered lines could appear after its
  // own.
  std::fflush(stdout);

  const std::string script = std::string(KORVEL_SOURCE_DIR) + "/bench/node_table_bench.py";
  // The quotes keep paths with spaces whole, since std::system hands the line to a shell.
  const std::string command = fmt::format("\"{}\" \"{}\" \"{}\" {} {}", KORVEL_PYTHON_EXE, script, path.string(),
                                          static_cast<double>(n) / write_s, static_cast<double>(n) / read_s);
  const int rc = std::system(command.c_str());
  std::filesystem::remove(path);
  return rc == 0 ? 0 : 1;
}
