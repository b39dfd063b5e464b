/*
 * Defines the Python type `korvel.Client` and ties each instance to the C++ ClientRecord that
 * holds its state. Calling the type runs client_new, which builds the record and passes it to
 * wrap_client; from then on the Python object owns it. Methods are found through the table below
 * and get the record back with client_record, which checks `self` first. When the last reference
 * to the object goes, client_dealloc deletes the record and then frees the object. The type itself
 * is built on the first call of client_type and shared from then on.
 */
#include <new>

#include "korvel/python/client.h"
#include "korvel/python/client_methods.h"
#include "korvel/python/types.h"

namespace korvel::python {
namespace {

// The memory comes from the type's tp_alloc, which runs no C++ constructors, so the record is a
// plain owning pointer. wrap_client sets it and client_dealloc deletes it; other code only borrows
// it. PyObject_HEAD must stay first, because the interpreter treats the address as a PyObject.
struct ClientObject {
  PyObject_HEAD
  ClientRecord* record;
};

// The text-signature convention: "Name(signature)\n--\n\n" then the body. The interpreter keeps
// the whole text for `__text_signature__` and shows only the body as `__doc__`.
constexpr const char kClientDoc[] =
    "Client(uri, cache_bytes=None)\n--\n\n"
    "A handle on one korvel namespace: an object store, a writer session and an asynchronous\n"
    "runtime that drives every asynchronous storage call from synchronous Python.";

// The order matters: the type is read while the object still exists, the object is freed next, and
// the type reference is dropped last. An instance of a heap type owns a reference to its type;
// without the final decref each destroyed client would leak one, and dropping it earlier could
// destroy the type before its tp_free is used.
void client_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // An acypher task still queued or running holds its own references to the session and the
  // caches, so those outlive this delete.
  delete reinterpret_cast<ClientObject*>(self)->record;
  // Taken from the object's actual type, not from client_type(), so that a subclass instance is
  // freed by the function that matches its allocation.
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

// One name yields the Python name, the C++ function and the start of the doc text: `lookup_node`
// with "($self, label, id)" gives client_lookup_node and "lookup_node($self, label,
// id)\n--\n\n...". The function takes three arguments but the table field is typed for two, hence
// the cast through `void (*)()`. METH_KEYWORDS makes the interpreter call it with all three, so
// the flags must agree with the real signature.
#define KORVEL_KW_METHOD(name, sig, doc)                                                              \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_##name)), METH_VARARGS | METH_KEYWORDS, \
   #name sig "\n--\n\n" doc}
// These functions already have the two-argument PyCFunction type, so no cast is needed and the
// compiler checks the signature. With METH_NOARGS the second argument is null.
#define KORVEL_NOARG_METHOD(name, sig, doc) {#name, client_##name, METH_NOARGS, #name sig "\n--\n\n" doc}

// The signatures are documentation only; the ArgSpec in each function does the parsing. For
// cypher, `params=None` here and the required count of 1 in its ArgSpec say the same thing twice,
// so change both together. The table must have static storage, since the type's method descriptors
// point into it, and the null entry ends it. load_vault is written out because its doc is an array
// defined elsewhere, which the macro cannot join to a literal.
PyMethodDef kClientMethods[] = {
    KORVEL_KW_METHOD(upsert_node, "($self, label, id, properties)",
                     "Stage a node upsert into the current batch.\n\n"
                     "`id` is a UUID text; `properties` a dict with str keys. Accepted property values: None;\n"
                     "bool (NumPy booleans too); int (one outside the signed 64-bit range is stored as the\n"
                     "nearest float); float; str; bytes; and any sequence of numbers (list, tuple, range), stored\n"
                     "as a vector of 32-bit floats. Dates, datetimes, dicts and lists holding anything but numbers\n"
                     "raise ValueError \"unsupported Python value: <type>\"."),
    KORVEL_KW_METHOD(upsert_node_with_labels, "($self, labels, id, properties)",
                     "Stage a multi-label node upsert into the current batch.\n\n"
                     "`labels` is the node's full label set. The node is keyed by `id` alone, so a later\n"
                     "upsert with another label set replaces it (last write wins). Property values as for\n"
                     "`upsert_node`."),
    KORVEL_KW_METHOD(tombstone_node, "($self, label, id)", "Stage a node tombstone into the current batch."),
    KORVEL_KW_METHOD(upsert_edge, "($self, edge_type, src, dst, properties)",
                     "Stage an edge upsert into the current batch. Property values as for `upsert_node`."),
    KORVEL_KW_METHOD(load_parquet_nodes, "($self, label, path, commit_every=0)",
                     "Bulk-load nodes from a Parquet file.\n\n"
                     "Required column: `node_id` (FixedSizeBinary(16), the raw UUID bytes). Every other column\n"
                     "becomes a node property. The load commits after exactly every `commit_every` rows;\n"
                     "0 leaves everything pending for a final `commit()` or `flush()`. Returns the number of\n"
                     "rows loaded. This is the file-to-graph fast path: no dict is built per row. A fault of\n"
                     "the file itself raises ValueError naming the column and what is wrong. Ctrl-C stops\n"
                     "the load with KeyboardInterrupt and drops the rows it staged since its last commit; the\n"
                     "commits it already made (with `commit_every`) are durable and stay."),
    KORVEL_KW_METHOD(load_parquet_edges, "($self, edge_type, path, commit_every=0)",
                     "Bulk-load edges from a Parquet file.\n\n"
                     "Required columns: `src` and `dst` (FixedSizeBinary(16) endpoint UUIDs). Every other column\n"
                     "becomes an edge property. The endpoint nodes must already exist, so load the node files\n"
                     "first. Returns the number of edges loaded. Ctrl-C stops the load as for\n"
                     "`load_parquet_nodes`: its uncommitted rows are dropped, its commits stay."),
    KORVEL_KW_METHOD(tombstone_edge, "($self, edge_type, src, dst)", "Stage an edge tombstone into the current batch."),
    KORVEL_NOARG_METHOD(commit, "($self)",
                        "Durably commit the current batch (WAL append + manifest CAS).\n"
                        "Returns the last LSN persisted, or `None` when the batch was empty."),
    KORVEL_NOARG_METHOD(flush, "($self)", "Flush the memtable into L0 SSTs."),
    KORVEL_KW_METHOD(lookup_node, "($self, label, id)", "Look up a single node by `(label, id)`."),
    KORVEL_KW_METHOD(out_edges, "($self, edge_type, src)", "All outgoing edges of `(edge_type, src)`."),
    KORVEL_KW_METHOD(in_edges, "($self, edge_type, dst)", "All incoming edges of `(edge_type, dst)`."),
    KORVEL_KW_METHOD(scan_label, "($self, label)", "All nodes under `label` (memtable + SSTs, last-write-wins)."),
    KORVEL_KW_METHOD(scan_edge_type, "($self, edge_type)", "All edges of `edge_type` (memtable + SSTs, last-write-wins)."),
    KORVEL_KW_METHOD(merge_nodes, "($self, label, rows)",
                     "Stage a batch of node upserts within a single runtime entry and session-lock acquisition.\n\n"
                     "Each row is a dict with str keys that must contain a string \"id\" (a UUID); all other\n"
                     "keys become node properties, with the value types of `upsert_node`. Returns the number\n"
                     "of staged rows. Like `upsert_node`, the writes are durable only after a later `commit`.\n\n"
                     "Each row REPLACES the whole node, as `upsert_node` does: the node is left with the label\n"
                     "`label` and exactly the row's properties; its other properties and labels are gone. To\n"
                     "change some properties only, use a Cypher SET, e.g.\n"
                     "`cypher(\"UNWIND $rows AS r MATCH (n:Flight {_id: r.id}) SET n.status = r.status\", {\"rows\": rows})`,\n"
                     "or MERGE ... SET n += map to create the nodes that are missing."),
    KORVEL_KW_METHOD(merge_edges, "($self, edge_type, rows)",
                     "Stage a batch of edge upserts within a single runtime entry and session-lock acquisition.\n\n"
                     "Each row needs \"src\" and \"dst\" UUID strings; the remaining keys become edge\n"
                     "properties, with the value types of `upsert_node`. Returns the number of staged rows.\n"
                     "Like `upsert_edge`, the writes are durable only after a later `commit`.\n\n"
                     "Each row REPLACES the whole edge (edge_type, src, dst), as `upsert_edge` does: the edge\n"
                     "is left with exactly the row's properties. To change some properties only, use a Cypher\n"
                     "SET on the matched relationship (MATCH (a:A {_id: r.src})-[e:TYPE]->(b:B {_id: r.dst})\n"
                     "SET e.weight = r.weight)."),
    KORVEL_KW_METHOD(scan_label_arrow, "($self, label)",
                     "Scan every node under `label` and return the result as a `pyarrow.Table` with columns\n"
                     "`id`, `label`, `lsn`, `schema_version`, then the union of the property keys across the\n"
                     "scanned views; missing keys are filled with None."),
    {"load_vault", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_load_vault)),
     METH_VARARGS | METH_KEYWORDS, kLoadVaultDoc},
    KORVEL_KW_METHOD(cypher, "($self, query, params=None)",
                     "Run a Cypher query synchronously and return a `QueryResult`.\n\n"
                     "`params` is an optional dict with str keys. Accepted values: None; bool (NumPy booleans\n"
                     "too); int within the signed 64-bit range (a larger one raises ValueError naming the\n"
                     "parameter, it is never turned into a float); float; str; bytes; a timezone-aware\n"
                     "`datetime.datetime` (taken as its UTC instant; a naive one raises ValueError);\n"
                     "`datetime.date`; and lists (not tuples) and str-keyed dicts of these, nested freely. A\n"
                     "list of numbers stays a list; the vector functions accept it. Anything else raises\n"
                     "ValueError naming its type.\n\n"
                     "Writes (CREATE, SET, DELETE, MERGE, REMOVE) are durably committed before the method\n"
                     "returns, because the pipeline commits the batch at the end of every write plan; `flush`\n"
                     "pushes the memtable into level-0 tables once enough writes have accumulated."),
    KORVEL_KW_METHOD(acypher, "($self, query, params=None)",
                     "Asynchronous sibling of `cypher`, taking the same arguments.\n\n"
                     "Call it while an asyncio event loop is running (from a coroutine); without one it raises\n"
                     "RuntimeError. It returns at once an `asyncio.Future` of that loop, not a coroutine; await\n"
                     "it for the `QueryResult`. The query runs on a background thread; cancelling the future\n"
                     "stops the query at its next check."),
    KORVEL_NOARG_METHOD(cache_stats, "($self)", "Return `(hits, misses, inserts, usage_bytes)` for the cache."),
    KORVEL_NOARG_METHOD(namespace_prefix, "($self)", ""),
    KORVEL_NOARG_METHOD(store_repr, "($self)", "Inspect the absolute URI form of the underlying store, for\ndebugging."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kClientSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClientDoc)},
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, kClientMethods},
    {0, nullptr},
};

// The text before the last dot becomes `__module__`, the rest the type's name. Py_TPFLAGS_BASETYPE
// permits Python subclasses, so allocation and freeing have to go by the instance's own type.
// Without Py_TPFLAGS_HAVE_GC the cycle collector does not track plain Client objects, which
// matters if the record ever comes to hold Python references.
PyType_Spec kClientSpec = {
    "korvel.Client",
    sizeof(ClientObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    kClientSlots,
};

}  // namespace

// The static keeps the one reference made by PyType_FromSpec for the life of the process, so
// callers get a borrowed pointer and must not decref it.
PyTypeObject* client_type() {
  static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&kClientSpec));
  return type;
}

// The check comes before the cast, because any other object would be read as if it had a
// ClientObject's layout. Subclass instances pass. The result is borrowed and valid only while
// `self` is alive; on null a Python exception is set and the caller just returns nullptr.
ClientRecord* client_record(PyObject* self) {
  int is = PyObject_IsInstance(self, reinterpret_cast<PyObject*>(client_type()));
  if (is != 1) {
    // PyObject_IsInstance returns 0 for a mismatch, which needs an exception raised here, and -1
    // when the check itself failed, in which case one is already set and must be kept.
    if (is == 0) raise_wrong_self(self, client_type());
    return nullptr;
  }
  return reinterpret_cast<ClientObject*>(self)->record;
}

// Allocates the Python object and moves the record in; on failure the record is released.
PyObject* wrap_client(PyTypeObject* type, std::unique_ptr<ClientRecord> record) {
  // `type` is the class being instantiated, possibly a subclass, so its own tp_alloc reserves the
  // right size and takes the type reference that client_dealloc gives back.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) return nullptr;
  // Ownership passes only once the allocation has succeeded. Until this line the unique_ptr
  // deletes the record on an early return; after it, client_dealloc does, so exactly one of them
  // is ever responsible.
  reinterpret_cast<ClientObject*>(obj)->record = record.release();
  return obj;
}

}  // namespace korvel::python
