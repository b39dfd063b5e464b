// The user reference lists every function, aggregate and procedure the engine registers, so a
// new one cannot ship undocumented.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "korvel/base/ascii_text.h"
#include "korvel/exec/functions/scalar_functions.h"
#include "korvel/plan/aggregate_names.h"
#include "korvel/procedures/procedure_call.h"

namespace korvel::procedures {
namespace {

std::string reference_page() {
  std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/docs/reference.md");
  EXPECT_TRUE(in.good()) << "docs/reference.md is missing";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A call of `name` written as code: "`name(" somewhere on the page.
bool documents_call(const std::string& page, std::string_view name) {
  return page.find("`" + std::string(name) + "(") != std::string::npos;
}

TEST(ReferencePage, ListsEveryRegisteredFunctionAndProcedure) {
  const std::string page = reference_page();
  // Function names are matched without case, as the engine calls them (toUpper is toupper).
  const std::string lowered = base::ascii_lower(page);
  const auto functions = exec::scalar_function_names();
  ASSERT_GT(functions.size(), 40u);
  for (auto name : functions) EXPECT_TRUE(documents_call(lowered, name)) << "function " << name;
  const auto aggregates = plan::aggregate_function_names();
  ASSERT_FALSE(aggregates.empty());
  for (auto name : aggregates) EXPECT_TRUE(documents_call(lowered, name)) << "aggregate " << name;
  // Procedure names are matched exactly, as CALL resolves them.
  const auto procedures = procedure_names();
  ASSERT_GT(procedures.size(), 10u);
  for (const auto& name : procedures) EXPECT_TRUE(documents_call(page, name)) << "procedure " << name;
}

TEST(ReferencePage, RegistriesHoldWhatCallsResolve) {
  const auto procedures = procedure_names();
  for (const char* name : {"algo.pagerank", "algo.fastRP", "algo.fast_rp", "search.hybrid",
                           "db.index.vector.queryNodes"})
    EXPECT_NE(std::find(procedures.begin(), procedures.end(), name), procedures.end()) << name;
  const auto functions = exec::scalar_function_names();
  EXPECT_TRUE(std::is_sorted(functions.begin(), functions.end()));
  EXPECT_EQ(std::count_if(functions.begin(), functions.end(), [](auto n) { return n.starts_with("__"); }), 0);
  EXPECT_NE(std::find(functions.begin(), functions.end(), "tolower"), functions.end());
  const auto aggregates = plan::aggregate_function_names();
  EXPECT_NE(std::find(aggregates.begin(), aggregates.end(), "collect"), aggregates.end());
}

}  // namespace
}  // namespace korvel::procedures
