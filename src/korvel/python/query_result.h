// Making QueryResult objects: only the query methods of Client do.
#pragma once

#include "korvel/python/py.h"
#include "korvel/query/run_cypher.h"

namespace korvel::python {

// A new QueryResult holding `output`, or null with a Python exception set. Needs the interpreter lock.
PyObject* make_query_result(query::QueryOutput output);

}  // namespace korvel::python
