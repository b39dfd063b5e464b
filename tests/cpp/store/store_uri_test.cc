#include "korvel/store/store_uri.h"

#include <filesystem>
#include <fstream>

#include "korvel/store/local_store.h"
#include "korvel/store/store_uri_internal.h"
#include "korvel/store/store_uri_text.h"
#include "store_test_support.h"

namespace korvel::store {
namespace {

namespace fs = std::filesystem;

const std::string kSupported =
    ". Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, `s3://<bucket>[/<prefix>]?ns=<ns>`, `gs://<bucket>?ns=<ns>`, "
    "`az://<account>/<container>?ns=<ns>`";

TEST(ValidateNamespace, AppliesTheRulesInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {std::string(63, 'a'), std::nullopt},
      {"0-a", std::nullopt},
      {std::string(64, 'a'), "namespace '" + std::string(64, 'a') + "' has invalid length (1..=63)"},
      {"", "namespace '' has invalid length (1..=63)"},
      {"-a", "namespace '-a' must start with [a-z0-9]"},
      {"Abc", "namespace 'Abc' must start with [a-z0-9]"},
      {"aBc", "namespace 'aBc' contains invalid char 'B' (allowed: [a-z0-9-])"},
      {"a_b", "namespace 'a_b' contains invalid char '_' (allowed: [a-z0-9-])"},
      {"a\xc3\xa9", "namespace 'a\xc3\xa9' contains invalid char '\xc3\xa9' (allowed: [a-z0-9-])"},
  };
  for (const Case& c : cases) {
    auto r = validate_namespace(c.name);
    if (!c.error) {
      EXPECT_EQ(r, c.name);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), core::CoreError::invalid_id(*c.error));
    }
  }
}

TEST(ParseStoreUri, ErrorTexts) {
  struct Case {
    std::string uri, display;
  };
  const Case cases[] = {
      {"", "unsupported URI scheme ''" + kSupported},
      {"S3://b?ns=a", "unsupported URI scheme 'S3://b?ns=a'" + kSupported},
      {"ftp://x", "unsupported URI scheme 'ftp://x'" + kSupported},
      {"memory:/", "unsupported URI scheme 'memory:/'" + kSupported},
      {"memory://", "invalid URI 'memory://': memory:// requires a namespace (e.g. memory://acme)"},
      {"memory://acme?ns=x",
       "bad namespace 'acme?ns=***': invalid identifier: namespace 'acme?ns=***' contains invalid char '?' (allowed: "
       "[a-z0-9-])"},
      // A memory namespace is the whole rest of the URI: its user-info and query values are masked
      // like a URI's, and no character of a masked part is named.
      {"memory://acme?endpoint=http://U:PASS@host",
       "bad namespace 'acme?endpoint=***': invalid identifier: namespace 'acme?endpoint=***' contains invalid char "
       "'?' (allowed: [a-z0-9-])"},
      {"memory://TOKEN@acme",
       "bad namespace '***@acme': invalid identifier: namespace '***@acme' must start with [a-z0-9]"},
      {"memory://u:p@acme",
       "bad namespace '***@acme': invalid identifier: namespace '***@acme' must start with [a-z0-9]"},
      {"s3://b?ns=http://u:p@h/x%3Fsig%3Ds",
       "bad namespace 'http://***@h/x?sig=***': invalid identifier: namespace 'http://***@h/x?sig=***' contains "
       "invalid char ':' (allowed: [a-z0-9-])"},
      {"memory://Acme", "bad namespace 'Acme': invalid identifier: namespace 'Acme' must start with [a-z0-9]"},
      {"file://",
       "invalid URI 'file://': file:// requires a directory path (e.g. file:///var/lib/korvel?ns=acme or "
       "file://./data?ns=acme)"},
      {"file://?ns=a", "invalid URI 'file://?ns=a': file:// path is empty"},
      {"file:///tmp/x", "URI 'file:///tmp/x' is missing required parameter: ns"},
      {"file:///tmp/x?ns=", "bad namespace '': invalid identifier: namespace '' has invalid length (1..=63)"},
      {"s3://?ns=a", "invalid URI 's3://?ns=a': s3:// requires a bucket name"},
      {"s3:///p?ns=a", "invalid URI 's3:///p?ns=a': s3:// requires a bucket name"},
      {"gs://?ns=a", "invalid URI 'gs://?ns=a': gs:// requires a bucket name"},
      {"az://?ns=a", "invalid URI 'az://?ns=a': az:// requires a storage account"},
      {"az://acct?ns=acme", "invalid URI 'az://acct?ns=acme': az:// requires a container: `az://<account>/<container>?ns=<ns>`"},
      {"az://acct/?ns=Acme", "invalid URI 'az://acct/?ns=Acme': az:// requires a container: `az://<account>/<container>?ns=<ns>`"},
      {"s3://b:99999?ns=a", "invalid URI 's3://b:99999?ns=a': invalid port number"},
      {"s3://b c?ns=a", "invalid URI 's3://b c?ns=a': invalid domain character"},
      {"s3://bucket", "URI 's3://bucket' is missing required parameter: ns"},
      {"s3://b?ns=a+b", "bad namespace 'a b': invalid identifier: namespace 'a b' contains invalid char ' ' (allowed: [a-z0-9-])"},
      {"s3://bucket?ns=acme", "failed to open backend for 's3://bucket?ns=acme': missing credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
      {"gs://b?ns=acme", "failed to open backend for 'gs://b?ns=acme': missing credentials: set SERVICE_ACCOUNT (or the URI's service_account) to a service-account key file"},
      {"az://a/c?ns=acme", "failed to open backend for 'az://a/c?ns=acme': missing credentials: set AZURE_STORAGE_ACCOUNT_KEY"},
      // No credential reaches a message: user-info goes, unknown keys lose their values.
      {"s3://key:secret@b?ns=acme&token=abc&region=eu",
       "failed to open backend for 's3://b?ns=acme&token=***&region=eu': missing credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
      {"file:///tmp/x?sig=abc&x", "URI 'file:///tmp/x?sig=***&x' is missing required parameter: ns"},
      {"ftp://u:p@x?k=v", "unsupported URI scheme 'ftp://x?k=***'" + kSupported},
  };
  for (const Case& c : cases) {
    auto r = parse_store_uri(c.uri);
    ASSERT_FALSE(r) << c.uri;
    EXPECT_EQ(r.error().display(), c.display) << c.uri;
  }
}

TEST(ParseStoreUri, NoCredentialReachesAMessage) {
  // Every scheme, with the secret in user-info, in an endpoint's user-info, query or fragment,
  // percent-encoded or not, and in the URI's own fragment. Whatever the error, it shows none.
  const std::string schemes[] = {"s3://bkt", "gs://bkt", "az://acct/cont", "ftp://h", "memory://g", "s3://"};
  const std::string tails[] = {
      "?ns=g&endpoint=http://U:PW0RD@127.0.0.1:9/?x=1",
      "?ns=g&endpoint=https://127.0.0.1:9/?sig=PW0RD",
      "?ns=g&endpoint=https://127.0.0.1:9/p?token=PW0RD&sv=1",
      "?ns=g&endpoint=https%3A%2F%2FU%3APW0RD%40h%2F%3Fsig%3DPW0RD",
      "?ns=g&endpoint=http://h:9/#PW0RD",
      "?ns=g&endpoint=http://h:9&allow_http=true#PW0RD",
      "?ns=G&sig=PW0RD",
      "?ns=http://U:PW0RD@h",
      "?ns=PW0RD@h",
      "?ns=g%3Fsig%3DPW0RD",
      "#PW0RD",
      "/p#PW0RD?ns=g",
  };
  for (const auto& scheme : schemes)
    for (const auto& tail : tails) {
      const std::string uri = scheme + tail;
      auto r = parse_store_uri(uri);
      if (!r) EXPECT_EQ(r.error().display().find("PW0RD"), std::string::npos) << r.error().display();
      else EXPECT_EQ(r->store->debug().find("PW0RD"), std::string::npos) << r->store->debug();
    }
  for (const std::string user_info : {"s3://key:PW0RD@b?ns=acme", "memory://key:PW0RD@acme", "memory://PW0RD@acme"}) {
    auto r = parse_store_uri(user_info);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().find("PW0RD"), std::string::npos) << r.error().display();
  }
  EXPECT_EQ(redact_url_value("https://u:p@h:1/a/b?sig=s#f"), "https://h:1/a/b?***");
  EXPECT_EQ(redact_url_value("https://h/a#f"), "https://h/a#***");
  EXPECT_EQ(redact_uri("s3://b?ns=g&endpoint=http://U:P@h:9/?x=1#f", std::vector<std::string_view>{"ns", "endpoint"}),
            "s3://b?ns=g&endpoint=http://h:9/?***#***");
}

TEST(ParseStoreUri, CloudUrisGiveTheirSettings) {
  struct Case {
    std::string uri;
    CloudScheme scheme;
    std::string bucket, container, root_prefix, ns;
  };
  const Case cases[] = {
      {"s3://bucket?ns=acme", CloudScheme::S3, "bucket", "", "tenants", "acme"},
      {"s3://bucket/a/b/?namespace=acme", CloudScheme::S3, "bucket", "", "a/b", "acme"},
      {"s3://bucket//?ns=acme", CloudScheme::S3, "bucket", "", "tenants", "acme"},
      {"gs://b/p?ns=a&ns=c", CloudScheme::Gcs, "b", "", "p", "c"},
      {"gs://b?ns=a%2Db", CloudScheme::Gcs, "b", "", "tenants", "a-b"},
      {"az://acct/cont?ns=acme", CloudScheme::Azure, "acct", "cont", "tenants", "acme"},
      {"az://acct/cont/?ns=acme", CloudScheme::Azure, "acct", "cont", "tenants", "acme"},
      {"az://acct/cont/p/q/?ns=acme", CloudScheme::Azure, "acct", "cont", "p/q", "acme"},
  };
  for (const Case& c : cases) {
    auto r = parse_cloud_uri(c.uri, c.scheme);
    ASSERT_TRUE(r) << c.uri << ": " << r.error().display();
    EXPECT_EQ(r->settings.bucket, c.bucket) << c.uri;
    EXPECT_EQ(r->settings.container, c.container) << c.uri;
    EXPECT_EQ(r->paths, NamespacePaths(c.root_prefix, c.ns)) << c.uri;
  }

  auto s3 = parse_cloud_uri("s3://b?ns=a&region=eu-west-1&endpoint=http%3A%2F%2Flocalhost%3A9000&allow_http=yes",
                            CloudScheme::S3);
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->settings.region, "eu-west-1");
  EXPECT_EQ(s3->settings.endpoint, "http://localhost:9000");
  EXPECT_TRUE(s3->settings.allow_http);
  // Only the exact true spellings switch a setting on.
  for (const char* v : {"TRUE", "", "0", "no", " yes"}) {
    auto r = parse_cloud_uri(std::string("s3://b?ns=a&allow_http=") + v, CloudScheme::S3);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->settings.allow_http) << v;
  }
  auto az = parse_cloud_uri("az://a/c?ns=x&use_emulator=1&allow_http=true&region=ignored", CloudScheme::Azure);
  ASSERT_TRUE(az);
  EXPECT_TRUE(az->settings.use_emulator && az->settings.allow_http);
  EXPECT_FALSE(az->settings.region);
  auto gs = parse_cloud_uri("gs://b?ns=x&service_account=/keys/sa.json", CloudScheme::Gcs);
  ASSERT_TRUE(gs);
  EXPECT_EQ(gs->settings.service_account, "/keys/sa.json");
}

TEST(ParseStoreUri, MemoryStoresArePrivate) {
  auto a = parse_store_uri("memory://acme");
  auto b = parse_store_uri("memory://acme");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->paths, NamespacePaths("", "acme"));
  ASSERT_TRUE(a->store->put(testing::path("acme/k"), testing::bytes("v")));
  EXPECT_TRUE(b->store->head(testing::path("acme/k")).error().is_not_found());
}

TEST(ParseStoreUri, FileUrisCreateTheDirectoryRelativeToTheWorkingDirectory) {
  testing::TempDir tmp;
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto r = parse_store_uri("file://./data?ns=acme");
  fs::current_path(old_cwd);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->paths, NamespacePaths("", "acme"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "data" / ".korvel"));
  EXPECT_EQ(r->store->debug(), "LocalFileObjectStore { root: \"./data\" }");
  ASSERT_TRUE(r->store->put(r->paths.object_path({"k"}), testing::bytes("v"), Update{}));
  EXPECT_TRUE(fs::exists(tmp.path() / "data" / "acme" / "k"));

  std::ofstream(tmp.path() / "file") << "x";
  auto blocked = parse_store_uri("file://" + (tmp.path() / "file" / "sub").string() + "?ns=acme");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is<UriError::BackendOpen>());
  EXPECT_TRUE(blocked.error().display().find("': Generic LocalFileObjectStore error: cannot create ") != std::string::npos)
      << blocked.error().display();
}

}  // namespace
}  // namespace korvel::store
