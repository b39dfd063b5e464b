// compare_runtime_values, Cypher equality, structural equality, value keys and distinct_rows
// against a small independent model over random values of every kind.
#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "korvel/core/runtime_value_order.h"
#include "korvel/exec/rows/distinct.h"
#include "korvel/exec/values/value_equality.h"
#include "korvel/exec/values/value_key.h"

namespace korvel::exec {
namespace {

using core::RuntimeValue;

// The model: one flat record per value, numbers kept as written, children as records.
struct Model {
  // tag comes first and b second, so {Model::Bool, v} sets both and Model{Model::Int} leaves the
  // other fields at their defaults.
  enum Tag { Null, Bool, Int, Float, Str, List, Map, Node, Rel, Date, DateTime, Bytes, Vec, Vec8, Path } tag;
  bool b = false;
  long long i = 0;  // Int, Date, DateTime; Node: id number; Rel: src id number
  long long j = 0;  // Rel: dst id number
  double f = 0;
  std::string s{};                                  // Str, Rel type, Bytes (as chars)
  std::vector<float> floats{};                      // Vec, Vec8 scale in floats[0]
  std::vector<int> codes{};                         // Vec8
  std::vector<Model> items{};                       // List, Path
  // Sorted by name with each name once, so that two models can be compared entry by entry.
  std::vector<std::pair<std::string, Model>> entries{};  // Map, Node / Rel properties; sorted
  std::vector<std::string> labels{};
};

// Writes n as the last twelve hex digits, so 1 gives an id ending in 000000000001. n must be
// non-negative and fit those digits, or the text is no longer an id; the generator passes 0 or 1.
core::NodeId id_number(long long n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012llx", n);
  return *core::NodeId::parse(text);
}

// --- generating a value and its model together --------------------------------------------------

struct Generator {
  // The seed is fixed, so each Generator starts the same sequence and a failing value comes back
  // on the next run with the same standard library.
  std::mt19937_64 rng{20261214};

  // Uniform over 0 to n - 1. n must be at least 1, since n - 1 would wrap around for 0.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }

  // Draws from small pools, so equal and nearly equal values meet often. Of the twelve slots,
  // integers, floats and strings take two each, and the last is split between the two vector
  // kinds. The model is filled from the drawn C++ value, not read back from the RuntimeValue,
  // which keeps it independent of the code under test.
  std::pair<RuntimeValue, Model> scalar() {
    // 9007199254740993 has no exact double and rounds to 9007199254740992. The two integers differ
    // from each other, yet both compare equal to the float 9007199254740992.0.
    static const long long kInts[] = {-2, -1, 0, 1, 2, std::numeric_limits<long long>::min(),
                                      std::numeric_limits<long long>::max(), 9007199254740992LL, 9007199254740993LL};
    static const double kFloats[] = {0.0, -0.0, 1.0, -1.5, 2.0, std::nan(""), INFINITY, -INFINITY,
                                     9007199254740992.0, 0.1, -9223372036854775808.0};
    static const char* kStrings[] = {"", "a", "ab", "B", "\xc3\xa9", "a;b", "z", "1"};
    switch (pick(12)) {
      case 0: return {RuntimeValue::null(), {Model::Null}};
      case 1: {
        const bool v = pick(2);
        return {RuntimeValue::boolean(v), {Model::Bool, v}};
      }
      case 2:
      case 3: {
        const long long v = kInts[pick(std::size(kInts))];
        Model m{Model::Int};
        m.i = v;
        return {RuntimeValue::integer(v), m};
      }
      case 4:
      case 5: {
        const double v = kFloats[pick(std::size(kFloats))];
        Model m{Model::Float};
        m.f = v;
        return {RuntimeValue::floating(v), m};
      }
      case 6:
      case 7: {
        const std::string v = kStrings[pick(std::size(kStrings))];
        Model m{Model::Str};
        m.s = v;
        return {RuntimeValue::string(v), m};
      }
      case 8: {
        // The cast comes before the subtraction, so 0 becomes -1 in signed arithmetic; the range
        // is -1 to 1.
        const int v = static_cast<int>(pick(3)) - 1;
        Model m{Model::Date};
        m.i = v;
        return {RuntimeValue::date(v), m};
      }
      case 9: {
        const long long v = static_cast<long long>(pick(3)) - 1;
        Model m{Model::DateTime};
        m.i = v;
        return {RuntimeValue::datetime(v), m};
      }
      case 10: {
        core::ByteString v;
        // pick(3) is drawn once, as the start of the countdown, so the result has zero to two
        // bytes, each 0 or 255.
        for (std::size_t n = pick(3); n-- > 0;) v.push_back(static_cast<std::uint8_t>(pick(2) * 255));
        Model m{Model::Bytes};
        m.s.assign(v.begin(), v.end());
        return {RuntimeValue::bytes(v), m};
      }
      default: {
        if (pick(2)) {
          std::vector<float> v;
          // The two zeros are equal as numbers but differ in their bits, which is where structural
          // equality and keys part for vectors.
          for (std::size_t n = pick(3); n-- > 0;) v.push_back(pick(2) ? 0.0f : -0.0f);
          Model m{Model::Vec};
          m.floats = v;
          return {RuntimeValue::vector(v), m};
        }
        std::vector<std::int8_t> codes;
        for (std::size_t n = pick(3); n-- > 0;) codes.push_back(static_cast<std::int8_t>(pick(3)) - 1);
        const float scale = pick(2) ? 0.5f : 1.0f;
        Model m{Model::Vec8};
        m.floats = {scale};
        m.codes.assign(codes.begin(), codes.end());
        return {RuntimeValue::vector8(codes, scale), m};
      }
    }
  }

  // Builds the map and its model in step, with at most two entries. Values are drawn one level
  // shallower, which lets the recursion with value() end.
  std::pair<core::RuntimeMap, std::vector<std::pair<std::string, Model>>> entries(int depth) {
    static const char* kKeys[] = {"a", "b", "B", "ab"};
    core::RuntimeMap map;
    std::vector<std::pair<std::string, Model>> model;
    for (std::size_t n = pick(3); n-- > 0;) {
      auto [v, m] = value(depth - 1);
      const std::string key = kKeys[pick(std::size(kKeys))];
      map.insert_or_assign(key, v);
      // Mirrors insert_or_assign: when a name is drawn twice the later value replaces the earlier
      // one, so the model too keeps a single entry.
      auto it = std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == key; });
      if (it != model.end()) {
        it->second = m;
      } else {
        model.emplace_back(key, m);
      }
    }
    // Puts the names in byte order ("B" before "a"), as the comparisons below go by position.
    std::sort(model.begin(), model.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return {std::move(map), std::move(model)};
  }

  // At depth 0 the result is a scalar, which ends the recursion; above that, two draws in three
  // are scalars too. value(3) can thus nest containers at most three deep.
  std::pair<RuntimeValue, Model> value(int depth) {
    if (depth <= 0 || pick(3) != 0) return scalar();
    switch (pick(5)) {
      case 0:
      case 1: {
        core::RuntimeList list;
        // One in four of these becomes a path. Its items are arbitrary values rather than nodes
        // and relationships.
        Model m{pick(4) == 0 ? Model::Path : Model::List};
        for (std::size_t n = pick(3); n-- > 0;) {
          auto [v, vm] = value(depth - 1);
          list.push_back(std::move(v));
          m.items.push_back(std::move(vm));
        }
        return {m.tag == Model::Path ? RuntimeValue::path(std::move(list)) : RuntimeValue::list(std::move(list)), m};
      }
      case 2: {
        auto [map, model] = entries(depth);
        Model m{Model::Map};
        m.entries = std::move(model);
        return {RuntimeValue::map(std::move(map)), m};
      }
      case 3: {
        auto [props, model] = entries(depth);
        Model m{Model::Node};
        // With just two ids, nodes with one id but different labels or properties turn up; they
        // share a key without being structurally equal.
        m.i = static_cast<long long>(pick(2));
        if (pick(2)) m.labels = {"L"};
        m.entries = std::move(model);
        return {RuntimeValue::node({id_number(m.i), m.labels, std::move(props)}), m};
      }
      default: {
        auto [props, model] = entries(depth);
        Model m{Model::Rel};
        m.s = pick(2) ? "T" : "U";
        m.i = static_cast<long long>(pick(2));
        m.j = static_cast<long long>(pick(2));
        m.entries = std::move(model);
        return {RuntimeValue::rel({m.s, id_number(m.i), id_number(m.j), std::move(props)}), m};
      }
    }
  }
};

// --- the model's relations ------------------------------------------------------------------------

// The integer as the nearest double, through correctly rounded decimal parsing.
double nearest_double(long long v) { return std::strtod(std::to_string(v).c_str(), nullptr); }

// -1, 0, 1, or 2 for incomparable.
int model_compare(const Model& a, const Model& b) {
  // Needs nothing but <, so it serves bools, integers, doubles and byte vectors alike.
  auto sign = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  auto floats = [&](double x, double y) { return (std::isnan(x) || std::isnan(y)) ? 2 : sign(x, y); };
  if (a.tag == Model::Int && b.tag == Model::Int) return sign(a.i, b.i);
  // Mixed pairs are compared as doubles, so 9007199254740993 against 9007199254740992.0 gives 0,
  // while two integers are compared exactly.
  if (a.tag == Model::Int && b.tag == Model::Float) return floats(nearest_double(a.i), b.f);
  if (a.tag == Model::Float && b.tag == Model::Int) return floats(a.f, nearest_double(b.i));
  if (a.tag == Model::Float && b.tag == Model::Float) return floats(a.f, b.f);
  if (a.tag != b.tag) return 2;
  switch (a.tag) {
    case Model::Bool: return sign(a.b, b.b);
    case Model::Str: {
      // Plain char may be signed, which would put \xc3 before "a"; as an unsigned byte it comes
      // after "z". A prefix comes first: "a" before "ab".
      const std::vector<unsigned char> x(a.s.begin(), a.s.end()), y(b.s.begin(), b.s.end());
      return sign(x, y);
    }
    case Model::Date:
    case Model::DateTime: return sign(a.i, b.i);
    // Two nulls end here as well, so null is incomparable with null, as are two lists, maps, nodes
    // or vectors.
    default: return 2;
  }
}

// Structural equality; with `nan_equal` a NaN equals a NaN, as DISTINCT takes it.
bool model_struct_eq(const Model& a, const Model& b, bool nan_equal = false);

bool entries_eq(const Model& a, const Model& b, bool nan_equal) {
  if (a.entries.size() != b.entries.size()) return false;
  for (std::size_t k = 0; k < a.entries.size(); ++k) {
    if (a.entries[k].first != b.entries[k].first || !model_struct_eq(a.entries[k].second, b.entries[k].second, nan_equal)) {
      return false;
    }
  }
  return true;
}

bool items_eq(const Model& a, const Model& b, bool nan_equal) {
  if (a.items.size() != b.items.size()) return false;
  for (std::size_t k = 0; k < a.items.size(); ++k) {
    if (!model_struct_eq(a.items[k], b.items[k], nan_equal)) return false;
  }
  return true;
}

// == takes -0.0 and 0.0 as equal. With nan_equal any two NaNs match whatever their bits; telling
// those apart is left to model_key_eq.
bool floats_eq(double a, double b, bool nan_equal) { return a == b || (nan_equal && std::isnan(a) && std::isnan(b)); }

bool float_lists_eq(const std::vector<float>& a, const std::vector<float>& b, bool nan_equal) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!floats_eq(a[k], b[k], nan_equal)) return false;
  }
  return true;
}

bool model_struct_eq(const Model& a, const Model& b, bool nan_equal) {
  // Kinds are not converted: integer 1 is not float 1.0, and a list is not a path with the same
  // items.
  if (a.tag != b.tag) return false;
  switch (a.tag) {
    case Model::Null: return true;
    case Model::Bool: return a.b == b.b;
    case Model::Int:
    case Model::Date:
    case Model::DateTime: return a.i == b.i;
    case Model::Float: return floats_eq(a.f, b.f, nan_equal);
    case Model::Str:
    case Model::Bytes: return a.s == b.s;
    case Model::List:
    case Model::Path: return items_eq(a, b, nan_equal);
    case Model::Map: return entries_eq(a, b, nan_equal);
    case Model::Node: return a.i == b.i && a.labels == b.labels && entries_eq(a, b, nan_equal);
    case Model::Rel: return a.s == b.s && a.i == b.i && a.j == b.j && entries_eq(a, b, nan_equal);
    case Model::Vec: return float_lists_eq(a.floats, b.floats, nan_equal);
    case Model::Vec8: return float_lists_eq(a.floats, b.floats, nan_equal) && a.codes == b.codes;
  }
  return false;
}

// Three-valued Cypher equality: nullopt is null. Lists and maps compare pair by pair, an unequal
// pair deciding before a null one.
std::optional<bool> model_cypher_eq3(const Model& a, const Model& b) {
  // Must come before the tag checks, since null against another kind is null and not false.
  if (a.tag == Model::Null || b.tag == Model::Null) return std::nullopt;
  const bool a_num = a.tag == Model::Int || a.tag == Model::Float;
  const bool b_num = b.tag == Model::Int || b.tag == Model::Float;
  // An incomparable result of 2 counts as unequal, so NaN = NaN is false, not null.
  if (a_num && b_num) return model_compare(a, b) == 0;
  if (a.tag != b.tag) return false;
  auto pairs = [](std::size_t n, auto each) -> std::optional<bool> {
    bool unknown = false;
    for (std::size_t k = 0; k < n; ++k) {
      const std::optional<bool> e = each(k);
      // An empty optional is not equal to false, so a null pair falls through to the next line.
      // [1, null] against [2, null] is false, while [1, null] against [1, null] is null.
      if (e == false) return false;
      if (!e) unknown = true;
    }
    if (unknown) return std::nullopt;
    return true;
  };
  switch (a.tag) {
    case Model::Node: return a.i == b.i;
    case Model::Rel: return a.s == b.s && a.i == b.i && a.j == b.j;
    // Values of these kinds are not equal even to themselves here, though structural equality and
    // keys do match them.
    case Model::Bytes:
    case Model::Vec:
    case Model::Vec8: return false;
    case Model::Path:  // element by element, as a list
    case Model::List:
      if (a.items.size() != b.items.size()) return false;
      return pairs(a.items.size(), [&](std::size_t k) { return model_cypher_eq3(a.items[k], b.items[k]); });
    case Model::Map:
      if (a.entries.size() != b.entries.size()) return false;
      // Names are settled before any value is looked at: {a: null} against {b: null} is false, not
      // null.
      for (std::size_t k = 0; k < a.entries.size(); ++k) {
        if (a.entries[k].first != b.entries[k].first) return false;
      }
      return pairs(a.entries.size(),
                   [&](std::size_t k) { return model_cypher_eq3(a.entries[k].second, b.entries[k].second); });
    default: return model_struct_eq(a, b);
  }
}

// Folds null into false, to match the plain bool of runtime_values_equal.
bool model_cypher_eq(const Model& a, const Model& b) { return model_cypher_eq3(a, b) == true; }

// What a key identifies: the structure with floats by their bits (both zeros one value, NaN equal
// to the same NaN), vector elements by their bits, nodes by id, relationships by type and ends.
bool model_key_eq(const Model& a, const Model& b) {
  if (a.tag != b.tag) return false;
  auto all_of_pairs = [](const auto& x, const auto& y, auto eq) {
    if (x.size() != y.size()) return false;
    for (std::size_t k = 0; k < x.size(); ++k) {
      if (!eq(x[k], y[k])) return false;
    }
    return true;
  };
  auto float_bits = [](float x, float y) { return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y); };
  switch (a.tag) {
    case Model::Float:
      // Comparing bits alone would split the two zeros, and == alone would make a NaN differ from
      // itself.
      return (a.f == 0 && b.f == 0) || std::bit_cast<std::uint64_t>(a.f) == std::bit_cast<std::uint64_t>(b.f);
    case Model::List:
    case Model::Path: return all_of_pairs(a.items, b.items, model_key_eq);
    case Model::Map:
      return all_of_pairs(a.entries, b.entries,
                          [](const auto& x, const auto& y) { return x.first == y.first && model_key_eq(x.second, y.second); });
    case Model::Node: return a.i == b.i;
    case Model::Rel: return a.s == b.s && a.i == b.i && a.j == b.j;
    case Model::Vec: return all_of_pairs(a.floats, b.floats, float_bits);
    case Model::Vec8: return float_bits(a.floats[0], b.floats[0]) && a.codes == b.codes;
    // The remaining kinds hold no floats, so structural equality and key equality coincide for
    // them.
    default: return model_struct_eq(a, b);
  }
}

// Brings the standard ordering onto the scale of model_compare; unordered becomes 2.
int ordering_code(std::partial_ordering o) {
  if (o == std::partial_ordering::less) return -1;
  if (o == std::partial_ordering::equivalent) return 0;
  if (o == std::partial_ordering::greater) return 1;
  return 2;
}

TEST(ValueModelDifferential, PairsOfRandomValues) {
  Generator gen;
  std::vector<std::pair<RuntimeValue, Model>> values;
  for (int n = 0; n < 400; ++n) values.push_back(gen.value(3));
  std::vector<std::string> keys;
  for (const auto& [v, m] : values) keys.push_back(value_key(v));

  for (std::size_t x = 0; x < values.size(); ++x) {
    // y starts from 0 and not from x, so each pair is checked in both orders and each value also
    // against itself, where NaN and byte strings show their special cases.
    for (std::size_t y = 0; y < values.size(); ++y) {
      const auto& [a, am] = values[x];
      const auto& [b, bm] = values[y];
      const std::string where = a.debug() + " | " + b.debug();
      ASSERT_EQ(ordering_code(core::compare_runtime_values(a, b)), model_compare(am, bm)) << where;
      ASSERT_EQ(runtime_values_equal(a, b), model_cypher_eq(am, bm)) << where;
      ASSERT_EQ(core::values_structurally_equal(a, b), model_struct_eq(am, bm)) << where;
      ASSERT_EQ(keys[x] == keys[y], model_key_eq(am, bm)) << where;
      // No key is a proper prefix of another.
      ASSERT_FALSE(keys[x].size() < keys[y].size() && keys[y].starts_with(keys[x])) << where;
    }
  }
}

TEST(ValueModelDifferential, SortingComparableValuesAgreesWithTheModel) {
  Generator gen;
  std::vector<std::pair<RuntimeValue, Model>> numbers;
  while (numbers.size() < 300) {
    auto v = gen.scalar();
    // NaN is left out because it is unordered against every number, so a sort would have no place
    // for it.
    if (v.second.tag == Model::Int || (v.second.tag == Model::Float && !std::isnan(v.second.f))) numbers.push_back(v);
  }
  std::stable_sort(numbers.begin(), numbers.end(),
                   [](const auto& a, const auto& b) { return core::compare_runtime_values(a.first, b.first) < 0; });
  for (std::size_t k = 1; k < numbers.size(); ++k) {
    // Rejects 1 for a wrong order and also 2 for an incomparable pair.
    EXPECT_LE(model_compare(numbers[k - 1].second, numbers[k].second), 0)
        << numbers[k - 1].first.debug() << " before " << numbers[k].first.debug();
  }
}

TEST(ValueModelDifferential, DistinctRowsKeepsTheModelsFirstOccurrences) {
  // Shared by all rounds, so each round goes on in the sequence instead of repeating the same
  // rows.
  Generator gen;
  for (int round = 0; round < 20; ++round) {
    std::vector<core::Row> rows;
    std::vector<Model> models;
    for (int n = 0; n < 60; ++n) {
      auto [v, m] = gen.value(2);
      rows.push_back(core::Row{{"x", std::move(v)}});
      models.push_back(std::move(m));
    }
    // First occurrences, in order, of rows that share a key and are structurally equal, a NaN
    // equal to a NaN (vector elements keep the sign of a zero in their keys, so [0.0] and [-0.0]
    // vectors stay apart).
    std::vector<std::size_t> expected;
    for (std::size_t k = 0; k < models.size(); ++k) {
      bool seen = false;
      for (std::size_t e : expected) {
        // Both conditions are needed: the key check alone would merge two nodes of one id with
        // different labels.
        seen = seen || (model_struct_eq(models[e], models[k], true) && model_key_eq(models[e], models[k]));
      }
      if (!seen) expected.push_back(k);
    }
    const auto kept = distinct_rows(rows).value();
    // Stops on a count mismatch, as the loop below indexes expected by positions in kept.
    ASSERT_EQ(kept.size(), expected.size());
    for (std::size_t k = 0; k < kept.size(); ++k) {
      // Compare by key text and debug form: NaN rows are not equal to themselves.
      EXPECT_EQ(kept[k].at("x").debug(), rows[expected[k]].at("x").debug());
    }
  }
}

}  // namespace
}  // namespace korvel::exec
