/*
 * Runs index and constraint statements directly on the writer session, with no query plan.
 * run_schema_statement picks the handler by clause type. Listings are built from the manifest of a
 * session snapshot, while the two create handlers give the session its label scanners and the
 * commit claim, then turn the outcome into an empty output or a storage error.
 */
#include "korvel/query/schema_statements.h"

#include "korvel/procedures/schema_listing.h"
#include "korvel/read/commit_claim.h"
#include "korvel/read/constraint_scan.h"

namespace korvel::query {
namespace {

// A successful create has neither columns nor rows to return; a failure keeps the session's
// message behind the storage prefix.
QueryResult<QueryOutput> empty_or_error(const core::StorageResult<void>& done) {
  if (!done) return std::unexpected(QueryError::storage(done.error().display()));
  return QueryOutput{};
}

QueryResult<QueryOutput> show(const QueryTarget& target, cypher::ShowTarget what) {
  // One snapshot serves the whole listing, so all its rows describe the same manifest, and the
  // local keeps hold of it while they are built.
  const storage::SnapshotState state = target.session.snapshot();
  QueryOutput out;
  out.columns = procedures::schema_listing_columns();
  out.rows = what == cypher::ShowTarget::kIndexes ? procedures::show_indexes_rows(*state.manifest)
                                                  : procedures::show_constraints_rows(*state.manifest);
  return out;
}

QueryResult<QueryOutput> create_index(const QueryTarget& target, const cypher::CreateIndexClause& c) {
  // The statement's own name is not kept: listings name range indexes after label and property.
  const read::CommittedLabelScanner committed(target.session, target.store);
  // Like a write query, a statement claims its cancel flag right before committing: a cancelled
  // one has written nothing, a claimed one can no longer be cancelled.
  return empty_or_error(
      target.session.create_index(c.label.name, c.property.name, c.if_not_exists, committed, read::claim_commit));
}

QueryResult<QueryOutput> create_constraint(const QueryTarget& target, const cypher::CreateConstraintClause& c) {
  std::vector<std::string> properties;
  for (const auto& p : c.properties) properties.push_back(p.name);
  std::optional<std::string> name;
  // A constraint written without a name passes an empty optional on to the session.
  if (c.name) name = c.name->name;
  const read::CommittedLabelScanner committed(target.session, target.store);
  // Unlike an index, a unique constraint is also given a scanner over staged writes, since a
  // duplicate may sit in the pending batch as well as in committed data.
  const read::StagedLabelScanner staged(target.session, target.store);
  return empty_or_error(
      target.session.create_unique_constraint(c.label.name, properties, name, c.if_not_exists, committed, staged,
                                                                read::claim_commit));
}

}  // namespace

std::optional<QueryResult<QueryOutput>> run_schema_statement(const QueryTarget& target, const cypher::Clause& clause) {
  if (clause.is<cypher::Clause::Show>()) return show(target, clause.as<cypher::Clause::Show>().target);
  if (clause.is<cypher::Clause::CreateIndex>()) return create_index(target, clause.as<cypher::Clause::CreateIndex>());
  if (clause.is<cypher::Clause::CreateConstraint>())
    return create_constraint(target, clause.as<cypher::Clause::CreateConstraint>());
  // An empty optional means the clause was not handled, which differs from a handled statement
  // that failed: that one holds an error.
  return std::nullopt;
}

}  // namespace korvel::query
