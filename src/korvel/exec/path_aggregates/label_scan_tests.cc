/*
 * Decides which nodes of a label pass a scan's tests by working on column codes, and builds rows
 * only on demand. column_scan strips the Filters from the plan, gathers the property names they
 * read and loads a column per name; passing_label_nodes then narrows one flag per node, and
 * node_row turns a position back into a row. These steps share the `properties` vector: a name's
 * position in it is its column's position, so it must stay as coded_label_columns left it. An
 * empty optional or a null pointer means the columns cannot answer, which is not an error.
 */
#include "korvel/exec/path_aggregates/label_scan_tests.h"

#include <algorithm>

#include "korvel/base/parallel_for.h"
#include "korvel/exec/expressions/evaluate.h"
#include "korvel/exec/path_aggregates/column_expressions.h"
#include "korvel/exec/query_limits.h"
#include "korvel/exec/values/regex_match.h"
#include "korvel/exec/values/value_access.h"

namespace korvel::exec {

std::vector<bool> passing_codes(const LabelColumn& column, const read::PropertyPredicate& predicate) {
  std::vector<bool> passes(column.distinct() + 1);
  for (std::uint32_t code = 0; code < column.distinct(); ++code) {
    // For integers value(code) gives a local that the pointer can refer to during the call; other
    // values are pointed at where the column holds them.
    if (column.all_integers()) {
      const core::PropertyValue value = column.value(code);
      passes[code] = read::predicate_matches(predicate, &value);
    } else {
      passes[code] = read::predicate_matches(predicate, &column.values[code]);  // no copy of a text
    }
  }
  // Nodes without the property get their verdict from the predicate too, not an assumed false.
  // With 3 distinct values `passes` has 4 entries, and readers map kAbsent to index 3.
  passes.back() = read::predicate_matches(predicate, nullptr);
  return passes;
}

namespace {

// `n.p = v`, `v = n.p`, `n.p STARTS WITH v` (ENDS WITH, CONTAINS), `n.p =~ v`, v a literal or
// parameter whose value is a text: these hold only between two texts, and any other value (a missing one is null)
// keeps no node, so the nodes that pass are those whose code holds a text that passes, found once
// per distinct value without a row to evaluate the test on. None for any other test, or a v that
// fails to evaluate or is no text (the usual evaluation then gives what it gives).
struct PassingCodes {
  // Borrowed from the LabelColumns the test was matched against, which must outlive this.
  const LabelColumn* column = nullptr;
  std::vector<bool> passes;  // by code, the last for no value
};

// Recognises the shape first, evaluates the constant side once, then fills a verdict per code. For
// `n.p STARTS WITH 'ab'` over the values 'abc', 'xab', 'abd' the verdicts are true, false, true,
// and a final false for nodes without a value.
std::optional<PassingCodes> passing_text_codes(const cypher::Expr& test, const LabelColumns& nodes,
                                               const std::vector<std::string>& properties, const std::string& alias,
                                               const Params& params) {
  // Accepts only a property read directly from the alias: in `n.p.q` the target of `q` is itself a
  // property, so it gives null and the test goes to the usual evaluation.
  auto property_of_alias = [&](const cypher::Expr& e) -> const cypher::Expr::Property* {
    const auto* p = std::get_if<cypher::Expr::Property>(&e.node);
    if (p == nullptr) return nullptr;
    const auto* v = std::get_if<cypher::Expr::Variable>(&p->target->node);
    return v != nullptr && v->identifier.name == alias ? p : nullptr;
  };
  const cypher::Expr::Property* property = nullptr;
  const cypher::Expr* other = nullptr;
  std::optional<cypher::StringOp> string_op;  // none: equality or a regular expression
  bool regex = false;
  if (const auto* re = std::get_if<cypher::Expr::Binary>(&test.node); re && re->op == cypher::BinaryOp::kRegexMatch) {
    property = property_of_alias(*re->left);
    other = &*re->right;
    regex = true;
  } else if (const auto* eq = std::get_if<cypher::Expr::Binary>(&test.node); eq && eq->op == cypher::BinaryOp::kEq) {
    property = property_of_alias(*eq->left);
    other = &*eq->right;
    // Equality may be written either way round. The other shapes take the property on the left
    // only, since `'abc' STARTS WITH n.p` asks something else.
    if (property == nullptr) {
      property = property_of_alias(*eq->right);
      other = &*eq->left;
    }
  } else if (const auto* sp = std::get_if<cypher::Expr::StringPredicate>(&test.node)) {
    property = property_of_alias(*sp->left);
    other = &*sp->right;
    string_op = sp->op;
  }
  if (property == nullptr) return std::nullopt;
  if (!other->is<cypher::Expr::Literal>() && !other->is<cypher::Expr::Parameter>()) return std::nullopt;
  // A literal or parameter refers to no variable, so an empty row is enough to evaluate it.
  auto value = evaluate(*other, core::Row{}, params);
  if (!value) return std::nullopt;
  const std::string* text = value->get_if<std::string>();
  if (text == nullptr) return std::nullopt;
  const LabelColumn& column = column_named(nodes, properties, property->key.name);
  std::vector<bool> passes(column.distinct() + 1, false);  // the last: no value
  // No integer equals or matches a text, so the all-false table is already the answer. Returning
  // before the pattern is compiled also means that a bad pattern raises nothing here.
  if (column.all_integers()) return PassingCodes{&column, std::move(passes)};
  // A pattern that does not compile is left to the usual evaluation: it fails only where a node
  // still kept holds a text.
  std::optional<CompiledRegex> pattern;
  if (regex) {
    auto compiled = CompiledRegex::compile(*text, test.span);
    if (!compiled) return std::nullopt;
    pattern = std::move(*compiled);
  }
  // Each distinct text tested once, by ranges side by side; each range matches with a pattern of
  // its own (one compiled pattern shares its matching state between threads under a lock).
  std::vector<std::uint8_t> passed(column.values.size(), 0);
  base::parallel_for(column.values.size(), 32768, [&](std::size_t begin, std::size_t end) {
    std::optional<CompiledRegex> own;
    // The range starting at 0 takes the pattern compiled above, so a run with a single range
    // compiles once. Other ranges compile the same text again and fall back on the shared pattern
    // if that fails.
    if (pattern && begin != 0) {
      auto compiled = CompiledRegex::compile(*text, test.span);
      own = compiled ? std::move(*compiled) : *pattern;
    } else if (pattern) {
      own = *pattern;
    }
    for (std::size_t code = begin; code < end; ++code) {
      const std::string* held = column.values[code].get_if<std::string>();
      // A column can mix texts with other values; those keep the 0 they started with and so never
      // pass.
      if (held == nullptr) continue;
      if (own)
        passed[code] = own->matches(*held);
      else
        passed[code] = string_op ? text_predicate(*string_op, *held, *text) : *held == *text;
    }
  });
  // Copied only after the parallel part: vector<bool> packs neighbouring flags into shared
  // storage, so threads writing it directly would race, whereas the bytes of `passed` are separate
  // objects.
  for (std::size_t code = 0; code < passed.size(); ++code) passes[code] = passed[code] != 0;
  return PassingCodes{&column, std::move(passes)};
}

}  // namespace

const plan::NodeScan* label_scan_under(const plan::LogicalPlan& input, std::vector<const cypher::Expr*>& filters) {
  const plan::LogicalPlan* at = &input;
  while (const auto* f = std::get_if<plan::Filter>(&at->node_)) {
    // The walk runs from the top down, so inserting at the front leaves the lowest first: Filter A
    // over Filter B over the scan gives B, A. `filters` may have gained entries even when the
    // result is null.
    filters.insert(filters.begin(), &f->predicate_);
    at = f->input_.get();
  }
  const auto* scan = std::get_if<plan::NodeScan>(&at->node_);
  return scan != nullptr && scan->label_ ? scan : nullptr;
}

std::optional<LabelScanTests> label_scan_tests(const plan::NodeScan& scan, const std::vector<const cypher::Expr*>& filters,
                                               std::vector<std::string>& properties) {
  LabelScanTests tests{scan_predicates(scan.predicates_), filters};
  // Names are appended unsorted and may repeat; coded_label_columns must tidy the list before a
  // position in it means anything.
  for (const read::PropertyPredicate& p : tests.pushed) properties.push_back(p.property_);
  for (const cypher::Expr* f : filters)
    if (!reads_only_properties(*f, scan.alias_, properties)) return std::nullopt;
  return tests;
}

ExecResult<std::shared_ptr<const LabelColumns>> coded_label_columns(const read::Snapshot& snapshot,
                                                                    const std::string& label,
                                                                    std::vector<std::string>& properties) {
  // The caller's own vector is sorted, so that its names line up with the columns returned. unique
  // drops only adjacent repeats, hence the sort first: b, a, b becomes a, b.
  std::ranges::sort(properties);
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> nodes, label_columns(snapshot, label, properties));
  for (std::size_t p = 0; p < properties.size(); ++p)
    if (!nodes->column(p).coded) return nullptr;
  if (nodes->node_ids) return nodes;
  // Columns kept without the label's ids: the ids are read (or found kept) on their own.
  auto with_ids = std::make_shared<LabelColumns>(*nodes);
  // The ids go into a copy because the columns obtained above are shared and const.
  KORVEL_ASSIGN_OR_RETURN(with_ids->node_ids, label_ids(snapshot, label));
  // Ids and codes are paired by position, so differing counts would attach values to the wrong
  // nodes. Columns that report no size are compared with the ids' own count and pass.
  if (with_ids->node_ids->ids.size() != nodes->size().value_or(with_ids->node_ids->ids.size()))
    return std::unexpected(ExecError::runtime("the nodes of one label differ between two reads of one snapshot"));
  return std::shared_ptr<const LabelColumns>(std::move(with_ids));
}

const LabelColumn& column_named(const LabelColumns& nodes, const std::vector<std::string>& properties,
                                const std::string& name) {
  // `name` must be among `properties`; otherwise find gives the end, an index one past the last
  // name.
  return nodes.column(static_cast<std::size_t>(std::ranges::find(properties, name) - properties.begin()));
}

core::Row node_row(const LabelColumns& nodes, const std::vector<std::string>& properties,
                   const std::vector<std::string>& names, std::size_t i, const std::string& alias) {
  core::NodeValue node;
  node.id_ = nodes.ids()[i];
  if (std::ranges::find(properties, kLabelSetKey) != properties.end()) {
    const LabelColumn& sets = column_named(nodes, properties, std::string(kLabelSetKey));
    // The code is used without a test for kAbsent, so each node must have a value in this column,
    // and that value must be a list of texts.
    const auto& texts = std::get<core::PropertyList>(sets.values[sets.code(i)].value());
    node.labels_.reserve(texts.size());
    for (const core::PropertyValue& text : texts) node.labels_.push_back(std::get<std::string>(text.value()));
  }
  for (const std::string& name : names) {
    if (name == kNodeIdKey) continue;  // the id itself, above
    const LabelColumn& column = column_named(nodes, properties, name);
    const std::uint32_t code = column.code(i);
    // A missing property is left out of the map instead of being stored as null. With `names`
    // sorted, each new key belongs at the end, where the hint points.
    if (code != LabelColumn::kAbsent)
      node.properties_.emplace_hint(node.properties_.end(), name, core::property_value_to_runtime(column.value(code)));
  }
  core::Row row;
  row.emplace(alias, core::RuntimeValue::node(std::move(node)));
  return row;
}

// The arguments are kept by reference, so the columns, names, expression, alias and parameters
// must all outlive this object.
ColumnExpression::ColumnExpression(const LabelColumns& nodes, const std::vector<std::string>& properties,
                                   const cypher::Expr& e, const std::string& alias, const Params& params)
    : nodes_(nodes), properties_(properties), e_(e), alias_(alias), params_(params) {
  // Called for the names it adds to read_. Its verdict is ignored, so the expression must have
  // passed this check before.
  reads_only_properties(e, alias, read_);
  std::ranges::sort(read_);
  for (const std::string& name : read_) columns_.push_back(&column_named(nodes, properties, name));
  // A column of a value per node (ids, names) never meets a code twice: nothing to keep by code.
  if (columns_.size() == 1 && !columns_.front()->codes.empty()) by_code_.resize(columns_.front()->distinct() + 1);
  combination_.resize(columns_.size());
}

ExecResult<const core::RuntimeValue*> ColumnExpression::at(std::size_t i) {
  auto evaluated = [&]() -> ExecResult<core::RuntimeValue> {
    auto value = evaluate(e_, node_row(nodes_, properties_, read_, i, alias_), params_);
    if (!value) return std::unexpected(ExecError(std::move(value).error()));
    return std::move(*value);
  };
  // by_code_ is empty here only for a column with a value per node, so one slot is enough and each
  // call overwrites it.
  if (columns_.size() == 1 && by_code_.empty()) {
    KORVEL_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluated());
    own_ = std::move(value);
    return &*own_;
  }
  if (columns_.size() == 1) {
    const std::uint32_t code = columns_.front()->code(i);
    // With 4 distinct values by_code_ has 5 slots, and a node without the property uses slot 4.
    std::optional<core::RuntimeValue>& slot = by_code_[code == LabelColumn::kAbsent ? by_code_.size() - 1 : code];
    // An empty slot means not evaluated yet; a result of null fills the slot like any other value.
    // An error is returned without filling it.
    if (!slot) {
      KORVEL_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluated());
      slot = std::move(value);
    }
    return &*slot;
  }
  // kAbsent goes into the key like any code, so a missing value forms its own combination. An
  // expression that reads no property has an empty key and is evaluated once for all nodes.
  for (std::size_t c = 0; c < columns_.size(); ++c) combination_[c] = columns_[c]->code(i);
  auto it = by_combination_.find(combination_);
  if (it == by_combination_.end()) {
    KORVEL_ASSIGN_OR_RETURN(core::RuntimeValue value, evaluated());
    it = by_combination_.emplace(combination_, std::move(value)).first;
  }
  // Map entries stay in place when others are inserted, so this pointer remains valid across later
  // calls.
  return &it->second;
}

ExecResult<std::vector<bool>> passing_label_nodes(const LabelColumns& nodes, const std::vector<std::string>& properties,
                                                  const LabelScanTests& tests, const std::string& alias,
                                                  const Params& params) {
  const std::size_t n = nodes.ids().size();
  // Every node starts as kept and tests only clear flags, so with no tests at all the whole label
  // passes.
  std::vector<bool> kept(n, true);
  for (const read::PropertyPredicate& p : tests.pushed) {
    const LabelColumn& column = column_named(nodes, properties, p.property_);
    const std::vector<bool> passes = passing_codes(column, p);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t code = column.code(i);
      if (kept[i]) kept[i] = passes[code == LabelColumn::kAbsent ? passes.size() - 1 : code];
    }
  }
  for (const cypher::Expr* filter : tests.filters) {
    // A text test is settled by code without evaluating rows. It can raise no error at this point,
    // so it does no harm that values held only by dropped nodes were tested too.
    if (auto codes = passing_text_codes(*filter, nodes, properties, alias, params)) {
      const std::vector<bool>& passes = codes->passes;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t code = codes->column->code(i);
        if (kept[i]) kept[i] = passes[code == LabelColumn::kAbsent ? passes.size() - 1 : code];
      }
      continue;
    }
    ColumnExpression test(nodes, properties, *filter, alias, params);
    for (std::size_t i = 0; i < n; ++i) {
      // Skipping dropped nodes is needed for more than speed: an error on a node that an earlier
      // test removed must not surface.
      if (!kept[i]) continue;
      KORVEL_TRY(check_deadline_every(i));
      KORVEL_ASSIGN_OR_RETURN(const core::RuntimeValue* keep, test.at(i));
      // Only the boolean true keeps a node, as it keeps a row.
      const bool* b = keep->get_if<bool>();
      kept[i] = b != nullptr && *b;
    }
  }
  return kept;
}

ExecResult<std::optional<ColumnScan>> column_scan(const plan::LogicalPlan& input,
                                                  const std::vector<const cypher::Expr*>& also_read,
                                                  const read::Snapshot& snapshot) {
  ColumnScan out;
  std::vector<const cypher::Expr*> filters;
  // The scan and the filter pointers refer into `input`, so the plan must outlive the returned
  // ColumnScan.
  out.scan = label_scan_under(input, filters);
  // Without a property list the plan may need the whole node, which these columns cannot supply.
  if (out.scan == nullptr || !out.scan->properties_) return std::nullopt;
  std::optional<LabelScanTests> tests = label_scan_tests(*out.scan, filters, out.properties);
  if (!tests) return std::nullopt;
  out.tests = std::move(*tests);
  for (const cypher::Expr* e : also_read)
    if (!reads_only_properties(*e, out.scan->alias_, out.properties)) return std::nullopt;
  for (const std::string& name : *out.scan->properties_)
    if (name != kNodeIdKey) out.properties.push_back(name);
  out.properties.emplace_back(kLabelSetKey);
  // Must follow the last addition to `properties`, because it fixes the positions. A pushed test
  // on `age`, a Filter on `name` and a listed `name` give three columns: age, name and the label
  // sets.
  KORVEL_ASSIGN_OR_RETURN(out.nodes, coded_label_columns(snapshot, *out.scan->label_, out.properties));
  if (out.nodes == nullptr) return std::nullopt;
  return out;
}

ExecResult<std::vector<bool>> ColumnScan::passing(const Params& params) const {
  return passing_label_nodes(*nodes, properties, tests, scan->alias_, params);
}

// Passes the scan's listed names, not `properties`, so a column loaded only for a test does not
// show up in the row.
core::Row ColumnScan::row(std::size_t i) const { return node_row(*nodes, properties, *scan->properties_, i, scan->alias_); }

ExecResult<std::optional<std::vector<core::NodeId>>> label_nodes_passing(const read::Snapshot& snapshot,
                                                                         const std::string& label,
                                                                         const std::string& alias,
                                                                         const cypher::Expr& test, const Params& params) {
  // A stand-alone scan with no pushed predicates, made so that label_scan_tests can check `test`
  // as if it were a Filter over it.
  const plan::NodeScan scan{alias, {}, label, std::vector<std::string>{}};
  std::vector<std::string> properties;
  std::optional<LabelScanTests> tests = label_scan_tests(scan, {&test}, properties);
  if (!tests) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const LabelColumns> nodes, coded_label_columns(snapshot, label, properties));
  if (nodes == nullptr) return std::nullopt;
  KORVEL_ASSIGN_OR_RETURN(std::vector<bool> kept, passing_label_nodes(*nodes, properties, *tests, alias, params));
  std::vector<core::NodeId> ids;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (kept[i]) ids.push_back(nodes->ids()[i]);
  // Positions were visited in scan order, so the ids keep it. An empty list means that no node
  // passes, unlike the empty optional above, which means the columns cannot tell.
  return ids;
}

}  // namespace korvel::exec
