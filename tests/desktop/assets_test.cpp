/*
 * Checks how page paths resolve to embedded assets, and the digests, decoding and content types
 * that go with them. Resolve turns a loose path into a key and falls back to /index.html when
 * nothing matches, whereas Get wants the exact key and returns nothing for an unknown one.
 */
#include "desktop/assets.hpp"

#include <gtest/gtest.h>

namespace corvd::desktop {
namespace {

TEST(DesktopAssetTable, Resolution) {
  const auto& table = AssetTable::Builtin();
  auto index = table.Get("/index.html");
  ASSERT_TRUE(index);
  struct Case {
    std::string path, key;
  };
  // Resolution undoes percent escapes (%73 is "s"), drops a trailing slash and supplies a left-out
  // .html. Even a missing icon or script gets the index page, not a failure.
  const Case cases[] = {
      {"/splashscreen.html", "/splashscreen.html"},
      {"/splashscreen", "/splashscreen.html"},
      {"/crash", "/crash.html"},
      {"/settings/", "/settings.html"},
      {"/%73plashscreen.html", "/splashscreen.html"},
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/favicon.ico", "/index.html"},
      {"/ui/_app/env.js", "/index.html"},
      {"/_app/env.js", "/_app/env.js"},
      {"/../splashscreen.html", "/index.html"},  // no key holds a dot-dot segment
  };
  for (const auto& c : cases) {
    auto r = table.Resolve(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
    EXPECT_EQ(r->bytes, *table.Get(c.key)) << c.path;
  }
  auto splash = table.Resolve("/splashscreen");
  EXPECT_NE(splash->bytes.find("Starting..."), std::string::npos);
}

TEST(DesktopAssetTable, RoutePagesAndScriptDigests) {
  const auto& table = AssetTable::Builtin();
  // These names have no leading slash, and Resolve still finds the key that has one.
  for (const char* page : {"settings", "administrator", "account", "mcp", "vaults"})
    EXPECT_EQ(table.Resolve(page)->key, "/" + std::string(page) + ".html") << page;
  size_t scripts = 0;
  // Each comparison adds 0 or 1, so this counts the .js keys.
  for (const auto& key : table.Keys()) scripts += key.ends_with(".js");
  auto digests = table.ScriptDigests();
  EXPECT_EQ(digests.size(), scripts);
  for (const auto& d : digests) {
    // The opening quote and "sha256-" take 8 characters, the base64 of a 32-byte hash 44 and the
    // closing quote 1, which makes 53.
    EXPECT_EQ(d.size(), 53u) << d;
    EXPECT_TRUE(d.starts_with("'sha256-") && d.ends_with("'")) << d;
  }
}

TEST(DesktopAssetTable, DamagedStreamIsMissing) {
  EXPECT_EQ(BrotliDecode("not a brotli stream at all"), std::nullopt);
  EXPECT_EQ(AssetTable::Builtin().Get("/nope.html"), std::nullopt);
}

TEST(DesktopAssetTable, ContentTypes) {
  EXPECT_EQ(ContentTypeFor("/a.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("/_app/x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("/favicon.png"), "image/png");
  EXPECT_EQ(ContentTypeFor("/blob"), "application/octet-stream");
}

}  // namespace
}  // namespace corvd::desktop
