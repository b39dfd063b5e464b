#include "korvel/plan/optimize.h"

#include <string>
#include <utility>

#include "korvel/plan/pass_filter_pushdown.h"
#include "korvel/plan/pass_property_pruning.h"

namespace korvel::plan {
namespace {

// Decodes one UTF-8 sequence at `i`; returns false on an invalid one.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return false;
  cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Passes that need the statistics catalogue's cost model (hash-join introduction, decorrelation,
// hash-join side selection, the multiway-join rewrite) are not written yet: until they are, each
// leaves the plan as it is, which keeps the rounds and the fixpoint test exact.
LogicalPlan plan_hash_joins(LogicalPlan plan, const StatisticsCatalogue&) { return plan; }
LogicalPlan decorrelate_subqueries(LogicalPlan plan) { return plan; }
LogicalPlan choose_hash_join_sides(LogicalPlan plan, const StatisticsCatalogue&) { return plan; }
LogicalPlan rewrite_multiway_joins(LogicalPlan plan) { return plan; }

LogicalPlan run_round(LogicalPlan work, const StatisticsCatalogue& catalogue, OptimizerSwitches switches) {
  work = select_access_paths(std::move(work), catalogue);
  work = push_down_filters(std::move(work));
  work = normalize_plan(std::move(work));
  work = plan_hash_joins(std::move(work), catalogue);
  work = decorrelate_subqueries(std::move(work));
  work = choose_hash_join_sides(std::move(work), catalogue);
  if (switches.wcoj && switches.factorize) {
    work = rewrite_multiway_joins(std::move(work));
  }
  PropertyNeeds needs = collect_property_needs(work);
  return prune_scan_properties(std::move(work), needs);
}

}  // namespace

bool switch_is_on(const char* value) {
  if (value == nullptr) return false;
  std::string_view s(value);
  std::size_t i = 0;
  std::size_t first = std::string_view::npos;  // byte range of the trimmed text
  std::size_t end = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = 0;
    if (!next_code_point(s, i, cp)) return false;
    if (!is_white_space(cp)) {
      if (first == std::string_view::npos) first = start;
      end = i;
    }
  }
  if (first == std::string_view::npos) return false;
  std::string t(s.substr(first, end - first));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

LogicalPlan optimize_plan(LogicalPlan plan, const StatisticsCatalogue& catalogue, OptimizerSwitches switches) {
  LogicalPlan current = rewrite_count_shortcut(std::move(plan));
  for (int round = 0;;) {
    LogicalPlan work = run_round(clone_plan(current), catalogue, switches);
    if (plans_equal(work, current)) return work;
    current = std::move(work);
    if (++round == kMaxOptimizerRounds) return current;
  }
}

}  // namespace korvel::plan
