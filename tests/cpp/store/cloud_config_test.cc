// How each cloud store builds its configuration from the environment and the URI's settings.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud_test_support.h"
#include "korvel/base/base64.h"
#include "korvel/store/cloud/azure_store.h"
#include "korvel/store/cloud/gcs_store.h"
#include "korvel/store/cloud/s3_store.h"
#include "store_test_support.h"

namespace korvel::store::testing {
namespace {

CloudSettings settings_of(CloudScheme scheme, std::string bucket, std::string container = "") {
  CloudSettings s;
  s.scheme = scheme;
  s.bucket = std::move(bucket);
  s.container = std::move(container);
  return s;
}

// Builds the store as open_cloud_backend does, with `env` as the environment.
std::expected<std::shared_ptr<ObjectStore>, std::string> open_with(const CloudSettings& s,
                                                                   std::map<std::string, std::string> env) {
  const auto lookup = env_of(std::move(env));
  switch (s.scheme) {
    case CloudScheme::S3: {
      auto c = cloud::s3_config(s, lookup);
      if (!c) return std::unexpected(c.error());
      return cloud::make_s3_store(std::move(*c));
    }
    case CloudScheme::Gcs: {
      auto c = cloud::gcs_config(s, lookup);
      if (!c) return std::unexpected(c.error());
      return cloud::make_gcs_store(std::move(*c));
    }
    case CloudScheme::Azure: {
      auto c = cloud::azure_config(s, lookup);
      if (!c) return std::unexpected(c.error());
      return cloud::make_azure_store(std::move(*c));
    }
  }
  return std::unexpected("unknown scheme");
}

TEST(CloudConfig, S3SettingsLayerTheUriOverTheEnvironment) {
  const std::map<std::string, std::string> keys = {{"AWS_ACCESS_KEY_ID", "id"}, {"AWS_SECRET_ACCESS_KEY", "secret"}};
  auto env = keys;
  env["AWS_REGION"] = "eu-west-1";
  auto c = cloud::s3_config(settings_of(CloudScheme::S3, "b"), env_of(env));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->region, "eu-west-1");
  EXPECT_TRUE(c->virtual_hosted);  // the AWS endpoint takes the bucket in the host name
  EXPECT_EQ((*cloud::make_s3_store(*c))->debug(),
            "AmazonS3 { bucket: b, region: eu-west-1, endpoint: https://s3.eu-west-1.amazonaws.com }");

  CloudSettings s = settings_of(CloudScheme::S3, "b");
  s.region = "us-west-2";
  s.endpoint = "https://minio.local:9000";
  env["AWS_ENDPOINT_URL"] = "https://ignored.example";
  c = cloud::s3_config(s, env_of(env));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->region, "us-west-2");
  EXPECT_EQ(c->endpoint, "https://minio.local:9000");
  EXPECT_FALSE(c->virtual_hosted);
}

TEST(CloudConfig, PlainHttpNeedsAllowHttpAndTheEmulatorKeyNeedsUseEmulator) {
  const std::map<std::string, std::string> s3_keys = {{"AWS_ACCESS_KEY_ID", "id"}, {"AWS_SECRET_ACCESS_KEY", "secret"}};
  const std::string refused = "the endpoint uses plain HTTP, which is refused unless allow_http is set";
  auto with = [](CloudSettings s, std::optional<std::string> endpoint, bool allow_http, bool use_emulator) {
    s.endpoint = std::move(endpoint);
    s.allow_http = allow_http;
    s.use_emulator = use_emulator;
    return s;
  };
  const CloudSettings s3 = settings_of(CloudScheme::S3, "b");
  const CloudSettings az = settings_of(CloudScheme::Azure, "devstoreaccount1", "c");
  struct Case {
    const char* name;
    CloudSettings settings;
    std::map<std::string, std::string> env;
    std::string error;  // empty: the store opens
  };
  auto env_plus = [](std::map<std::string, std::string> env, std::string k, std::string v) {
    env[std::move(k)] = std::move(v);
    return env;
  };
  const Case cases[] = {
      {"s3 http refused", with(s3, "http://127.0.0.1:9000", false, false), s3_keys, refused},
      {"s3 http allowed by the uri", with(s3, "http://127.0.0.1:9000", true, false), s3_keys, ""},
      {"s3 http allowed by the environment", with(s3, "http://127.0.0.1:9000", false, false),
       env_plus(s3_keys, "AWS_ALLOW_HTTP", "true"), ""},
      {"s3 no credentials", s3, {}, "missing credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
      {"s3 odd scheme", with(s3, "ftp://x", false, false), s3_keys, "the endpoint is not an http:// or https:// URL"},
      {"azure no credentials", az, {}, "missing credentials: set AZURE_STORAGE_ACCOUNT_KEY"},
      // The development key is never a fallback: without use_emulator a missing key stays missing.
      {"azure endpoint without emulator", with(az, "https://127.0.0.1:10000/devstoreaccount1", true, false), {},
       "missing credentials: set AZURE_STORAGE_ACCOUNT_KEY"},
      {"azure emulator needs allow_http", with(az, std::nullopt, false, true), {}, refused},
      {"azure emulator", with(az, std::nullopt, true, true), {}, ""},
      {"azure emulator from the environment", with(az, std::nullopt, true, false),
       {{"AZURE_STORAGE_USE_EMULATOR", "1"}}, ""},
      {"azure bad key", az, {{"AZURE_STORAGE_ACCOUNT_KEY", "not base64!"}}, "the account key is not valid base64"},
      {"gcs no credentials", settings_of(CloudScheme::Gcs, "b"), {},
       "missing credentials: set SERVICE_ACCOUNT (or the URI's service_account) to a service-account key file"},
      {"gcs emulator", settings_of(CloudScheme::Gcs, "b"), {{"GOOGLE_STORAGE_EMULATOR_HOST", "127.0.0.1:4443"}}, ""},
      {"gcs missing key file", settings_of(CloudScheme::Gcs, "b"), {{"SERVICE_ACCOUNT", "/nonexistent/key.json"}},
       "cannot read the service-account key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = open_with(c.settings, c.env);
    if (c.error.empty()) {
      EXPECT_TRUE(store) << store.error();
    } else {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error(), c.error);
    }
  }
}

TEST(CloudConfig, AzureEmulatorDefaultsAndKeyPrecedence) {
  CloudSettings s = settings_of(CloudScheme::Azure, "devstoreaccount1", "c");
  s.use_emulator = true;
  s.allow_http = true;
  auto published = cloud::azure_config(s, env_of({}));
  ASSERT_TRUE(published);
  EXPECT_EQ(published->endpoint, "http://127.0.0.1:10000/devstoreaccount1");
  EXPECT_EQ(published->key, *base::base64_decode(cloud::kEmulatorAccountKey));

  auto own = cloud::azure_config(s, env_of({{"AZURE_STORAGE_EMULATOR_KEY", "AAAA"}}));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->key, (std::vector<std::uint8_t>{0, 0, 0}));
  auto account = cloud::azure_config(s, env_of({{"AZURE_STORAGE_ACCOUNT_KEY", "AQID"}, {"AZURE_STORAGE_EMULATOR_KEY", "AAAA"}}));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->key, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(CloudConfig, GcsServiceAccountFileFromTheUriWins) {
  TempDir dir;
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir.path() / name) << text;
    return (dir.path() / name).string();
  };
  const std::string good = write("good.json", R"({"client_email":"svc@p.iam","private_key":"PEM","token_uri":"https://t"})");
  const std::string bad = write("bad.json", R"({"client_email":"svc@p.iam"})");
  CloudSettings s = settings_of(CloudScheme::Gcs, "b");
  s.service_account = good;
  auto c = cloud::gcs_config(s, env_of({{"SERVICE_ACCOUNT", bad}}));
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c->key);
  EXPECT_EQ(c->key->client_email, "svc@p.iam");
  EXPECT_EQ(c->key->token_uri, "https://t");
  auto from_env = cloud::gcs_config(settings_of(CloudScheme::Gcs, "b"), env_of({{"SERVICE_ACCOUNT", bad}}));
  ASSERT_FALSE(from_env);
  EXPECT_EQ(from_env.error(), "the service-account key lacks client_email or private_key");
}

}  // namespace
}  // namespace korvel::store::testing
