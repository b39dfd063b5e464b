/*
 * Checks that a column of optional strings survives being written as an Arrow IPC stream, raw or
 * in zstd frames, and read back whole, by row window, or through a cursor that keeps its place
 * between asks. The tests build a stream with the row-at-a-time builder, or with the encoder that
 * works in parts, and compare bytes, rows or exact error texts. The builder's output is the
 * reference for the parts encoder, and the source vector is the reference for the decoders. The
 * last tests go one level up, to a table reader meeting a bad codec and to merging declared
 * columns with overflow JSON.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <random>

#include "edge_test_support.h"
#include "korvel/table/edge_index_sidecar.h"
#include "korvel/table/edge_properties.h"
#include "korvel/table/edge_table_reader.h"
#include "korvel/table/prop_stream_cursor.h"
#include "korvel/table/prop_stream_parts.h"
#include "korvel/table/prop_stream_reader.h"
#include "korvel/table/prop_stream_writer.h"

namespace korvel::table {
namespace {

using testing::assemble;
using testing::id_of;
using testing::RawSection;
using testing::RawTail;

// Needs at least one non-null value: a builder that saw only nulls finishes without a stream, and
// the last line dereferences both the result and the optional inside it. The checks are EXPECT
// because gtest's ASSERT macros return without a value and so do not compile in a function that
// returns one.
EncodedPropertyStream stream_of(const std::vector<std::optional<std::string>>& values, bool compress = true) {
  PropertyStreamBuilder b("p");
  for (const auto& v : values) EXPECT_TRUE(b.append(v ? std::optional<std::string_view>(*v) : std::nullopt).has_value());
  auto done = b.finish(compress);
  EXPECT_TRUE(done.has_value() && done->has_value());
  return std::move(**done);
}

// Long enough for several compressed blocks, so a frame cut in its middle still yields its head.
std::vector<std::optional<std::string>> long_rows() {
  // The letters alone come to 300,000 bytes, and a zstd block holds at most 128 KiB of input, so
  // the frame has at least three blocks. At 5000 rows the stream also spans five batches of 1024,
  // the last one starting at row 4096.
  std::vector<std::optional<std::string>> rows;
  for (int i = 0; i < 5000; ++i) rows.push_back(std::string(60, static_cast<char>('a' + i % 26)) + std::to_string(i));
  return rows;
}

// The stream with its last block cut short.
std::vector<std::uint8_t> cut_short(std::vector<std::uint8_t> bytes) {
  // The input must hold at least 16 bytes, as the subtraction is unsigned and would wrap. The
  // parameter is a copy, so the caller's stream stays whole for comparison.
  bytes.resize(bytes.size() - 16);
  return bytes;
}

TEST(PropertyStream, BuilderOfNullsYieldsNothing) {
  PropertyStreamBuilder b("p");
  // 3000 nulls run past two batches of 1024, so the builder has to remember across batches that it
  // has seen no value.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(b.append(std::nullopt).has_value());
  auto done = b.finish(true);
  ASSERT_TRUE(done.has_value());
  // The outer result reports failure and the inner optional says whether there is a stream; a
  // column of nulls is a success with no stream.
  EXPECT_FALSE(done->has_value());
}

// The stream built in parts side by side holds the bytes the one-at-a-time builder gives: row
// counts at and around batch and part ends, nulls, empty strings, one value among nulls.
TEST(PropertyStream, PartsBuildTheSameBytesAsTheBuilder) {
  // Null is tested first, so a row matching both rules, such as 38 (38 % 7 = 3 and 38 % 11 = 5),
  // is null and not empty. Row 5 is an empty string, which has to stay distinct from null.
  const auto value = [](std::size_t row) -> std::optional<std::string> {
    if (row % 7 == 3) return std::nullopt;
    if (row % 11 == 5) return std::string();
    return "{\"since\":" + std::to_string(row * 2654435761u % 100000) + "}";
  };
  // Batches end every 1024 rows and parts every 16,384. 65537 is four full parts and one row;
  // 200003 is twelve full parts and 3395 rows, so its last part also ends inside a batch.
  for (std::size_t rows : {1, 1023, 1024, 1025, 16383, 16384, 16385, 65537, 200003}) {
    std::vector<std::optional<std::string>> values(rows);
    for (std::size_t i = 0; i < rows; ++i) values[i] = value(i);
    // Returns views into `values`, so the strings must neither move nor change while the encoder
    // runs. The callback only reads, which lets parts built side by side call it at once.
    const PropertyValueAt at = [&values](std::size_t row) {
      return values[row] ? std::optional<std::string_view>(*values[row]) : std::nullopt;
    };
    auto raw = encode_property_stream("p", rows, at, false);
    ASSERT_TRUE(raw.has_value() && raw->has_value()) << rows;
    const EncodedPropertyStream one = stream_of(values, false);
    EXPECT_EQ((*raw)->codec, kCodecRaw);
    EXPECT_TRUE((*raw)->bytes == one.bytes) << rows << " rows";
  }
}

// Compressed, a stream is one zstd frame per 16,384 rows: up to that it is the builder's one frame
// byte for byte; past it the frames start where the stream says, each stands alone, and the whole
// section decompresses, frame after frame, to the builder's stream.
TEST(PropertyStream, CompressedPartsAreIndependentFrames) {
  // These give one frame, two frames with a single row in the second, and thirteen frames.
  for (std::size_t rows : {kStreamFrameRows, kStreamFrameRows + 1, std::size_t{200003}}) {
    std::vector<std::optional<std::string>> values(rows);
    for (std::size_t i = 0; i < rows; ++i)
      if (i % 5 != 2) values[i] = std::to_string(i * 2654435761u % 100000);
    const PropertyValueAt at = [&values](std::size_t row) {
      return values[row] ? std::optional<std::string_view>(*values[row]) : std::nullopt;
    };
    auto framed = encode_property_stream("p", rows, at, true);
    ASSERT_TRUE(framed.has_value() && framed->has_value()) << rows;
    const EncodedPropertyStream& s = **framed;
    EXPECT_EQ(s.codec, kCodecZstd);
    // A single frame is marked by an empty list of starts, not by a list holding 0. The remaining
    // checks index that list, so this case ends here.
    if (rows <= kStreamFrameRows) {
      EXPECT_TRUE(s.frame_starts.empty());
      EXPECT_TRUE(s.bytes == stream_of(values, true).bytes) << rows;
      continue;
    }
    // Rounds up: for 200003 rows, (200003 + 16383) / 16384 = 13, and for 16385 rows it is 2.
    ASSERT_EQ(s.frame_starts.size(), (rows + kStreamFrameRows - 1) / kStreamFrameRows);
    for (std::size_t f = 0; f < s.frame_starts.size(); ++f) {
      // A frame ends where the next one starts, and the last ends with the section.
      const std::size_t end = f + 1 < s.frame_starts.size() ? s.frame_starts[f + 1] : s.bytes.size();
      // Equality proves that no bytes lie between frames and that none is cut. A zstd error code
      // is a huge size_t, so it cannot equal the length and fails the check too.
      EXPECT_EQ(ZSTD_findFrameCompressedSize(s.bytes.data() + s.frame_starts[f], end - s.frame_starts[f]),
                end - s.frame_starts[f])
          << "frame " << f;
    }
    const EncodedPropertyStream plain = stream_of(values, false);
    // The spare byte keeps an overlong result from passing: one extra byte would make n differ
    // from the plain size, and more would make zstd report a full buffer.
    std::vector<std::uint8_t> whole(plain.bytes.size() + 1);
    // ZSTD_decompress goes through all concatenated frames in one call, so it needs no knowledge
    // of the frame starts.
    const std::size_t n = ZSTD_decompress(whole.data(), whole.size(), s.bytes.data(), s.bytes.size());
    ASSERT_FALSE(ZSTD_isError(n));
    whole.resize(n);
    EXPECT_TRUE(whole == plain.bytes) << rows;
    auto decoded = decode_property_stream(s.bytes, s.codec, "p", rows);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, values);
  }
}

TEST(PropertyStream, PartsOfNullsYieldNothing) {
  // All null, or nothing at all: no stream; a single value far into the nulls: a stream.
  std::vector<std::optional<std::string>> nulls(70000);
  // Captures `nulls` by reference, so the value stored in row 69999 further down is seen by the
  // same callback.
  const PropertyValueAt null_at = [&nulls](std::size_t row) {
    return nulls[row] ? std::optional<std::string_view>(*nulls[row]) : std::nullopt;
  };
  for (std::size_t rows : {0, 70000}) {
    auto none = encode_property_stream("p", rows, null_at);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
  // Row 69999 falls in the fifth part (4 * 16384 = 65536), after four parts without a value. Those
  // parts must still contribute their null rows, or the bytes would differ from the builder's.
  nulls[69999] = "7";
  auto lone = encode_property_stream("p", nulls.size(), null_at, false);
  ASSERT_TRUE(lone.has_value() && lone->has_value());
  EXPECT_TRUE((*lone)->bytes == stream_of(nulls, false).bytes);
}

TEST(PropertyStream, RawAndCompressedDecodeAlike) {
  // Holds both an empty string and nulls, one of them at the end, so a decoder that confused the
  // two or dropped trailing nulls would fail.
  const std::vector<std::optional<std::string>> values = {"1", std::nullopt, "\"x\"", "", std::nullopt};
  for (bool compress : {true, false}) {
    auto s = stream_of(values, compress);
    EXPECT_EQ(s.codec, compress ? kCodecZstd : kCodecRaw);
    auto decoded = decode_property_stream(s.bytes, s.codec, "p", values.size());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(*decoded, values);
  }
}

TEST(PropertyStream, RowWindowsMatchTheWholeDecode) {
  std::vector<std::optional<std::string>> values;
  for (int i = 0; i < 3000; ++i) values.push_back(i % 7 == 3 ? std::nullopt : std::optional<std::string>(std::to_string(i * 31)));
  // The windows sit on batch edges: {1023, 2} takes the last row of the first batch and the first
  // of the second, {1024, 1024} is exactly the second batch, and {2999, 1} is the final row. {0,
  // 0} must give an empty result, not an error.
  const std::pair<std::uint64_t, std::uint64_t> windows[] = {{0, 0}, {0, 1}, {5, 3}, {1023, 2}, {1024, 1024},
                                                              {2047, 1}, {2999, 1}, {0, 3000}, {1500, 1500}};
  for (bool compress : {true, false}) {
    const auto s = stream_of(values, compress);
    for (const auto& [first, count] : windows) {
      auto rows = decode_property_rows(s.bytes, s.codec, "p", values.size(), first, count);
      ASSERT_TRUE(rows.has_value()) << rows.error().display();
      const std::vector<std::optional<std::string>> expected(values.begin() + first, values.begin() + first + count);
      EXPECT_EQ(*rows, expected) << "compress " << compress << " window " << first << "+" << count;
    }
  }
}

// The row count in the message depends on what was violated. A window past the edges reports its
// own end, 4900 + 101 = 5001, while a stream of the wrong length reports its real 5000 rows.
// Window 4800 to 4809 lies within both counts, yet it fails because its batch, rows 4096 to 4999,
// runs past the claimed 4900.
TEST(PropertyStream, RowWindowErrors) {
  const auto rows = long_rows();
  const auto s = stream_of(rows);
  const auto truncated = cut_short(s.bytes);
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint64_t edges, first, count;
    std::string message;
  } cases[] = {
      {"window beyond the edges", s.bytes, 5000, 4900, 101,
       "corrupted artefact at <edges>: property stream p row count 5001 != edge_count 5000"},
      {"stream shorter than the edges", s.bytes, 5100, 5050, 10,
       "corrupted artefact at <edges>: property stream p row count 5000 != edge_count 5100"},
      {"stream longer than the edges", s.bytes, 4900, 4800, 10,
       "corrupted artefact at <edges>: property stream p row count 5000 != edge_count 4900"},
      {"frame cut before the window", truncated, 5000, 4990, 10,
       "invariant violation: zstd decode (property stream p): incomplete frame"},
  };
  for (const auto& c : cases) {
    auto got = decode_property_rows(c.bytes, kCodecZstd, "p", c.edges, c.first, c.count);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().display(), c.message) << c.what;
  }
  // A window that ends early never needs the damaged tail.
  auto head = decode_property_rows(truncated, kCodecZstd, "p", 5000, 0, 10);
  // Rows 0 to 9 are in the first batch, which decodes from the intact front of the frame.
  ASSERT_TRUE(head.has_value()) << head.error().display();
  EXPECT_EQ(*head, std::vector<std::optional<std::string>>(rows.begin(), rows.begin() + 10));
}

// One cursor asked for windows in any order answers each as a fresh decode of those rows would.
TEST(PropertyStreamCursor, WindowsInAnyOrderMatchTheWholeDecode) {
  std::vector<std::optional<std::string>> values;
  for (int i = 0; i < 5000; ++i)
    values.push_back(i % 7 == 3 ? std::nullopt : std::optional<std::string>("v" + std::to_string(i * 31)));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows = {{0, 1},    {5, 3},      {1023, 2}, {1024, 1024},
                                                                  {2047, 1}, {4999, 1},   {0, 5000}, {2500, 2500},
                                                                  {3000, 0}, {4096, 904}, {17, 3000}};
  // The fixed seed gives the same windows on every run.
  std::mt19937 rng(5);
  for (int i = 0; i < 40; ++i) {
    const std::uint64_t first = rng() % 5000;
    // Keeps the window inside the 5000 rows and never empty: a first row of 4990 allows 1 to 10
    // rows, and 4999 allows just 1, so the modulus cannot be zero.
    windows.emplace_back(first, 1 + rng() % std::min<std::uint64_t>(50, 5000 - first));
  }
  auto descending = windows;
  // Pairs compare by first row, then by count. Descending order makes the cursor go back for rows
  // it has already passed, while ascending order lets it move forward.
  std::sort(descending.begin(), descending.end(), std::greater<>());
  auto ascending = descending;
  std::reverse(ascending.begin(), ascending.end());
  for (bool compress : {true, false}) {
    const auto s = stream_of(values, compress);
    for (const auto* order : {&windows, &ascending, &descending}) {
      // Each order gets a new cursor, so rows decoded for one order cannot help the next.
      PropStreamCursor cursor(StoredStream{base::Bytes::copy_of(std::span<const std::uint8_t>(s.bytes)), s.codec, "p",
                                           values.size()});
      std::uint64_t reached = 0;
      for (const auto& [first, count] : *order) {
        auto rows = cursor.rows(first, count);
        ASSERT_TRUE(rows.has_value()) << rows.error().display();
        EXPECT_EQ(*rows, std::vector<std::optional<std::string>>(values.begin() + first, values.begin() + first + count))
            << "compress " << compress << " window " << first << "+" << count;
        reached = std::max(reached, first + count);
        // At least, not equal: decoding goes by whole batches, and a later window nearer the start
        // does not lower the count.
        EXPECT_GE(cursor.decoded_rows(), reached);
      }
      EXPECT_TRUE(cursor.at_end());  // every order asks for the whole stream once
      EXPECT_GT(cursor.held_bytes(), 0u);
    }
  }
}

// Damage is reported to every ask that needs rows past it, and to no other: the rows before it
// are still served, by the same cursor, before and after the failure.
TEST(PropertyStreamCursor, DamageReachesOnlyTheAsksThatNeedItsRows) {
  const auto rows = long_rows();
  const auto s = stream_of(rows);
  const auto truncated = cut_short(s.bytes);
  const std::string incomplete = "invariant violation: zstd decode (property stream p): incomplete frame";
  PropStreamCursor cut(truncated, kCodecZstd, "p", 5000);
  ASSERT_TRUE(cut.rows(10, 5).has_value());
  // The second round shows that the failure is repeated with the same text and that serving the
  // head in between neither clears nor changes it.
  for (int again = 0; again < 2; ++again) {
    auto tail = cut.rows(4990, 10);
    ASSERT_FALSE(tail.has_value());
    EXPECT_EQ(tail.error().display(), incomplete);
    auto head = cut.rows(0, 10);
    ASSERT_TRUE(head.has_value()) << head.error().display();
    EXPECT_EQ(*head, std::vector<std::optional<std::string>>(rows.begin(), rows.begin() + 10));
  }
  // Row-count damage: found only by the asks that reach the stream's end.
  PropStreamCursor longer(s.bytes, kCodecZstd, "p", 4900);
  // Rows 100 to 109 need just the first batch, so the cursor has not yet met the surplus rows.
  ASSERT_TRUE(longer.rows(100, 10).has_value());
  EXPECT_EQ(longer.rows(4800, 10).error().display(),
            "corrupted artefact at <edges>: property stream p row count 5000 != edge_count 4900");
  // Rows 3000 to 3009 lie before the last batch and are still served after the failed ask.
  ASSERT_TRUE(longer.rows(3000, 10).has_value());
  PropStreamCursor shorter(s.bytes, kCodecZstd, "p", 5100);
  ASSERT_TRUE(shorter.rows(4000, 10).has_value());
  EXPECT_EQ(shorter.rows(5050, 10).error().display(),
            "corrupted artefact at <edges>: property stream p row count 5000 != edge_count 5100");
  // Here the window itself passes the claimed edges, 5050 + 100 = 5150 > 5100, and that is
  // reported instead of the stream's own length of 5000.
  EXPECT_EQ(shorter.rows(5050, 100).error().display(),
            "corrupted artefact at <edges>: property stream p row count 5150 != edge_count 5100");

  // A batch that does not validate (text that is not UTF-8 in the second batch) fails the asks
  // that take rows of it, whenever it was decoded, and no other.
  auto bad = rows;
  // The byte 0xFF cannot occur in UTF-8. Row 1500 is in the second batch, rows 1024 to 2047, and
  // the builder accepts the text, so the damage comes to light on reading.
  bad[1500] = std::string("\xff\xfe");
  const auto b = stream_of(bad);
  PropStreamCursor cursor(b.bytes, kCodecZstd, "p", 5000);
  ASSERT_TRUE(cursor.rows(4000, 10).has_value());  // decoded past the bad batch without looking at it
  // The bad row itself, a window that begins in the good first batch and runs into the bad one,
  // and a good row that shares the bad batch: all three fail, because validation covers a batch as
  // a whole.
  for (auto [first, count] : {std::pair<std::uint64_t, std::uint64_t>{1500, 1}, {1000, 100}, {2000, 1}}) {
    auto r = cursor.rows(first, count);
    ASSERT_FALSE(r.has_value()) << first;
    EXPECT_TRUE(r.error().display().starts_with("invariant violation: property IPC batch (p): ")) << r.error().display();
    // A fresh decode must give the same text, so callers see no difference between a cursor and a
    // one-off read.
    auto fresh = decode_property_rows(b.bytes, kCodecZstd, "p", 5000, first, count);
    ASSERT_FALSE(fresh.has_value());
    EXPECT_EQ(fresh.error().display(), r.error().display());
  }
  // Rows 1023 and 2048 are the direct neighbours of the bad batch and must still be served after
  // the failures.
  ASSERT_TRUE(cursor.rows(1023, 1).has_value());
  ASSERT_TRUE(cursor.rows(2048, 1).has_value());
}

TEST(PropertyStream, DecodeErrors) {
  // 1025 rows make one full batch and a second with a single row, so an edge count of 1024 is
  // passed only by that last batch.
  std::vector<std::optional<std::string>> rows(1025, "1");
  const auto s = stream_of(rows);
  auto truncated = s.bytes;
  truncated.resize(truncated.size() - 4);
  auto garbled = s.bytes;
  // Flipping all eight bits guarantees that the byte changes.
  garbled[garbled.size() / 2] ^= 0xFF;
  auto raw = stream_of(rows, false);

  // A stream whose column is not text.
  auto schema = arrow::schema({arrow::field("p", arrow::int64())});
  auto sink = *arrow::io::BufferOutputStream::Create();
  auto writer = *arrow::ipc::MakeStreamWriter(sink, schema);
  arrow::Int64Builder ints;
  ASSERT_TRUE(ints.Append(1).ok());
  // One row, matching the edge count of 1 in its case, so the column type is what fails and not
  // the row count.
  ASSERT_TRUE(writer->WriteRecordBatch(*arrow::RecordBatch::Make(schema, 1, {*ints.Finish()})).ok());
  ASSERT_TRUE(writer->Close().ok());
  auto int_stream = *sink->Finish();
  const std::vector<std::uint8_t> not_text(int_stream->data(), int_stream->data() + int_stream->size());

  // `limit` bounds the decompressed size, and raw streams are held to it as well. The 1025 rows
  // need over 1000 bytes for their text alone, before offsets and headers, so a limit of 1000 must
  // fail in both codecs.
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint8_t codec;
    std::uint64_t edges;
    std::size_t limit;
    std::string message;
  } cases[] = {
      {"more rows than edges", s.bytes, kCodecZstd, 1024, kMaxPropertyStreamBytes,
       "corrupted artefact at <edges>: property stream p row count 1025 != edge_count 1024"},
      {"fewer rows than edges", s.bytes, kCodecZstd, 1026, kMaxPropertyStreamBytes,
       "corrupted artefact at <edges>: property stream p row count 1025 != edge_count 1026"},
      {"codec 2", s.bytes, 2, 1025, kMaxPropertyStreamBytes,
       "corrupted artefact at <edges>: unknown codec 2 for property stream p"},
      {"frame cut short", truncated, kCodecZstd, 1025, kMaxPropertyStreamBytes,
       "invariant violation: zstd decode (property stream p): incomplete frame"},
      {"beyond the bound", s.bytes, kCodecZstd, 1025, 1000,
       "corrupted artefact at <edges>: property stream p decompresses beyond 1000 bytes"},
      {"raw beyond the bound", raw.bytes, kCodecRaw, 1025, 1000,
       "corrupted artefact at <edges>: property stream p decompresses beyond 1000 bytes"},
      {"not text", not_text, kCodecRaw, 1, kMaxPropertyStreamBytes,
       "invariant violation: property IPC column (p) is not Utf8"},
  };
  for (const auto& c : cases) {
    auto r = decode_property_stream(c.bytes, c.codec, "p", c.edges, c.limit);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(), c.message) << c.what;
  }
  auto g = decode_property_stream(garbled, kCodecZstd, "p", 1025);
  ASSERT_FALSE(g.has_value());
  // Where the flipped byte is noticed depends on the compressed layout: zstd may reject the frame,
  // or it may yield bytes that Arrow then rejects. Either prefix is accepted.
  EXPECT_TRUE(g.error().display().starts_with("invariant violation: zstd decode (property stream p): ") ||
              g.error().display().starts_with("invariant violation: property IPC"))
      << g.error().display();
  // Three bytes are too few for even the length prefix of an IPC message, so opening the reader
  // fails before any batch is read.
  auto junk = decode_property_stream(std::vector<std::uint8_t>{1, 2, 3}, kCodecRaw, "p", 1);
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().display().starts_with("invariant violation: property IPC reader (p): "));
}

TEST(PropertyStream, ReaderChecksTheStreamSection) {
  // A table of one edge whose stream section has codec 2.
  const auto key = id_of(1), partner = id_of(2);
  std::vector<std::uint8_t> keys(key.bytes().begin(), key.bytes().end());
  // A dense block: a count of 1, the tag and the 16 id bytes, 18 bytes in all, which is the number
  // in the offsets section below.
  std::vector<std::uint8_t> partners = {1, kTagDense};
  partners.insert(partners.end(), partner.bytes().begin(), partner.bytes().end());
  // The stream bytes are sound; the codec in the section entry is the one thing wrong.
  auto s = stream_of({"1"});
  auto f = assemble({{kSectionKeys, keys},
                     {kSectionOffsets, {0, 0, 0, 18, 0, 0}},
                     {kSectionPartners, partners},
                     {kSectionLsns, std::vector<std::uint8_t>(8, 0)},
                     {kSectionPropertyStream, s.bytes, "p", 2}},
                    RawTail{1, 1, 24, key, key}, kFlagPropertyStreams);
  auto reader = EdgeSstReader::open(base::Bytes::from_vector(f));
  // Opening succeeds, as the codec is checked when the stream is read. An unreadable property
  // therefore does not keep the table from opening.
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  EXPECT_EQ(reader->read_property_streams("p").error().display(),
            "corrupted artefact at <edges>: unknown codec 2 for property stream p");
  // A name without a stream is a success holding nothing, not an error.
  EXPECT_FALSE(reader->read_property_streams("q")->has_value());
}

TEST(EdgeProperties, DeclaredStreamsWinOverOverflow) {
  // Each value is JSON text: 5 becomes an integer and "a" in quotes a string. The DeclaredStream
  // entries point at these columns, which must outlive them.
  const PropertyColumn weight = {"5", std::nullopt};
  const PropertyColumn short_stream = {"\"a\""};  // shorter than the table
  const PropertyColumn broken = {"{", "{"};
  const DeclaredStream declared[] = {{"weight", &weight}, {"tag", &short_stream}};

  auto e0 = decode_edge_properties(R"({"weight":1,"x":true})", declared, 0);
  ASSERT_TRUE(e0.has_value()) << e0.error().display();
  // The three are weight, tag and x. Weight occurs in both sources but counts once, with the
  // declared 5 replacing the overflow's 1.
  EXPECT_EQ(e0->size(), 3u);
  EXPECT_EQ(e0->at("weight"), core::PropertyValue::i64(5));
  EXPECT_EQ(e0->at("tag"), core::PropertyValue::str("a"));

  auto e1 = decode_edge_properties(std::nullopt, declared, 1);
  ASSERT_TRUE(e1.has_value());
  EXPECT_TRUE(e1->empty()) << "a null value and a row beyond the stream add nothing";

  // Valid JSON, but an array: the overflow has to be an object of names and values.
  auto bad_overflow = decode_edge_properties("[1]", declared, 0);
  ASSERT_FALSE(bad_overflow.has_value());
  EXPECT_TRUE(bad_overflow.error().display().starts_with("json error: "));

  const DeclaredStream bad[] = {{"weight", &broken}};
  // Without overflow text the error can come only from the declared column, and it names both the
  // property and the row asked for.
  auto bad_value = decode_edge_properties(std::nullopt, bad, 1);
  ASSERT_FALSE(bad_value.has_value());
  EXPECT_TRUE(bad_value.error().display().starts_with("invariant violation: edge declared property 'weight' decode at idx 1: "))
      << bad_value.error().display();
}

}  // namespace
}  // namespace korvel::table
