// The embedded interface table and the helpers that serve it.
#include "shell/assets.h"

#include <gtest/gtest.h>

#include "shell/app_config.h"

namespace qm::shell {
namespace {

TEST(AssetTable, EveryEmbeddedFileDecompressesToItsSize) {
  const AssetTable& t = embedded_assets();
  ASSERT_GE(t.count, 1u);
  ASSERT_NE(find_asset(t, "/"), nullptr);
  EXPECT_EQ(find_asset(t, "/"), find_asset(t, "/index.html"));
  EXPECT_EQ(find_asset(t, "/index.htm"), nullptr);
  EXPECT_EQ(find_asset(t, "index.html"), nullptr);
  for (std::size_t i = 0; i < t.count; ++i) {
    SCOPED_TRACE(t.items[i].path);
    auto plain = decompress_asset(t.items[i]);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), t.items[i].size);
  }
  ASSERT_GE(t.hash_count, 1u);
  for (std::size_t i = 0; i < t.hash_count; ++i) {
    const std::string h = t.script_hashes[i];
    EXPECT_EQ(h.rfind("sha256-", 0), 0u) << h;
    EXPECT_EQ(h.size(), 7u + 44u) << h;  // base64 of 32 bytes
  }
}

TEST(AssetTable, DamagedStreamIsAnErrorNotACrash) {
  const EmbeddedAsset& index = *find_asset(embedded_assets(), "/index.html");
  std::string br(reinterpret_cast<const char*>(index.br), index.br_size);
  EXPECT_FALSE(brotli_decompress(br.substr(0, br.size() / 2), index.size));
  EXPECT_FALSE(brotli_decompress(br, index.size + 1));
  EXPECT_FALSE(brotli_decompress(br, index.size - 1));
  EXPECT_FALSE(brotli_decompress("not brotli at all", 10));
}

TEST(AssetTable, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-Bq9.js", "text/javascript; charset=utf-8"},
      {"/assets/style.CSS", "text/css; charset=utf-8"},
      {"/logo.png", "image/png"},
      {"/x.JPEG", "image/jpeg"},
      {"/assets/f.woff2", "font/woff2"},
      {"/a.dir/noext", "application/octet-stream"},
      {"/unknown.xyz", "application/octet-stream"},
  };
  for (const auto& tc : cases) EXPECT_EQ(content_type_for(tc.path), tc.type) << tc.path;
}

TEST(AssetTable, AcceptEncodingOffersOfBrotli) {
  struct Case {
    const char* header;
    bool br;
  };
  const std::vector<Case> cases = {
      {"br", true},
      {"gzip, deflate, br", true},
      {"gzip, br;q=0.5", true},
      {" br ; q=1", true},
      {"br;q=0", false},
      {"br;q=0.0, gzip", false},
      {"gzip", false},
      {"", false},
      {"brotli", false},
      {"xbr", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(accepts_brotli(tc.header), tc.br) << tc.header;
}

TEST(AssetTable, PolicyOfThePage) {
  CspHosts hosts;
  hosts.api_origin = "https://api.example";
  const std::string csp =
      content_security_policy(hosts, "http://127.0.0.1:4242", {"sha256-AAA=", "sha256-BBB="});
  EXPECT_EQ(
      csp,
      "default-src 'self'; connect-src http://127.0.0.1:4242 https://api.example; "
      "img-src 'self' asset: http://asset.localhost data:; "
      "script-src 'self' 'sha256-AAA=' 'sha256-BBB='; worker-src 'self' blob:; "
      "style-src 'self' 'unsafe-inline'; font-src 'self'; base-uri 'self'; form-action 'self'; "
      "frame-ancestors 'none'; object-src 'none'");
  EXPECT_EQ(url_origin("https://api.example/v2/users?x=1"), "https://api.example");
  EXPECT_EQ(url_origin("HTTP://h:8080"), "http://h:8080");
  EXPECT_EQ(url_origin("no scheme"), std::nullopt);
  EXPECT_EQ(url_origin("https://"), std::nullopt);
}

}  // namespace
}  // namespace qm::shell
