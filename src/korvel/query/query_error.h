// The error of one query as the Python surface raises it: a built-in exception class and the
// whole message, prefix included. Built without the interpreter lock.
#pragma once

#include <expected>
#include <string>

namespace korvel::query {

enum class QueryErrorClass { ValueError, RuntimeError };

struct QueryError {
  QueryErrorClass kind = QueryErrorClass::RuntimeError;
  std::string message;

  // ValueError "Cypher lower error: {}" around a lowering error's display.
  static QueryError lower(const std::string& display) { return {QueryErrorClass::ValueError, "Cypher lower error: " + display}; }
  // RuntimeError "korvel storage error: {}": the failures of schema statements.
  static QueryError storage(const std::string& display) {
    return {QueryErrorClass::RuntimeError, "korvel storage error: " + display};
  }
  // RuntimeError "Cypher execution error: {}" around an executor error's display.
  static QueryError execution(const std::string& display) {
    return {QueryErrorClass::RuntimeError, "Cypher execution error: " + display};
  }
  friend bool operator==(const QueryError&, const QueryError&) = default;
};

template <class T>
using QueryResult = std::expected<T, QueryError>;

}  // namespace korvel::query
