// Node tables must be valid Parquet to other readers: pyarrow and DuckDB read what we write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "korvel/table/node_writer.h"
#include "korvel/table/parquet_write_settings.h"
#include "node_table_fixture.h"

namespace korvel::table {
namespace {

using core::DataType;
using core::DataTypeKind;
using core::PropertyValue;
using namespace testing;

// The process id in the name keeps test processes that run at the same time out of each other's
// files.
std::filesystem::path scratch_dir() {
  const char* root = std::getenv("KORVEL_TEST_TMP");
  std::filesystem::path base = root ? root : std::filesystem::temp_directory_path();
  auto dir = base / fmt::format("node-table-interop-{}", ::getpid());
  std::filesystem::create_directories(dir);
  return dir;
}

// What the checking script is told about one table. An empty types list is still written, as an
// empty object, while first_overflow is left out of the JSON when unset.
struct Expectation {
  std::string path;
  std::uint64_t rows = 0;
  std::uint64_t lsn_sum = 0;
  std::uint64_t tombstones = 0;
  std::vector<std::string> columns;
  std::vector<std::pair<std::string, std::string>> types;
  std::optional<std::string> first_overflow;
};

// Escapes only quotes and backslashes, so the text passed in must not hold control characters.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Builds the JSON by hand. The key names are shared with the Python script, so a change here needs
// the same change there.
std::string to_json(const std::vector<Expectation>& tables) {
  std::string out = "{\"tables\":[";
  for (std::size_t i = 0; i < tables.size(); ++i) {
    const auto& t = tables[i];
    // Doubled braces are literal ones in fmt. The first argument is the separator: empty before
    // the first table, a comma before later ones.
    out += fmt::format("{}{{\"path\":{},\"rows\":{},\"lsn_sum\":{},\"tombstones\":{},\"columns\":[", i ? "," : "",
                       json_string(t.path), t.rows, t.lsn_sum, t.tombstones);
    for (std::size_t c = 0; c < t.columns.size(); ++c) out += (c ? "," : "") + json_string(t.columns[c]);
    out += "],\"types\":{";
    for (std::size_t c = 0; c < t.types.size(); ++c)
      out += (c ? "," : "") + json_string(t.types[c].first) + ":" + json_string(t.types[c].second);
    out += "}";
    if (t.first_overflow) out += ",\"first_overflow\":" + json_string(*t.first_overflow);
    out += "}";
  }
  return out + "]}";
}

// Takes the expected numbers from the input rows and the label, not from the writer's own result,
// so that a miscount in the writer can't confirm itself.
Expectation write_table(const std::filesystem::path& dir, std::string name, const core::LabelDef& label,
                        const std::vector<MemtableNodeRow>& rows) {
  auto written = write_node_sst(label, rows);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
  Expectation e;
  e.path = (dir / name).string();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the script opens it.
  std::ofstream(e.path, std::ios::binary)
      .write(reinterpret_cast<const char*>(written->bytes_.data()), static_cast<std::streamsize>(written->bytes_.size()));
  e.rows = rows.size();
  for (const auto& r : rows) {
    // Tombstones count towards rows and lsn_sum as well as having their own total.
    e.lsn_sum += r.lsn_;
    e.tombstones += r.upsert_ ? 0 : 1;
  }
  // Property columns sit between the engine columns, in the order the label declares them.
  e.columns = {"node_id", "tombstone", "lsn", "__labels"};
  for (const auto& p : label.properties_) e.columns.push_back("prop_" + p.name_);
  e.columns.insert(e.columns.end(), {"__overflow_json", "__schema_version"});
  return e;
}

TEST(NodeTableInterop, PyarrowAndDuckdbReadOurTables) {
#ifndef KORVEL_PYTHON_EXE
  GTEST_SKIP() << "no Python interpreter configured";
#else
  // A missing interpreter skips the test instead of failing it, so a pass elsewhere doesn't show
  // that the files were read.
  if (!std::filesystem::exists(KORVEL_PYTHON_EXE)) GTEST_SKIP() << "no Python interpreter at " << KORVEL_PYTHON_EXE;
  const std::filesystem::path script = std::filesystem::path(KORVEL_SOURCE_DIR) / "tests/tools/check_parquet.py";
  const auto dir = scratch_dir();
  std::vector<Expectation> tables;

  // As a flush writes it: engine columns only, every property in the overflow object.
  std::vector<MemtableNodeRow> flush_rows;
  // Rows 9, 19 and so on are tombstones, 100 of the 1000. Their lsns start at 5009, well apart
  // from the live rows, whose lsn is i + 1.
  for (std::uint64_t i = 0; i < 1000; ++i)
    flush_rows.push_back(i % 10 == 9 ? tombstone_row(i, 5000 + i)
                                     : live_row(i, {{"name", PropertyValue::str("n" + std::to_string(i))},
                                                    {"rank", PropertyValue::i64(static_cast<std::int64_t>(i))}},
                                                {1, 0}));
  tables.push_back(write_table(dir, "flush.parquet", core::LabelDef{"", {}}, flush_rows));
  // Row 0 is live, so the first overflow object holds its two properties: name "n0" and rank 0.
  tables.back().first_overflow = R"({"name":"n0","rank":0})";

  // Every declared type in its own column.
  const std::vector<core::PropertyDefRepr> props = {
      prop("b", t(DataTypeKind::Bool)),         prop("i32", t(DataTypeKind::Int32)),
      prop("i64", t(DataTypeKind::Int64)),      prop("f32", t(DataTypeKind::Float32)),
      prop("f64", t(DataTypeKind::Float64)),    prop("s", t(DataTypeKind::Utf8)),
      prop("ls", t(DataTypeKind::LargeUtf8)),   prop("bin", t(DataTypeKind::Binary)),
      prop("d", t(DataTypeKind::Date32)),       prop("ts", t(DataTypeKind::TimestampMicrosUtc)),
      prop("fv", DataType::float_vector(2)),    prop("qv", DataType::int8_vector(3)),
      prop("j", t(DataTypeKind::Json))};
  std::vector<MemtableNodeRow> typed_rows;
  for (std::int64_t k = 0; k < 50; ++k)
    typed_rows.push_back(live_row(k, {{"b", PropertyValue::boolean(k % 2 == 0)}, {"i32", PropertyValue::i64(k)},
                                      {"i64", PropertyValue::i64(-k)}, {"f32", PropertyValue::f64(0.5)},
                                      {"f64", PropertyValue::f64(1.5)}, {"s", PropertyValue::str("s")},
                                      {"ls", PropertyValue::str("l")}, {"bin", PropertyValue::bytes({1, 2})},
                                      {"d", PropertyValue::date(19000)}, {"ts", PropertyValue::datetime(k)},
                                      {"fv", PropertyValue::vec({1, 2})}, {"qv", PropertyValue::vec({1, 0, -1})},
                                      {"j", PropertyValue::map({})}}));
  // Id 60 comes after the live ids 0 to 49, so the rows stay in key order.
  typed_rows.push_back(tombstone_row(60, 9));
  tables.push_back(write_table(dir, "typed.parquet", core::LabelDef{"T", props}, typed_rows));
  // Lists only the columns whose type is worth pinning down; the others are checked by name
  // through columns.
  tables.back().types = {{"prop_ts", "timestamp[us, tz=UTC]"}, {"prop_fv", "fixed_size_list<item: float not null>[2]"},
                         {"prop_qv", "fixed_size_binary[7]"}, {"prop_ls", "large_string"}, {"__labels", "list<item: uint32>"},
                         {"lsn", "uint64"}};

  // Several row groups.
  {
    // At 300 rows each, 1000 rows need at least four groups: three full ones and one of 100. The
    // block ends the override once the table is written.
    ScopedEnv env(kRowGroupRowsEnv.data(), "300");
    std::vector<MemtableNodeRow> many;
    for (std::uint64_t i = 0; i < 1000; ++i) many.push_back(live_row(i, {}));
    tables.push_back(write_table(dir, "groups.parquet", core::LabelDef{"", {}}, many));
  }

  const auto spec = dir / "expect.json";
  // This temporary stream also closes at once, so the script finds the complete file.
  std::ofstream(spec) << to_json(tables);
  // The quotes keep a path with spaces together as one shell argument.
  const std::string command = fmt::format("\"{}\" \"{}\" \"{}\"", KORVEL_PYTHON_EXE, script.string(), spec.string());
  // The script reports through its exit status, where zero means success. EXPECT_EQ lets the test
  // go on after a failure, so the directory is still removed.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::filesystem::remove_all(dir);
#endif
}

}  // namespace
}  // namespace korvel::table
