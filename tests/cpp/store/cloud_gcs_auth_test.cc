// Service-account authentication of the GCS store: the signed assertion, the token exchange and
// the bearer token on requests, against a key made here and scripted loopback servers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "cloud_scripted_server.h"
#include "korvel/base/base64.h"
#include "korvel/store/cloud/gcs_auth.h"
#include "korvel/store/cloud/gcs_store.h"
#include "store_test_support.h"

namespace korvel::store::testing {
namespace {

struct TestKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string pem;
};

TestKey make_key() {
  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return {key, std::string(data, static_cast<std::size_t>(len))};
}

std::string from_base64url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s.push_back('=');
  auto bytes = base::base64_decode(s);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad base64>";
}

TEST(CloudGcsAuth, AssertionIsSignedWithTheKeyAndNamesIssuerAudienceAndLifetime) {
  const TestKey k = make_key();
  const cloud::ServiceAccountKey key{"svc@proj.iam.gserviceaccount.com", k.pem, "https://oauth.example/token"};
  auto jwt = cloud::service_account_jwt(key, "scope-x", std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  ASSERT_TRUE(jwt) << jwt.error();
  const std::size_t dot1 = jwt->find('.'), dot2 = jwt->rfind('.');
  EXPECT_EQ(from_base64url(jwt->substr(0, dot1)), R"({"alg":"RS256","typ":"JWT"})");
  EXPECT_EQ(from_base64url(jwt->substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"iss":"svc@proj.iam.gserviceaccount.com","scope":"scope-x","aud":"https://oauth.example/token","iat":1000,"exp":4600})");

  const std::string signed_part = jwt->substr(0, dot2), signature = from_base64url(jwt->substr(dot2 + 1));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, k.key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()),
            1);

  EXPECT_FALSE(cloud::service_account_jwt({"a", "not a key", "t"}, "s", {}));
}

TEST(CloudGcsAuth, RequestsCarryTheExchangedTokenWhichIsReused) {
  const TestKey k = make_key();
  ScriptedServer oauth({{200, "Content-Type: application/json\r\n", R"({"access_token":"tok-1","expires_in":3600})"}});
  ScriptedServer gcs({{200, "", R"({"name":"a/b","size":"3","generation":"7","etag":"CAE=","updated":"2024-01-02T03:04:05.678Z"})"}});
  cloud::GcsConfig config;
  config.bucket = "bkt";
  config.base_url = gcs.url();
  config.key = cloud::ServiceAccountKey{"svc@p", k.pem, oauth.url() + "/token"};
  auto store = *cloud::make_gcs_store(std::move(config));
  for (int i = 0; i < 2; ++i) {
    auto meta = store->head(path("a/b"));
    ASSERT_TRUE(meta) << meta.error().display();
    EXPECT_EQ(meta->size, 3u);
    EXPECT_EQ(meta->version, "7");
    EXPECT_EQ(meta->e_tag, "CAE=");
  }
  ASSERT_EQ(oauth.requests().size(), 1u);
  EXPECT_TRUE(oauth.requests()[0].starts_with("POST /token HTTP/1.1")) << oauth.requests()[0];
  ASSERT_EQ(gcs.requests().size(), 2u);
  EXPECT_TRUE(gcs.requests()[1].starts_with("GET /storage/v1/b/bkt/o/a%2Fb HTTP/1.1")) << gcs.requests()[1];
  EXPECT_NE(gcs.requests()[1].find("authorization: Bearer tok-1"), std::string::npos) << gcs.requests()[1];

  // A refused exchange fails the request with the status only.
  ScriptedServer refusing({{401, "", R"({"error":"invalid_grant","error_description":"secret details"})"}});
  cloud::GcsConfig bad;
  bad.bucket = "bkt";
  bad.base_url = gcs.url();
  bad.key = cloud::ServiceAccountKey{"svc@p", k.pem, refusing.url() + "/token"};
  auto failed = (*cloud::make_gcs_store(std::move(bad)))->head(path("a/b"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Generic GCS error: HEAD bkt/a/b: authentication failed: token request answered HTTP 401");
}

}  // namespace
}  // namespace korvel::store::testing
