// The manifest body and pointer documents.
#include <array>

#include "korvel/core/json_record.h"
#include "korvel/core/manifest.h"
#include "korvel/core/manifest_body_pieces.h"
#include "korvel/core/manifest_checksum.h"

namespace korvel::core {
namespace {

// Positions in this list are the field numbers that ManifestPointer::from_json switches on, so
// moving or inserting a name means renumbering its cases.
constexpr std::array<std::string_view, 3> kPointerFields = {"version", "epoch", "manifest_path"};
// The same rule holds here: Manifest::from_json knows the fields by position, and the checksum, at
// position 10, falls to its default case.
constexpr std::array<std::string_view, 11> kManifestFields = {
    "version", "epoch", "writer_id", "created_at", "schema", "ssts", "wal_segments", "label_dict",
    "vector_indexes", "text_indexes", kManifestChecksumKey};

base::Bytes to_bytes(const std::string& text) { return base::Bytes::copy_of(std::string_view(text)); }

}  // namespace

// The keys are spelled out here and again in kPointerFields, which the reader matches against;
// change both together or stored pointers no longer read back.
base::Bytes ManifestPointer::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("version");
  w.u64(version_);
  w.key("epoch");
  w.u64(epoch_);
  w.key("manifest_path");
  w.string(manifest_path_);
  w.end_object();
  return to_bytes(out);
}

JsonResult<ManifestPointer> ManifestPointer::from_json(std::string_view text) {
  return read_document<ManifestPointer>(text, [](JsonReader& r) -> JsonResult<ManifestPointer> {
    ManifestPointer p;
    const RecordShape shape{"ManifestPointer", kPointerFields, first_fields(3), 3};
    auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
      switch (field) {
        case 0: return assign(p.version_, in.read_u64());
        case 1: return assign(p.epoch_, in.read_u64());
        default: return assign(p.manifest_path_, in.read_string());
      }
    });
    if (!ok) return std::unexpected(ok.error());
    return p;
  });
}

// A failure while building the pieces goes to the caller and no body is produced.
StorageResult<base::Bytes> Manifest::to_json() const {
  auto pieces = ManifestBodyPieces::of(*this);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  return pieces->body(*this);
}

JsonResult<Manifest> Manifest::from_json(std::string_view text) {
  // Kept outside the manifest because it describes the text, not the records. It stays empty when
  // the body has no such member, and the check below then passes.
  std::optional<std::uint64_t> checksum;
  auto read = read_document<Manifest>(text, [&checksum](JsonReader& r) -> JsonResult<Manifest> {
    Manifest m;
    const RecordShape shape{"Manifest", kManifestFields, first_fields(5), 5};
    auto ok = read_record(r, shape, [&](std::size_t field, JsonReader& in) -> JsonResult<void> {
      switch (field) {
        case 0: return assign(m.version_, in.read_u64());
        case 1: return assign(m.epoch_, in.read_u64());
        case 2: return assign(m.writer_id_, read_uuid(in));
        case 3: return assign(m.created_at_, read_timestamp(in));
        case 4: return assign(m.schema_, Schema::from_json(in));
        case 5: return assign(m.ssts_, read_sst_list(in));
        case 6:
          return assign(m.wal_segments_,
                        read_list<WalSegmentDescriptor>(in, "a sequence of WAL segment descriptors", read_wal_segment));
        case 7: {
          auto names = read_string_list(in);
          if (!names) return std::unexpected(names.error());
          m.label_dict_ = Interner::from_strings(std::move(*names));
          return {};
        }
        case 8:
          return assign(m.vector_indexes_,
                        read_list<VectorIndexDescriptor>(in, "a sequence of vector indexes", read_vector_index));
        case 9:
          return assign(m.text_indexes_, read_list<TextIndexDescriptor>(in, "a sequence of text indexes", read_text_index));
        default:
          return assign(checksum, in.read_u64());
      }
    });
    if (!ok) return std::unexpected(ok.error());
    return m;
  });
  // A text that does not parse reports its own parse error; the checksum is looked at only for a
  // document that was read whole.
  if (!read) return read;
  // This has to follow the parse, since the stored number is known only then, and it works on the
  // original text because the hash covers bytes, not parsed values.
  if (auto checked = check_manifest_body(text, checksum); !checked) return std::unexpected(std::move(checked).error());
  return read;
}

// The caller must pass as `written` the body of `own`: when the bytes match, `own` itself is not
// looked at.
bool is_own_manifest_body(std::string_view stored, std::string_view written, const Manifest& own) {
  if (stored == written) return true;
  // Different bytes can still hold the same records, as in a body without a checksum member. A
  // text that fails to parse or fails its checksum counts as not our own.
  auto parsed = Manifest::from_json(stored);
  return parsed.has_value() && manifest_records_eq(*parsed, own);
}

}  // namespace korvel::core
