// Lowering of MERGE: the pattern becomes the elements CREATE would stage when nothing matches,
// and the ON MATCH / ON CREATE items are lowered once the pattern's names are in scope.
#include "korvel/plan/lower_internal.h"

namespace korvel::plan {

LowerResult<LogicalPlan> Lowerer::lower_merge(const cypher::MergeClause& merge, LogicalPlan input,
                                              BindingScope& scope) {
  if (merge.pattern.variable) {
    return lower_error(LowerErrorKind::kUnsupportedFeature, "path bindings inside MERGE are not yet supported",
                       merge.pattern.span);
  }
  std::vector<CreateElement> elements;
  KORVEL_TRY(lower_create_part(merge.pattern.element, scope, elements, "MERGE"));
  std::vector<SetItem> on_match;
  std::vector<SetItem> on_create;
  for (const cypher::MergeAction& action : merge.actions) {
    for (const cypher::SetItem& item : action.items) {
      KORVEL_ASSIGN_OR_RETURN(SetItem lowered, lower_set_item(item, scope));
      (action.on_create ? on_create : on_match).push_back(std::move(lowered));
    }
  }
  return LogicalPlan(Merge{std::move(elements), std::move(on_match), std::move(on_create), std::move(input)});
}

}  // namespace korvel::plan
