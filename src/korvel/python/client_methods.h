// The Client methods, one entry function each; the method table is in client_type.cc.
#pragma once

#include "korvel/python/py.h"

namespace korvel::python {

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Writes: staging and commit.
PyObject* client_upsert_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_upsert_node_with_labels(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_tombstone_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_upsert_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_tombstone_edge(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_commit(PyObject* self, PyObject* unused);
PyObject* client_flush(PyObject* self, PyObject* unused);
PyObject* client_merge_nodes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_merge_edges(PyObject* self, PyObject* args, PyObject* kwargs);

// Parquet bulk loads (client_bulk.cc).
PyObject* client_load_parquet_nodes(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_load_parquet_edges(PyObject* self, PyObject* args, PyObject* kwargs);

// Markdown vault load (client_vault.cc); the doc string carries the text signature.
PyObject* client_load_vault(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kLoadVaultDoc[];

// Reads of committed data.
PyObject* client_lookup_node(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_out_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_in_edges(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_scan_label(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_scan_edge_type(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_scan_label_arrow(PyObject* self, PyObject* args, PyObject* kwargs);  // client_arrow_scan.cc

// Cypher queries (client_query.cc).
PyObject* client_cypher(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* client_acypher(PyObject* self, PyObject* args, PyObject* kwargs);

// Information without the session lock.
PyObject* client_cache_stats(PyObject* self, PyObject* unused);
PyObject* client_namespace_prefix(PyObject* self, PyObject* unused);
PyObject* client_store_repr(PyObject* self, PyObject* unused);

}  // namespace korvel::python
