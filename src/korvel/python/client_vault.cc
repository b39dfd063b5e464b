// Client.load_vault: a markdown vault loaded into the namespace as a graph, committed before the
// method returns, with a dict of counters as its result.
#include "korvel/python/args.h"
#include "korvel/python/client.h"
#include "korvel/python/client_methods.h"
#include "korvel/python/interruptible.h"
#include "korvel/python/py_ref.h"
#include "korvel/vault/vault_load.h"

namespace korvel::python {

extern const char kLoadVaultDoc[] =
    "load_vault($self, path, label=\"Note\", edge_type=\"LINKS_TO\", commit_every=1000, prune=False, "
    "placeholders=False)\n--\n\n"
    "Load an Obsidian-style markdown vault into this namespace as a graph.\n\n"
    "Each `.md` note under `path` becomes a node (default label `Note`) and each `[[wikilink]]` an\n"
    "edge (default type `LINKS_TO`). YAML front matter becomes node properties and the raw note body\n"
    "is kept as a `body` property. Unlike `upsert_node` and `upsert_edge`, the load is committed\n"
    "before the method returns, so the graph is durable on exit. With `prune=True` the load mirrors\n"
    "the vault, tombstoning notes and links removed from `path` since a previous load; the default\n"
    "is additive. Each note's string tags become shared `Tag` nodes linked by `TAGGED` edges. With\n"
    "`placeholders=True`, links and embeds whose target has no real note get a stub `Note` node with\n"
    "the property `placeholder` set to true.\n\n"
    "Returns a dict with the keys `notes_loaded`, `links_resolved`, `links_dangling`,\n"
    "`embeds_resolved`, `embeds_dangling`, `name_collisions`, `aliases_registered`, `notes_pruned`,\n"
    "`links_pruned`, `embeds_pruned`, `tags_loaded`, `tag_links`, `tags_pruned`, `tag_links_pruned`,\n"
    "`subtag_edges`, `subtag_edges_pruned`, `placeholders_created` and `commit_batches`, then what\n"
    "the walk of `path` left out: `skipped_outside_vault` (symbolic links whose target lies outside\n"
    "`path`, never followed), `skipped_unreadable` (notes and folders that cannot be opened or read),\n"
    "`skipped_not_regular` (FIFOs, sockets and devices named like notes, never opened) and\n"
    "`skipped_too_large` (notes over 8 MiB, never read).\n\n"
    "Ctrl-C stops the load with KeyboardInterrupt and drops what it staged since its last commit;\n"
    "the batches it already committed (every `commit_every` writes) are durable and stay.";

namespace {

ErrorValue load_error(const vault::VaultError& error) {
  if (error.kind() == vault::VaultError::Kind::Commit) return storage_error(error.display());
  return {ExcKind::RuntimeError, "vault load failed: " + error.display()};
}

}  // namespace

PyObject* client_load_vault(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"path", "label", "edge_type", "commit_every", "prune", "placeholders"};
  static constexpr ArgSpec kSpec{"Client", "load_vault", kParams, 1};
  PyObject* slots[6];
  if (!extract_args(kSpec, args, kwargs, slots)) return nullptr;
  ClientRecord* client = client_record(self);
  if (client == nullptr) return nullptr;
  auto path = arg_path(slots[0], "path");
  if (!path) return nullptr;
  // Only omission selects a default: None is refused like any other value of the wrong type.
  vault::VaultLoadOptions options;
  if (slots[1] != nullptr) {
    auto label = arg_name(slots[1], "label");
    if (!label) return nullptr;
    options.label_ = std::move(*label);
  }
  if (slots[2] != nullptr) {
    auto edge_type = arg_name(slots[2], "edge_type");
    if (!edge_type) return nullptr;
    options.edge_type_ = std::move(*edge_type);
  }
  if (slots[3] != nullptr) {
    auto every = arg_u64(slots[3], "commit_every");
    if (!every) return nullptr;
    options.commit_every_ = *every;
  }
  if (slots[4] != nullptr) {
    auto prune = arg_bool(slots[4], "prune");
    if (!prune) return nullptr;
    options.prune_ = *prune;
  }
  if (slots[5] != nullptr) {
    auto placeholders = arg_bool(slots[5], "placeholders");
    if (!placeholders) return nullptr;
    options.placeholders_ = *placeholders;
  }

  // On a worker, so that Ctrl-C stops the load (see vault::load_vault).
  auto finished = run_interruptible([&, session = client->session] {
    std::lock_guard guard(session->lock);
    storage::WriterSession& s = session->session;
    return vault::load_vault(*path, options, s, [&] { return client_snapshot(*client, s); });
  });
  if (!finished) return nullptr;
  auto& stats = *finished;
  if (!stats) {
    raise(load_error(stats.error()));
    return nullptr;
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, value] : stats->named()) {
    PyRef number = PyRef::steal(PyLong_FromUnsignedLongLong(value));
    if (!number) return nullptr;
    const std::string key(name);
    if (PyDict_SetItemString(dict.get(), key.c_str(), number.get()) != 0) return nullptr;
  }
  return dict.release();
}

}  // namespace korvel::python
