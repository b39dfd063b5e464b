// Request signing of the cloud stores, pinned to published examples and to round trips.
#include <gtest/gtest.h>

#include <chrono>

#include "korvel/store/cloud/sigv4.h"
#include "korvel/store/cloud/signing.h"

namespace korvel::store::cloud {
namespace {

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(y) / m / d);
}

std::string header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "";
}

TEST(CloudSigning, SigV4MatchesThePublishedGetObjectExample) {
  SigV4Request req{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {{"range", "bytes=0-9"}},
                   sha256_hex(std::string_view())};
  sign_v4(req, AwsCredentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt},
          "us-east-1", "s3", utc(2013, 5, 24));
  EXPECT_EQ(header(req.headers, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(header(req.headers, "x-amz-date"), "20130524T000000Z");
}

TEST(CloudSigning, CanonicalQuerySortsAndEncodesEveryPart) {
  EXPECT_EQ(canonical_query({{"prefix", "a b/c"}, {"list-type", "2"}, {"uploads", ""}}),
            "list-type=2&prefix=a%20b%2Fc&uploads=");
  EXPECT_EQ(uri_encode("ns/50%25 done/~x", true), "ns/50%2525%20done/~x");
}

}  // namespace
}  // namespace korvel::store::cloud
