// The query pipeline: one Cypher text to its result columns and rows. It parses, runs the schema
// statements on the spot, and hands every other statement to lowering, the optimizer and an
// executor; a write query's pending batch is committed at its end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/runtime_value.h"
#include "korvel/query/query_error.h"
#include "korvel/read/cache_set.h"
#include "korvel/read/store_handle.h"
#include "korvel/storage/writer_session.h"

namespace korvel::query {

// The session a query runs on. The caller holds the session lock for the whole call.
struct QueryTarget {
  storage::WriterSession& session;
  const read::StoreHandle& store;           // the store the session's reads go through
  std::shared_ptr<read::CacheSet> caches;  // the client's caches, read through by read queries
};

// KORVEL_FACTORIZE, KORVEL_QUERY_MEMORY_MIB and KORVEL_GENERAL_ONLY, read once per
// query by the caller on its own thread.
struct QuerySwitches {
  bool factorize = false;
  // The query's memory budget in bytes; absent: half of the machine's physical memory.
  std::optional<std::uint64_t> memory_budget_bytes{};
  // Every specialised road off: the query runs on the general operators only (a contributor's
  // check of the roads, read/general_only.h).
  bool general_only = false;
  static QuerySwitches from_environment();
};

struct QueryOutput {
  std::vector<std::string> columns;
  std::vector<core::Row> rows;
};

QueryResult<QueryOutput> run_cypher(const QueryTarget& target, std::string_view query, const core::RuntimeMap& params,
                                    const QuerySwitches& switches);

// The binding names of the first row in name order; none without a row. The columns of a result
// whose plan does not end in a projection.
std::vector<std::string> columns_of_first_row(const std::vector<core::Row>& rows);

}  // namespace korvel::query
