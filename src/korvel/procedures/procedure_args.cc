/*
 * Checks the arguments of a CALL, translates algorithm errors and binds result columns to the
 * names that YIELD asks for. The projections share one path: yielded names are resolved to column
 * positions, the readers of each column are counted, and each row is then bound from a list of
 * cells. The counts decide whether a cell is made from a table at all, and whether it is moved or
 * copied. The streaming form also reuses its rows between batches.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvel/procedures/procedure_call.h"

namespace korvel::procedures {

exec::ExecError make_arg_error(std::string message) {
  return exec::EvalError{std::move(message), cypher::Span{0, 0}};
}

exec::ExecError exec_error_from_algo(algo::AlgoError error) {
  switch (error.kind()) {
    case algo::AlgoError::Kind::Argument:
      return make_arg_error(error.message());
    case algo::AlgoError::Kind::Storage:
      // The storage error is dereferenced only under this kind.
      return exec::ExecError(*error.storage());
    case algo::AlgoError::Kind::Timeout:
      break;
  }
  return exec::ExecError::timeout();
}

exec::ExecResult<std::vector<core::RuntimeValue>> evaluate_single_argument(const std::vector<cypher::Expr>& arguments,
                                                                            const exec::Params& params) {
  // No argument gives an empty list and three give three nulls, so the size of the result equals
  // the argument count in every successful case.
  if (arguments.size() != 1) return std::vector<core::RuntimeValue>(arguments.size(), core::RuntimeValue::null());
  auto value = exec::evaluate(arguments[0], core::Row{}, params);
  if (!value) return std::unexpected(exec::ExecError(std::move(value).error()));
  std::vector<core::RuntimeValue> out;
  out.push_back(std::move(*value));
  return out;
}

// Looks only at the option names; the values of `labels`, `edge_types` and `direction` are not
// checked here. The count is tested before evaluation, so exactly one value exists when the map is
// read.
exec::ExecResult<void> parse_projection_args(std::string_view procedure, const std::vector<cypher::Expr>& arguments,
                                             const exec::Params& params) {
  if (arguments.empty()) return {};
  if (arguments.size() > 1)
    return std::unexpected(make_arg_error(fmt::format("algo.{} takes at most one (map) argument", procedure)));
  KORVEL_ASSIGN_OR_RETURN(auto values, evaluate_single_argument(arguments, params));
  const auto* map = values[0].get_if<core::RuntimeMap>();
  if (!map)
    return std::unexpected(make_arg_error(
        fmt::format("algo.{} accepts only a projection map argument, e.g. {{labels: ['Person']}}", procedure)));
  // The map is ordered by key bytes, so the first unknown key in that order is the one reported.
  for (const auto& [key, value] : *map) {
    if (key != "labels" && key != "edge_types" && key != "direction")
      return std::unexpected(make_arg_error(fmt::format(
          "algo.{} accepts only projection options (labels, edge_types, direction); unknown option `{}`", procedure,
          key)));
  }
  return {};
}

namespace {

// `column` is a position in the procedure's column list, `name` the key that the value gets in the
// output row.
struct YieldOutput {
  std::size_t column;
  std::string name;
};

// The yielded columns and their output names, each yielded column's position, and how many
// outputs read each column.
exec::ExecResult<std::vector<YieldOutput>> yield_outputs(std::string_view display_name,
                                                         const std::vector<std::string>& columns,
                                                         const std::vector<plan::YieldColumn>& yield_items) {
  std::vector<YieldOutput> outputs;
  if (yield_items.empty()) {
    for (std::size_t i = 0; i < columns.size(); ++i) outputs.push_back({i, columns[i]});
    return outputs;
  }
  // Outputs follow the order of the YIELD items, and a column may appear more than once: `YIELD
  // score AS a, score AS b` gives two outputs with the same position.
  for (const auto& item : yield_items) {
    std::size_t i = 0;
    while (i < columns.size() && columns[i] != item.column_) ++i;
    if (i == columns.size())
      return std::unexpected(make_arg_error(fmt::format("procedure `{}` has no output column `{}` (available: {})",
                                                        display_name, item.column_, fmt::join(columns, ", "))));
    outputs.push_back({i, item.alias_});
  }
  return outputs;
}

// Binds the outputs of one row from its cells; a cell read once is moved rather than copied. A
// row that already binds the outputs has its values replaced in place.
void bind_outputs(const std::vector<YieldOutput>& outputs, const std::vector<std::size_t>& uses,
                  core::RuntimeList& cells, core::Row& row) {
  row.reserve(outputs.size());
  for (const auto& o : outputs) {
    // With two or more readers every one of them copies, since a move by the first would leave the
    // later ones an emptied value.
    if (uses[o.column] == 1)
      row.insert_or_assign(o.name, std::move(cells[o.column]));
    else
      row.insert_or_assign(o.name, cells[o.column]);
  }
}

core::Row bind_outputs(const std::vector<YieldOutput>& outputs, const std::vector<std::size_t>& uses,
                       core::RuntimeList& cells) {
  core::Row row;
  bind_outputs(outputs, uses, cells, row);
  return row;
}

// A count of 0 marks a column that nobody yields, which lets the table projections skip making its
// cells.
std::vector<std::size_t> column_uses(const std::vector<YieldOutput>& outputs, std::size_t columns) {
  std::vector<std::size_t> uses(columns, 0);
  for (const auto& o : outputs) ++uses[o.column];
  return uses;
}

}  // namespace

// Takes the rows by value because their cells are moved out. Each row needs a cell for every
// yielded column position, as the cells are indexed without a bounds check.
exec::ExecResult<Rows> project_yield_columns(std::string_view display_name, const std::vector<std::string>& columns,
                                             std::vector<core::RuntimeList> rows,
                                             const std::vector<plan::YieldColumn>& yield_items) {
  KORVEL_ASSIGN_OR_RETURN(auto outputs, yield_outputs(display_name, columns, yield_items));
  const std::vector<std::size_t> uses = column_uses(outputs, columns.size());
  Rows out;
  out.reserve(rows.size());
  for (auto& cells : rows) out.push_back(bind_outputs(outputs, uses, cells));
  rows.clear();
  return out;
}

exec::ExecResult<Rows> project_yield_table(std::string_view display_name, algo::AlgoTable table,
                                           const std::vector<plan::YieldColumn>& yield_items) {
  KORVEL_ASSIGN_OR_RETURN(auto outputs, yield_outputs(display_name, table.columns, yield_items));
  const std::vector<std::size_t> uses = column_uses(outputs, table.columns.size());
  Rows out;
  out.reserve(table.order.size());
  // Only the cells of yielded columns are made, each once.
  core::RuntimeList cells(table.columns.size());
  // `order` holds the table's row numbers in output order, so `v` addresses the cell while the
  // position in the loop sets the place in the result.
  for (std::uint64_t v : table.order) {
    // The cell buffer is shared by all rows. Every yielded column is refilled here before binding,
    // so a cell moved out by the previous row is never read again.
    for (std::size_t c = 0; c < cells.size(); ++c)
      if (uses[c] > 0) cells[c] = table.cell(c, v);
    out.push_back(bind_outputs(outputs, uses, cells));
  }
  return out;
}

// Resolves the names before the first batch, so an unknown column fails without the sink being
// called. An empty table does not call it either.
exec::ExecResult<void> stream_yield_table(std::string_view display_name, algo::AlgoTable table,
                                          const std::vector<plan::YieldColumn>& yield_items,
                                          const exec::RowBatchSink& sink) {
  KORVEL_ASSIGN_OR_RETURN(auto outputs, yield_outputs(display_name, table.columns, yield_items));
  const std::vector<std::size_t> uses = column_uses(outputs, table.columns.size());
  core::RuntimeList cells(table.columns.size());
  Rows batch(std::min(table.order.size(), kYieldBatchRows));
  // Where each output sits in a bound row (rows keep their bindings in name order), found from the
  // first row: a reused row has its values replaced there, with no name looked up.
  std::vector<std::size_t> slots;
  std::size_t bound_size = 0;
  for (std::size_t at = 0; at < table.order.size(); at += kYieldBatchRows) {
    const std::size_t n = std::min(kYieldBatchRows, table.order.size() - at);
    // For 2500 rows the batches hold 1024, 1024 and 452. Rows that survive the resize keep their
    // bindings from the batch before, which is what makes the short path below possible.
    batch.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < cells.size(); ++c)
        if (uses[c] > 0) cells[c] = table.cell(c, table.order[at + i]);
      core::Row& row = batch[i];
      // The short path needs a row that already has its bindings; a new or emptied row has a
      // different size and is bound by name instead. Only the sizes are compared, so a row of
      // equal size is taken to hold the same names.
      if (!slots.empty() && row.size() == bound_size) {
        for (std::size_t k = 0; k < outputs.size(); ++k) {
          auto& value = (row.begin() + static_cast<std::ptrdiff_t>(slots[k]))->second;
          const std::size_t c = outputs[k].column;
          if (uses[c] == 1)
            value = std::move(cells[c]);
          else
            value = cells[c];
        }
        continue;
      }
      bind_outputs(outputs, uses, cells, row);
      if (slots.empty()) {
        // Taken from the row and not from the number of outputs, because two outputs with the same
        // name share one binding. Both then get the same slot and the later one wins, just as it
        // does when binding by name.
        bound_size = row.size();
        for (const auto& o : outputs) slots.push_back(static_cast<std::size_t>(row.find(o.name) - row.begin()));
      }
    }
    // The sink must be done with the rows when it returns, since the next batch overwrites them.
    // An error from it ends the stream.
    KORVEL_TRY(sink(batch));
  }
  return {};
}

}  // namespace korvel::procedures
