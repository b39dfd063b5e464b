/*
 * Holds the parts of a cloud store that don't depend on one service: error texts, date and number
 * parsing, a small XML scanner, and the handling of downloads and listings. The parsers return
 * nullopt on malformed text and leave the fallback to the caller. download_result turns a GET
 * answer into bytes with their range, and coalesced_get_ranges builds on a store's get to serve
 * many ranges with fewer requests. paged_lister wraps a page fetcher into a lister that hands out
 * one object at a time.
 */
#include "korvel/store/cloud/cloud_common.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <future>
#include <numeric>

#include "korvel/base/time.h"

namespace korvel::store::cloud {
namespace {

// Starts with an empty page and no token, so the first call to next() fetches the first page.
// After that a page is fetched only when the current one is used up.
class PagedLister final : public ObjectLister {
 public:
  explicit PagedLister(PageFetcher fetch) : fetch_(std::move(fetch)) {}
  Result<std::optional<ObjectMeta>> next() override {
    // A loop, because a page may hold no objects and still carry a token for the next one.
    while (pos_ == page_.objects.size()) {
      if (done_) return std::nullopt;
      auto page = fetch_(token_);
      if (!page) {
        // A failed fetch ends the listing: the error is returned once, and later calls return
        // nullopt without fetching again.
        done_ = true;
        return std::unexpected(std::move(page.error()));
      }
      page_ = std::move(*page);
      pos_ = 0;
      token_ = page_.next_token;
      done_ = !token_ || token_->empty();
    }
    // The object is moved out of the page, and pos_ moves past it so that it isn't handed out
    // again.
    return std::move(page_.objects[pos_++]);
  }

 private:
  PageFetcher fetch_;
  ListPage page_;
  std::size_t pos_ = 0;
  std::optional<std::string> token_;
  bool done_ = false;
};

// Fractions finer than Timestamp's own resolution are cut off.
Timestamp to_timestamp(const base::Timestamp& t) {
  return Timestamp(std::chrono::duration_cast<Timestamp::duration>(std::chrono::seconds(t.seconds) +
                                                                   std::chrono::nanoseconds(t.nanos)));
}

// Works in one pass and never reads its own output again, so &amp;lt; becomes &lt; and not a bare
// bracket. Unknown or malformed entities are copied unchanged, and an ampersand with no semicolon
// after it stays as it is.
std::string xml_unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    const std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos) {
      out.push_back('&');
      continue;
    }
    const std::string_view entity = s.substr(i + 1, semi - i - 1);
    std::optional<unsigned long> code;
    if (entity == "amp") out.push_back('&');
    else if (entity == "lt") out.push_back('<');
    else if (entity == "gt") out.push_back('>');
    else if (entity == "quot") out.push_back('"');
    else if (entity == "apos") out.push_back('\'');
    else if (entity.size() > 1 && entity[0] == '#') {
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      const std::string digits(entity.substr(hex ? 2 : 1));
      char* end = nullptr;
      const unsigned long v = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // The whole text must be digits of the chosen base, and the value at most 0x10FFFF, the last
      // Unicode code point. Otherwise code stays empty and the entity is copied as it stands.
      if (!digits.empty() && end != nullptr && *end == '\0' && v <= 0x10FFFF) code = v;
      if (!code) {
        out.append(s.substr(i, semi - i + 1));
      } else if (*code < 0x80) {
        out.push_back(static_cast<char>(*code));
      } else if (*code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (*code >> 6)));
        out.push_back(static_cast<char>(0x80 | (*code & 0x3F)));
      } else if (*code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (*code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((*code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (*code & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (*code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((*code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((*code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (*code & 0x3F)));
      }
    } else {
      out.append(s.substr(i, semi - i + 1));
    }
    // Jumps to the semicolon, and the loop's own step then moves past it.
    i = semi;
  }
  return out;
}

}  // namespace

// Gives texts such as "GET data/a.txt: HTTP 404 (BlobNotFound)"; the parentheses are dropped when
// the service sent no code.
std::string status_text(const RequestSubject& who, std::string_view operation, std::string_view key, long status,
                        std::string_view service_code) {
  std::string text = fmt::format("{} {}/{}: HTTP {}", operation, who.bucket, key, status);
  if (!service_code.empty()) text += fmt::format(" ({})", service_code);
  return text;
}

// Only 404 gets its own kind of error, so callers can tell a missing object from other failures
// without reading the text.
StoreError status_error(const RequestSubject& who, std::string_view operation, std::string_view key, long status,
                        std::string_view service_code) {
  std::string text = status_text(who, operation, key, status, service_code);
  if (status == 404) return StoreError::not_found(std::string(key), std::move(text));
  return StoreError::generic(std::string(who.store), std::move(text));
}

// Used when there is no HTTP status to report, so the text carries the transport's own message
// instead.
StoreError transport_failure(const RequestSubject& who, std::string_view operation, std::string_view key,
                             const TransportError& error) {
  return StoreError::generic(std::string(who.store),
                             fmt::format("{} {}/{}: request failed: {}", operation, who.bucket, key, error.message));
}

std::optional<Timestamp> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length check comes first, as it keeps the fixed positions used below within the text.
  if (text.size() != 29 || text.substr(25) != " GMT") return std::nullopt;
  auto num = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  // In the example above the day is at 5, the month at 8, the year at 12 and the time at 17, 20
  // and 23. The weekday is not looked at.
  auto day = num(5, 2), year = num(12, 4), hour = num(17, 2), minute = num(20, 2), second = num(23, 2);
  if (!day || !year || !hour || !minute || !second) return std::nullopt;
  unsigned month = 0;
  for (unsigned m = 0; m < 12; ++m) {
    if (text.substr(8, 3) == kMonths[m]) month = m + 1;
  }
  if (month == 0) return std::nullopt;
  const std::int64_t days = base::days_from_civil(base::CivilDate{*year, month, static_cast<unsigned>(*day)});
  // The time of day is added in seconds: 08:49:37 is 28800 + 2940 + 37 = 31777.
  return to_timestamp(base::Timestamp{days * base::kSecondsPerDay + *hour * 3600 + *minute * 60 + *second, 0});
}

std::optional<Timestamp> parse_iso_time(std::string_view text) {
  auto t = base::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return to_timestamp(*t);
}

// Returns the inner text of each matching element as views into doc, so doc must outlive them. It
// searches for text and doesn't track depth: an element ends at the first closing tag of its name,
// so a tag nested in itself isn't supported. A cut-off element ends the scan, and those found
// before it are kept.
std::vector<std::string_view> xml_elements(std::string_view doc, std::string_view tag) {
  std::vector<std::string_view> out;
  const std::string open = fmt::format("<{}", tag), close = fmt::format("</{}>", tag);
  std::size_t pos = 0;
  while ((pos = doc.find(open, pos)) != std::string_view::npos) {
    const std::size_t after_name = pos + open.size();
    if (after_name >= doc.size()) break;
    const char next = doc[after_name];
    // The search for <Blob also hits <Blobs>, so the next character must end the name. A longer
    // name is stepped over and the search goes on behind it.
    if (next != '>' && next != ' ' && next != '/') {
      pos = after_name;
      continue;
    }
    const std::size_t gt = doc.find('>', after_name);
    if (gt == std::string_view::npos) break;
    if (doc[gt - 1] == '/') {  // <Tag/>
      // An empty element still counts, as an empty view, so callers can tell it from an absent
      // one.
      out.emplace_back();
      pos = gt + 1;
      continue;
    }
    const std::size_t end = doc.find(close, gt + 1);
    if (end == std::string_view::npos) break;
    out.push_back(doc.substr(gt + 1, end - gt - 1));
    pos = end + close.size();
  }
  return out;
}

// Entities are decoded only after the elements are cut out, so an escaped bracket in a value can't
// be taken for a tag.
std::vector<std::string> xml_values(std::string_view doc, std::string_view tag) {
  std::vector<std::string> out;
  for (std::string_view inner : xml_elements(doc, tag)) out.push_back(xml_unescape(inner));
  return out;
}

// Takes the first match at any depth. nullopt means that the tag is absent, and an empty string
// that it holds nothing.
std::optional<std::string> xml_value(std::string_view doc, std::string_view tag) {
  auto values = xml_elements(doc, tag);
  if (values.empty()) return std::nullopt;
  return xml_unescape(values.front());
}

// Handles each input character once, so the ampersands it writes aren't escaped again.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop can't
  // overflow and needs no check. Signs and spaces are refused as well.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Expects a successful answer, as the caller has already turned other statuses into errors. It
// fills in meta.size, which for a partial answer is the size of the whole object and not of the
// body.
Result<GetResult> download_result(const RequestSubject& who, const ObjectPath& path, const HttpResponse& r,
                                  ObjectMeta meta, const std::optional<ByteRange>& asked) {
  if (r.status == 206) {
    // "bytes <first>-<last>/<total>"
    const std::string content_range = r.header("content-range").value_or("");
    std::string_view v = content_range;
    std::optional<std::uint64_t> first, last, total;
    if (v.starts_with("bytes ")) {
      v.remove_prefix(6);
      const std::size_t dash = v.find('-'), slash = v.find('/');
      if (dash != std::string_view::npos && slash != std::string_view::npos && dash < slash) {
        first = parse_u64(v.substr(0, dash));
        last = parse_u64(v.substr(dash + 1, slash - dash - 1));
        total = parse_u64(v.substr(slash + 1));
      }
    }
    // The order matters: first and last are compared before they are subtracted, so the unsigned
    // length can't wrap. An unknown total, sent as an asterisk, fails parse_u64 and is refused
    // too.
    if (!first || !last || !total || *first > *last || *last >= *total || r.body.size() != *last - *first + 1) {
      return std::unexpected(StoreError::generic(std::string(who.store),
                                                 status_text(who, "GET", path.text(), 206, "malformed range answer")));
    }
    meta.size = *total;
    // The header's last byte is inclusive and ByteRange's end exclusive: "bytes 0-99/1000" with
    // 100 bytes gives start 0, end 100 and size 1000.
    return GetResult{r.body, std::move(meta), ByteRange{*first, *last + 1}};
  }
  meta.size = r.body.size();
  ByteRange range{0, r.body.size()};
  base::Bytes bytes = r.body;
  // A server may ignore the range and send the whole object, so the asked part is cut out here.
  // Start 10 and end 20 of a 100-byte body become a slice of 10 bytes at offset 10.
  if (asked) {
    KORVEL_ASSIGN_OR_RETURN(range, clamp_range(*asked, r.body.size(), std::string(who.store), path));
    bytes = r.body.slice(range.start, range.end - range.start);
  }
  return GetResult{std::move(bytes), std::move(meta), range};
}

Result<std::vector<base::Bytes>> coalesced_get_ranges(ObjectStore& store, const ObjectPath& path,
                                                      const std::vector<ByteRange>& ranges) {
  for (const ByteRange& r : ranges) {
    // clamp_range is called only for its error, which is read unchecked, so it must fail for a
    // start beyond the end.
    if (r.start > r.end) return std::unexpected(clamp_range(r, r.start, "object store", path).error());
  }
  // Sorts indexes instead of the ranges, so each result can go back to the place its range had in
  // the request.
  std::vector<std::size_t> order(ranges.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ranges[a].start < ranges[b].start; });
  struct Group {
    ByteRange span;
    std::vector<std::size_t> members;
  };
  std::vector<Group> groups;
  for (std::size_t i : order) {
    const ByteRange& r = ranges[i];
    // As starts only grow, comparing with the last group is enough. Ranges that overlap, touch or
    // lie at most kCoalesceGap apart share one request, and the bytes between them are fetched and
    // not used.
    if (!groups.empty() && r.start <= groups.back().span.end + kCoalesceGap) {
      // The maximum is needed when a range lies inside the group: after 0 to 100, a range 10 to 20
      // must not pull the end back to 20.
      groups.back().span.end = std::max(groups.back().span.end, r.end);
      groups.back().members.push_back(i);
    } else {
      groups.push_back(Group{r, {i}});
    }
  }
  std::vector<std::future<Result<GetResult>>> fetches;
  fetches.reserve(groups.size());
  for (const Group& g : groups) {
    // Each group gets its own thread, so the store's get must allow concurrent calls. store and
    // path are held by reference, which works because the futures are finished before this
    // function returns.
    fetches.push_back(std::async(std::launch::async, [&store, &path, span = g.span] {
      return store.get(path, GetOptions{span});
    }));
  }
  std::vector<base::Bytes> out(ranges.size());
  std::optional<StoreError> failure;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    auto got = fetches[gi].get();  // every fetch is waited for, even after a failure
    if (!got) {
      // Only the first failure, in order of range start, is kept and returned; the results of the
      // other groups are then dropped.
      if (!failure) failure = std::move(got.error());
      continue;
    }
    for (std::size_t i : groups[gi].members) {
      // The object's size is known only now, so each range is checked against it here rather than
      // before the fetch.
      auto r = clamp_range(ranges[i], got->meta.size, "object store", path);
      if (!r) {
        if (!failure) failure = std::move(r.error());
        continue;
      }
      // Turns an object offset into one within the fetched bytes: in a group from 100 to 300, the
      // range 150 to 200 starts at 50 and is 50 long. The maximum keeps the unsigned subtraction
      // from wrapping.
      const std::uint64_t from = std::max(r->start, got->range.start) - got->range.start;
      out[i] = got->bytes.slice(from, r->end - r->start);
    }
  }
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

std::unique_ptr<ObjectLister> paged_lister(PageFetcher fetch) { return std::make_unique<PagedLister>(std::move(fetch)); }

std::optional<ObjectPath> listed_path(std::string_view key) { return ObjectPath::parse(key); }

// The added slash limits the match to whole path segments: prefix a becomes a/, which doesn't
// match ab. The root gets no slash, so it doesn't narrow the listing.
std::string list_prefix(const ObjectPath& prefix) { return prefix.is_root() ? std::string() : prefix.text() + "/"; }

std::expected<void, std::string> check_endpoint_scheme(std::string_view endpoint, bool allow_http) {
  if (endpoint.starts_with("https://")) return {};
  if (endpoint.starts_with("http://")) {
    if (allow_http) return {};
    return std::unexpected("the endpoint uses plain HTTP, which is refused unless allow_http is set");
  }
  // The endpoint itself is not quoted: it may carry user-info.
  return std::unexpected("the endpoint is not an http:// or https:// URL");
}

}  // namespace korvel::store::cloud
