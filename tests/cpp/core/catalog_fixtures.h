// Small catalog records shared by the catalog tests.
#pragma once

#include "korvel/core/manifest.h"

namespace korvel::core::testing {

// Repeats one byte through the whole id, so uuid_of(0x22) prints as
// 22222222-2222-2222-2222-222222222222 and is easy to find in JSON text.
inline base::Uuid uuid_of(std::uint8_t fill) {
  base::Uuid u;
  u.bytes.fill(fill);
  return u;
}

// A node table descriptor with every optional part present and values above 2^53.
inline SstDescriptor full_node_sst() {
  SstDescriptor d;
  d.id_ = *base::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  d.kind_ = SstKind::Nodes;
  d.level_ = 0;
  d.path_ = "sst/level0/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.parquet";
  d.size_bytes_ = 4096;
  d.row_count_ = 3;
  d.created_at_ = base::Timestamp{1'700'000'000, 120'000'000};
  d.min_key_.fill(0x00);
  d.max_key_.fill(0xff);
  d.min_lsn_ = 1;
  // The largest 64-bit value would be rounded by a reader that passes numbers through a double.
  d.max_lsn_ = 18446744073709551615ULL;
  d.schema_version_min_ = 0;
  d.schema_version_max_ = 2;
  // The last member covers three states: some bytes, nullopt, and a list that is present but empty
  // and must not collapse into nullopt. In two rows the minimum and maximum differ in type, which
  // the records accept.
  d.property_stats_ = {
      {"prop_age", 1, StatScalar::int64(-3), StatScalar::int64(90), std::vector<std::uint8_t>{'H', 'L', 'L', '+'}},
      {"prop_name", 0, StatScalar::utf8("Ann"), StatScalar::large_utf8("Zoë"), std::nullopt},
      {"prop_blob", 0, StatScalar::binary({0, 255}), StatScalar::float32(0.1f), std::vector<std::uint8_t>{}},
  };
  d.kind_specific_ = NodeTableStats{7};
  d.bloom_ = BloomDescriptor{"sst/level0/x.bloom", 4294967295u, 3, 10, 1, 18446744073709551615ULL};
  d.unique_property_indices_ = {{"email", "sst/level0/x.uniq.email", 100, 3}};
  d.equality_property_indices_ = {{"city", "sst/level0/x.eq.city", 50, 2}};
  // Two labels with 2 and 1 postings make up the total of 3 given before them.
  d.label_index_ = LabelIndexDescriptor{"sst/level0/x.labels", 64, 2, 3, {{0, 2}, {4294967295u, 1}}};
  d.per_label_property_stats_ = {{0, "age", 0, StatScalar::date32(-1), StatScalar::timestamp_micros_utc(5), std::nullopt},
                                 {1, "ok", 2, StatScalar::boolean(false), StatScalar::float64(2.5), std::nullopt}};
  return d;
}

// Leaves the optional members and many numbers at their defaults. The JSON tests edit its text by
// searching for pieces such as a level of 0 or a null label_index, so giving those fields a value
// here breaks the edits.
inline SstDescriptor edge_sst() {
  SstDescriptor d;
  d.id_ = uuid_of(0x22);
  d.kind_ = SstKind::EdgesFwd;
  d.scope_ = "KNOWS";
  d.path_ = "sst/level0/e.edges";
  d.created_at_ = base::Timestamp{1'700'000'000, 0};
  // Two keys, of degree 1 and 5, agree with the key count of 2 below.
  DegreeHistogram h;
  h.add_key(1);
  h.add_key(5);
  d.kind_specific_ = EdgeTableStats{2, 0, h};
  return d;
}

inline Manifest sample_manifest() {
  Manifest m = Manifest::bootstrap(uuid_of(0x11), base::Timestamp{1'700'000'000, 1'500'000});
  m.version_ = 4;
  m.epoch_ = 2;
  m.schema_.version_ = 1;
  // The map key and the name inside the record are separate values, kept equal here.
  m.schema_.labels_["Person"] = LabelDef{"Person", {{"email", DataType::of(DataTypeKind::Utf8), false, true, true},
                                                    {"emb", DataType::float_vector(3), true, false, false}}};
  m.schema_.edge_types_["KNOWS"] = EdgeTypeDef{"KNOWS", "Person", "Person", {{"since", DataType::of(DataTypeKind::Date32), true, false, false}}};
  m.schema_.constraints_ = {{"uniq_Person_email", "Person", {"email"}, ConstraintKind::Unique}};
  m.ssts_ = {full_node_sst(), edge_sst()};
  // One segment carries a hash and the other has none.
  m.wal_segments_ = {{1, "ns/wal/0000000000000001.wal", 9, 18446744073709551615ULL}, {2, "ns/wal/0000000000000002.wal", 12, std::nullopt}};
  m.label_dict_ = Interner::from_strings({"Person", "City"});
  m.vector_indexes_ = {{"emb_idx", "Person", "emb", 3, VectorMetric::Dot, 16, 64, 1.2f, VectorQuantization::Int8}};
  m.text_indexes_ = {{"txt", "Person", {"bio", "name"}}};
  return m;
}

}  // namespace korvel::core::testing
