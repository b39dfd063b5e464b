// Node and edge views as the dicts Python sees.
#pragma once

#include <vector>

#include "korvel/read/edge_run.h"
#include "korvel/read/edge_view.h"
#include "korvel/read/node_view.h"
#include "korvel/python/py.h"

namespace korvel::python {

// {id, label, labels, lsn, schema_version, properties}; `label` is the first label by bytes.
PyObject* node_view_to_py(const read::NodeView& node);
// {edge_type, src, dst, lsn, properties}.
PyObject* edge_view_to_py(const read::EdgeView& edge);

PyObject* node_views_to_py_list(const std::vector<read::NodeView>& nodes);
PyObject* edge_views_to_py_list(const std::vector<read::EdgeView>& edges);
// The edges of a lookup's answer; a run's edges are decoded one at a time, and the first that
// fails to decode raises the storage error its read would have raised.
PyObject* edge_answer_to_py_list(const read::EdgeAnswer& edges);

}  // namespace korvel::python
