// Client construction: parse the URI, open the store and the session, build the caches.
#include <memory>
#include <thread>

#include "korvel/plan/statistics_cache.h"
#include "korvel/python/args.h"
#include "korvel/python/client.h"
#include "korvel/python/client_methods.h"
#include "korvel/python/interruptible.h"
#include "korvel/read/adjacency_cache.h"
#include "korvel/read/property_lookup_cache.h"
#include "korvel/read/process_caches.h"
#include "korvel/store/store_uri.h"
#include "korvel/table/prop_stream_decode.h"

namespace korvel::python {

PyObject* wrap_client(PyTypeObject* type, std::unique_ptr<ClientRecord> record);

namespace {

constexpr std::uint64_t kDefaultCacheBytes = 64ull << 20;

ErrorValue uri_error(const store::UriError& e) {
  // A backend that cannot be opened is a runtime failure; everything else is a bad argument.
  return {e.is<store::UriError::BackendOpen>() ? ExcKind::RuntimeError : ExcKind::ValueError, e.display()};
}

std::size_t io_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 4 : std::min<unsigned>(hw, 16);
}

}  // namespace

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr std::string_view kParams[] = {"uri", "cache_bytes"};
  static constexpr ArgSpec kSpec{"Client", "__new__", kParams, 1};
  PyObject* slots[2];
  if (!extract_args(kSpec, args, kwargs, slots)) return nullptr;
  auto uri = arg_path(slots[0], "uri");
  if (!uri) return nullptr;
  std::uint64_t cache_bytes = kDefaultCacheBytes;
  if (!is_absent(slots[1])) {
    auto v = arg_u64(slots[1], "cache_bytes");
    if (!v) return nullptr;
    cache_bytes = *v;
  }
  auto location = store::parse_store_uri(*uri);
  if (!location) {
    raise(uri_error(location.error()));
    return nullptr;
  }

  prepare_call_worker();
  // Built in place: a ClientRecord has no move constructor and shuts its pool down when destroyed,
  // so a temporary copied into the heap would stop the very pool the client goes on to use.
  std::unique_ptr<ClientRecord> record(new ClientRecord{std::make_shared<base::ThreadPool>(io_threads()), nullptr,
                                                        read::StoreHandle::open(location->store), location->paths,
                                                        nullptr});
  auto session = storage::WriterSession::open(storage::NamespaceContext{location->paths, location->store}, record->pool);
  if (!session) {
    record.reset();  // joins the pool before the error is raised
    raise(storage_error(session.error().display()));
    return nullptr;
  }
  table::prepare_stream_decoding();
  // The statistics the planner reads of the opened manifest, made now rather than by the first query.
  plan::statistics_for(session->manifest_view());
  // The session's own reads (constraint checks, flushes) use the process-wide caches.
  // The session's memo of lookups by property value lives as long as the session.
  auto lookups = std::make_shared<read::PropertyLookupCache>();
  session->set_read_handles(storage::ReadHandles{read::process_cache_set(), read::process_node_cache(),
                                                 read::process_adjacency_cache(), lookups,
                                                 [lookups] { lookups->clear(); }});
  record->caches = read::build_client_cache_set(cache_bytes);
  record->session = std::make_shared<SessionHolder>(std::move(*session));
  return wrap_client(type, std::move(record));
}

}  // namespace korvel::python
