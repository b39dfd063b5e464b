/*
 * Pins how a RuntimeValue names its type, prints itself, compares for structural equality, is
 * built from a stored PropertyValue and behaves after copies and moves. The larger tests loop over
 * tables of inputs and expected results, and the node and relationship rows share two fixed ids
 * and two small builders. Printing is tested first on whole values, then on the float and string
 * formatters by themselves, where the thresholds and escapes are covered in detail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "korvel/core/debug_text.h"
#include "korvel/core/runtime_value.h"

namespace korvel::core {
namespace {

using RV = RuntimeValue;

// The text must be a valid id, because the parse result is dereferenced at once. The two constants
// below call this during their own initialisation, outside any test.
NodeId id_of(std::string_view text) { return *NodeId::parse(text); }

// This id is zero except for its last digit, while kB runs through all sixteen hex digits twice,
// so a swapped byte or a lost leading zero would show in the printed text.
const NodeId kA = id_of("00000000-0000-0000-0000-00000000000a");
const NodeId kB = id_of("01234567-89ab-cdef-0123-456789abcdef");

// Labels and properties are taken by value and moved on, so the braced lists in the tables can be
// passed directly.
RV node(NodeId id, std::vector<std::string> labels, RuntimeMap properties) {
  return RV::node(NodeValue{id, std::move(labels), std::move(properties)});
}

RV rel(std::string type, NodeId src, NodeId dst, RuntimeMap properties) {
  return RV::rel(RelValue{std::move(type), src, dst, std::move(properties)});
}

TEST(RuntimeValue, TypeNames) {
  // Both vector representations answer VECTOR, so the type name alone cannot tell Vector from
  // Vector8; kind() does that.
  const std::pair<RV, const char*> cases[] = {
      {RV::null(), "NULL"},
      {RV::boolean(false), "BOOLEAN"},
      {RV::integer(1), "INTEGER"},
      {RV::floating(1.0), "FLOAT"},
      {RV::string(""), "STRING"},
      {RV::list({}), "LIST"},
      {RV::map({}), "MAP"},
      {node(kA, {}, {}), "NODE"},
      {rel("T", kA, kB, {}), "RELATIONSHIP"},
      {RV::date(0), "DATE"},
      {RV::datetime(0), "DATETIME"},
      {RV::bytes({}), "BYTES"},
      {RV::vector({}), "VECTOR"},
      {RV::vector8({}, 1.0f), "VECTOR"},
      {RV::path({}), "PATH"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(value.type_name(), name) << value.debug();
}

TEST(RuntimeValueDebug, EveryVariant) {
  // Map keys print in sorted order: the row that binds b before a prints a first. Labels appear in
  // braces and list items in brackets. Vector components are formatted as single floats, so 0.1f
  // prints 0.1, and a Vector8 shows its stored codes and scale rather than their products.
  const std::pair<RV, const char*> cases[] = {
      {RV::null(), "Null"},
      {RV::boolean(true), "Bool(true)"},
      {RV::boolean(false), "Bool(false)"},
      {RV::integer(-5), "Integer(-5)"},
      {RV::integer(std::numeric_limits<std::int64_t>::min()), "Integer(-9223372036854775808)"},
      {RV::floating(1.0), "Float(1.0)"},
      {RV::floating(0.25), "Float(0.25)"},
      {RV::floating(1e16), "Float(1e16)"},
      {RV::floating(1e20), "Float(1e20)"},
      {RV::floating(0.0001), "Float(0.0001)"},
      {RV::floating(0.00001), "Float(1e-5)"},
      {RV::floating(std::nan("")), "Float(NaN)"},
      {RV::floating(-std::numeric_limits<double>::infinity()), "Float(-inf)"},
      {RV::string("a\"b"), R"(String("a\"b"))"},
      {RV::string(""), R"(String(""))"},
      {RV::list({}), "List([])"},
      {RV::list({RV::integer(1), RV::floating(1.0)}), "List([Integer(1), Float(1.0)])"},
      {RV::list({RV::list({RV::null()}), RV::map({})}), "List([List([Null]), Map({})])"},
      {RV::map({}), "Map({})"},
      {RV::map({{"b", RV::integer(1)}, {"a", RV::integer(2)}}), R"(Map({"a": Integer(2), "b": Integer(1)}))"},
      {node(kA, {}, {}),
       "Node(NodeValue { id: NodeId(00000000-0000-0000-0000-00000000000a), labels: {}, properties: {} })"},
      {node(kB, {"a", "b"}, {{"k", RV::integer(1)}, {"n\"x", RV::null()}}),
       R"(Node(NodeValue { id: NodeId(01234567-89ab-cdef-0123-456789abcdef), labels: {"a", "b"}, )"
       R"(properties: {"k": Integer(1), "n\"x": Null} }))"},
      {rel("T", kA, kB, {}),
       R"(Rel(RelValue { edge_type: "T", src: NodeId(00000000-0000-0000-0000-00000000000a), )"
       R"(dst: NodeId(01234567-89ab-cdef-0123-456789abcdef), properties: {} }))"},
      {rel("LIKES", kB, kB, {{"w", RV::floating(0.5)}}),
       R"(Rel(RelValue { edge_type: "LIKES", src: NodeId(01234567-89ab-cdef-0123-456789abcdef), )"
       R"(dst: NodeId(01234567-89ab-cdef-0123-456789abcdef), properties: {"w": Float(0.5)} }))"},
      {RV::date(0), "Date(0)"},
      {RV::date(-1), "Date(-1)"},
      {RV::datetime(5), "DateTime(5)"},
      {RV::bytes({0, 255}), "Bytes([0, 255])"},
      {RV::bytes({}), "Bytes([])"},
      {RV::vector({1.0f, 0.5f}), "Vector([1.0, 0.5])"},
      {RV::vector({0.1f, 1e20f}), "Vector([0.1, 1e20])"},
      {RV::vector8({1, -2}, 0.5f), "Vector8 { codes: [1, -2], scale: 0.5 }"},
      {RV::vector8({-128, 127}, 0.1f), "Vector8 { codes: [-128, 127], scale: 0.1 }"},
      {RV::vector8({}, 0.0f), "Vector8 { codes: [], scale: 0.0 }"},
      {RV::path({node(kA, {"P"}, {}), rel("T", kA, kA, {}), RV::null()}),
       R"(Path([Node(NodeValue { id: NodeId(00000000-0000-0000-0000-00000000000a), labels: {"P"}, properties: {} }), )"
       R"(Rel(RelValue { edge_type: "T", src: NodeId(00000000-0000-0000-0000-00000000000a), )"
       R"(dst: NodeId(00000000-0000-0000-0000-00000000000a), properties: {} }), Null]))"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(value.debug(), text);
    // The overload taking a string must append and keep what is already there, which the prefix
    // proves.
    std::string appended = "prefix ";
    value.debug(appended);
    EXPECT_EQ(appended, std::string("prefix ") + text);
  }
}

TEST(RuntimeValueDebug, Optional) {
  const RV v = RV::integer(3);
  // A present value is wrapped in Some(...) around its own debug text, while a null pointer prints
  // None.
  EXPECT_EQ(debug_optional(&v), "Some(Integer(3))");
  EXPECT_EQ(debug_optional(nullptr), "None");
}

TEST(DebugText, FloatDouble) {
  const double inf = std::numeric_limits<double>::infinity();
  // The digits are the shortest that read back as the same double, so 0.1 + 0.2 needs all
  // seventeen. By magnitude, plain notation runs from 1e-4 inclusive up to but not including 1e16,
  // and the nextafter rows pin the side each limit belongs to. Plain whole numbers end in .0, but
  // an exponent form such as 1e16 gets no such suffix. Zero and infinity keep their sign; NaN
  // drops it.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789012345.0, "123456789012345.0"},
      {100.0, "100.0"},
      // the upper threshold, at both sides
      {1e16, "1e16"},
      {std::nextafter(1e16, 0.0), "9999999999999998.0"},
      {-2e20, "-2e20"},
      {1.5e300, "1.5e300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      // the lower threshold, at both sides
      {1e-4, "0.0001"},
      {-1e-4, "-0.0001"},
      {std::nextafter(1e-4, 0.0), "9.999999999999999e-5"},
      {0.00012345, "0.00012345"},
      {1.5e-5, "1.5e-5"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(debug_float(value), text) << text;
}

TEST(DebugText, FloatSingleUsesItsOwnShortestDigits) {
  // A float must not be widened to double before formatting, or 0.1f would print as
  // 0.10000000149011612. Places beyond the shortest digits are filled with zeros: the float just
  // below 1e16 is exactly 9999999198822400 but prints as 9999999000000000.0, since seven nines
  // already identify it.
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},
      {1.0f / 3.0f, "0.33333334"},
      {16777216.0f, "16777216.0"},
      {1e16f, "1e16"},
      {std::nextafter(1e16f, 0.0f), "9999999000000000.0"},
      {1e-4f, "0.0001"},
      {std::nextafter(1e-4f, 0.0f), "9.999999e-5"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::infinity(), "inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(debug_float(value), text) << text;
}

TEST(DebugText, QuoteUnicode) {
  const std::pair<std::string, const char*> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\u0085", R"("\u{85}")"},              // C1 control
      {"e\u0301", R"("e\u{301}")"},           // combining acute accent
      {"\u20dd", R"("\u{20dd}")"},            // enclosing circle
      {"a\u200bb\ufeff", R"("a\u{200b}b\u{feff}")"},  // zero-width space, byte order mark
      {"\u00ad\u2028", R"("\u{ad}\u{2028}")"},        // soft hyphen, line separator
      {"\u00a0", R"("\u{a0}")"},              // no-break space looks like a blank
      {"\ue000", R"("\u{e000}")"},            // private use
      {"\u0378", R"("\u{378}")"},             // unassigned
      {"caf\u00e9 \u65e5\u672c \u0416 \U0001F600", "\"caf\u00e9 \u65e5\u672c \u0416 \U0001F600\""},
      // bytes that are not UTF-8: a stray continuation, a truncated sequence, an overlong
      // encoding and an encoded surrogate
      {"a\x80z", R"("a\x80z")"},
      {"\xc3", R"("\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  // The expected form is streamed on a mismatch because the raw text may hold characters that
  // cannot be seen.
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quote_unicode(text), quoted) << quoted;
  // Keys, labels and edge types go through the same quoting.
  EXPECT_EQ(node(kA, {"L\u0301"}, {{"k\n", RV::string("\u00e9")}}).debug(),
            R"(Node(NodeValue { id: NodeId(00000000-0000-0000-0000-00000000000a), labels: {"L\u{301}"}, )"
            "properties: {\"k\\n\": String(\"\u00e9\")} })");
  // The first 32 characters reach exactly to the closing quote of the edge type, in which the tab
  // takes two characters once escaped.
  EXPECT_EQ(rel("A\tB", kA, kA, {}).debug().substr(0, 32), R"(Rel(RelValue { edge_type: "A\tB")");
}

TEST(RuntimeValue, StructuralEquality) {
  const double nan = std::nan("");
  struct Case {
    RV a;
    RV b;
    bool equal;
  };
  // Kinds must match before contents count: integer 1 differs from float 1.0 here, although
  // compare_runtime_values orders them as equal. Floats follow the usual IEEE rules at every
  // depth, so a list holding NaN differs from its twin and -0.0 equals 0.0. Vector8 compares codes
  // and scale as stored: {1, 2} at 0.5 and {2, 4} at 0.25 both multiply out to 0.5 and 1.0, yet
  // they are unequal.
  const Case cases[] = {
      {RV::null(), RV::null(), true},
      {RV::integer(1), RV::floating(1.0), false},
      {RV::integer(1), RV::integer(1), true},
      {RV::floating(nan), RV::floating(nan), false},
      {RV::floating(0.0), RV::floating(-0.0), true},
      {RV::boolean(true), RV::integer(1), false},
      {RV::date(3), RV::datetime(3), false},
      {RV::date(3), RV::date(3), true},
      {RV::string("a"), RV::bytes({'a'}), false},
      {RV::bytes({1, 2}), RV::bytes({1, 2}), true},
      {RV::bytes({1, 2}), RV::bytes({1, 2, 0}), false},
      {RV::list({RV::integer(1)}), RV::list({RV::floating(1.0)}), false},
      {RV::list({RV::integer(1)}), RV::path({RV::integer(1)}), false},
      {RV::list({RV::floating(nan)}), RV::list({RV::floating(nan)}), false},
      {RV::map({{"a", RV::null()}}), RV::map({{"a", RV::null()}}), true},
      {RV::map({{"a", RV::null()}}), RV::map({{"b", RV::null()}}), false},
      {RV::map({{"a", RV::null()}}), RV::map({{"a", RV::null()}, {"b", RV::null()}}), false},
      {node(kA, {"L"}, {{"k", RV::integer(1)}}), node(kA, {"L"}, {{"k", RV::integer(1)}}), true},
      {node(kA, {"L"}, {{"k", RV::integer(1)}}), node(kA, {"L"}, {{"k", RV::integer(2)}}), false},
      {node(kA, {"L"}, {}), node(kA, {"M"}, {}), false},
      {node(kA, {}, {}), node(kB, {}, {}), false},
      {rel("T", kA, kB, {}), rel("T", kA, kB, {}), true},
      {rel("T", kA, kB, {}), rel("T", kB, kA, {}), false},
      {rel("T", kA, kB, {}), rel("U", kA, kB, {}), false},
      {RV::vector({1.0f, 0.0f}), RV::vector({1.0f, -0.0f}), true},
      {RV::vector({1.0f}), RV::vector({1.0f, 0.0f}), false},
      {RV::vector({1.0f}), RV::vector8({1}, 1.0f), false},
      {RV::vector8({1, 2}, 0.5f), RV::vector8({1, 2}, 0.5f), true},
      {RV::vector8({1, 2}, 0.5f), RV::vector8({2, 4}, 0.25f), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_structurally_equal(c.a, c.b), c.equal) << c.a.debug() << " vs " << c.b.debug();
    // Equality has to be symmetric, so each row is asked again with its sides swapped.
    EXPECT_EQ(values_structurally_equal(c.b, c.a), c.equal) << c.b.debug() << " vs " << c.a.debug();
  }
  // The same distinction between integer and float holds for the values bound in a row.
  EXPECT_TRUE(maps_equal(Row{{"x", RV::integer(1)}}, Row{{"x", RV::integer(1)}}));
  EXPECT_FALSE(maps_equal(Row{{"x", RV::integer(1)}}, Row{{"x", RV::floating(1.0)}}));
}

TEST(RuntimeValue, FromPropertyValue) {
  const auto q = property_value_to_runtime(PropertyValue::vec_i8({-128, 0, 127}, 0.125f));
  // This is an ASSERT because the next line dereferences the result of get_if, which needs the
  // kind to be right.
  ASSERT_EQ(q.kind(), RuntimeKind::Vector8);
  // The codes and scale arrive unchanged, including both ends of the 8-bit range; nothing is
  // expanded into floats.
  EXPECT_EQ(*q.get_if<Int8Vector>(), (Int8Vector{{-128, 0, 127}, 0.125f}));

  PropertyMap first{{"n", PropertyValue::i64(1)}, {"tags", PropertyValue::list({PropertyValue::str("x")})}};
  PropertyMap second{{"v", PropertyValue::vec({0.5f})}, {"d", PropertyValue::date(-1)}};
  // A list of maps, one of which holds another list, shows that the conversion recurses through
  // both container kinds.
  const auto list =
      property_value_to_runtime(PropertyValue::list({PropertyValue::map(first), PropertyValue::map(second)}));
  // The second map is written with d before v, the reverse of its source, since the order of
  // binding has no part in equality.
  const RV expected = RV::list({
      RV::map({{"n", RV::integer(1)}, {"tags", RV::list({RV::string("x")})}}),
      RV::map({{"d", RV::date(-1)}, {"v", RV::vector({0.5f})}}),
  });
  EXPECT_EQ(list, expected) << list.debug();

  const std::pair<PropertyValue, RV> scalars[] = {
      {PropertyValue::null(), RV::null()},
      {PropertyValue::boolean(true), RV::boolean(true)},
      {PropertyValue::f64(2.5), RV::floating(2.5)},
      {PropertyValue::bytes({7}), RV::bytes({7})},
      {PropertyValue::datetime(-5), RV::datetime(-5)},
  };
  for (const auto& [stored, runtime] : scalars) EXPECT_EQ(property_value_to_runtime(stored), runtime);
}

TEST(RuntimeValue, CopiesAreDeep) {
  const RV original = node(kA, {"L"}, {{"k", RV::list({RV::integer(1)})}});
  RV copy = original;
  // This reference leads into the node held by the copy. One write replaces a key and the other
  // adds one, and neither may show in the original, whose text below must still contain the nested
  // list.
  auto& props = std::get<base::CowBox<NodeValue>>(copy.value())->properties_;
  props["k"] = RV::string("changed");
  props["new"] = RV::null();
  EXPECT_EQ(original.debug(),
            R"(Node(NodeValue { id: NodeId(00000000-0000-0000-0000-00000000000a), labels: {"L"}, )"
            R"(properties: {"k": List([Integer(1)])} }))");
  EXPECT_NE(original, copy);
  EXPECT_NE(original.node_if(), copy.node_if());
}

TEST(RuntimeValue, MovedFromValuesCanBeCopiedAndDestroyed) {
  // The loop variable is a value and not a reference because elements of an initializer list are
  // const and could not be moved from.
  for (RV source : {node(kA, {"L"}, {}), rel("T", kA, kB, {}), RV::list({RV::string("s")})}) {
    const RV taken = std::move(source);
    {
      const RV copy = source;  // NOLINT: exercising the moved-from state on purpose
      RV assigned = RV::integer(1);
      // This takes the assignment path, where the line above took the copy constructor. Both
      // objects are destroyed at the end of the block, while source is still in its moved-from
      // state.
      assigned = source;
    }
    source = taken;  // a moved-from value can be assigned again
    EXPECT_EQ(source, taken);
  }
}

}  // namespace
}  // namespace korvel::core
