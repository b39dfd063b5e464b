#include "korvel/exec/consumed_rows.h"

#include <utility>

namespace korvel::exec {
namespace {

// A keeper holds lists up to this many rows in all: a longer one is freed at once, so that a big
// query gives its memory back as it goes.
constexpr std::size_t kKeptRows = 1 << 16;

thread_local ConsumedRows* t_keeper = nullptr;

}  // namespace

ScopedConsumedRows::ScopedConsumedRows(ConsumedRows& keeper) : previous_(t_keeper) {
  t_keeper = &keeper;
}

ScopedConsumedRows::~ScopedConsumedRows() { t_keeper = previous_; }

void release_consumed(std::vector<core::Row> rows) {
  ConsumedRows* keeper = t_keeper;
  if (keeper == nullptr || rows.empty() || keeper->rows + rows.size() > kKeptRows) return;
  keeper->rows += rows.size();
  keeper->lists.push_back(std::move(rows));
}

}  // namespace korvel::exec
