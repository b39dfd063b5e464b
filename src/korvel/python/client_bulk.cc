// Parquet bulk loads: a file on the local file system straight into the pending batch, one
// upsert per row, with no Python object per row.
#include "korvel/python/args.h"
#include "korvel/python/client.h"
#include "korvel/python/client_methods.h"
#include "korvel/python/interruptible.h"
#include "korvel/read/commit_claim.h"
#include "korvel/storage/parquet_load.h"

namespace korvel::python {
namespace {

using LoadFn = storage::ParquetLoadResult (*)(storage::WriterSession&, std::string_view, const std::string&,
                                               std::uint64_t, const storage::LoadStop&);

// A fault of the input file is the caller's to mend: a ValueError with what is wrong and where.
ErrorValue load_error(const storage::ParquetLoadError& error) {
  if (!error.input) return storage_error(error.display());
  if (const auto* invariant = error.error.get_if<core::StorageError::Invariant>())
    return {ExcKind::ValueError, "invalid parquet input: " + invariant->message_};
  return {ExcKind::ValueError, "invalid parquet input: " + error.display()};
}

// Both loads take (name, path, commit_every=0); `name` is the label or the edge type, used as given.
PyObject* load_parquet(PyObject* self, PyObject* args, PyObject* kwargs, const ArgSpec& spec, LoadFn load) {
  PyObject* slots[3];
  if (!extract_args(spec, args, kwargs, slots)) return nullptr;
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  auto name = arg_name(slots[0], spec.params[0]);
  if (!name) return nullptr;
  auto path = arg_path(slots[1], "path");
  if (!path) return nullptr;
  std::uint64_t commit_every = 0;
  if (slots[2] != nullptr) {  // None is refused like any other non-integer
    auto n = arg_u64(slots[2], "commit_every");
    if (!n) return nullptr;
    commit_every = *n;
  }
  // On a worker, so that Ctrl-C stops the load between batches; a load that claimed its end can
  // no longer be stopped.
  auto finished = run_interruptible([&, session = client->session] {
    std::lock_guard guard(session->lock);
    return load(session->session, *name, *path, commit_every,
                storage::LoadStop{read::query_cancelled, read::claim_commit});
  });
  if (!finished) return nullptr;
  auto& outcome = *finished;
  if (!outcome) {
    raise(load_error(outcome.error()));
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(outcome->rows);
}

}  // namespace

PyObject* client_load_parquet_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"label", "path", "commit_every"};
  static constexpr ArgSpec kSpec{"Client", "load_parquet_nodes", kParams, 2};
  return load_parquet(self, args, kwargs, kSpec, &storage::load_parquet_nodes);
}

PyObject* client_load_parquet_edges(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"edge_type", "path", "commit_every"};
  static constexpr ArgSpec kSpec{"Client", "load_parquet_edges", kParams, 2};
  return load_parquet(self, args, kwargs, kSpec, &storage::load_parquet_edges);
}

}  // namespace korvel::python
