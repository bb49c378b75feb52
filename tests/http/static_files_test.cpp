/*
 * Serves files from a small embedded tree into a ResponseRecorder and checks status, headers and
 * body. Each request goes through the Get helper, which builds a new file system view over the
 * same constant table, so no state passes between cases. The tests cover content types, byte
 * ranges, index redirects, refused paths and HEAD.
 */
#include "http/static_files.hpp"

#include <gtest/gtest.h>

using namespace corvd;
using namespace corvd::http;

namespace {

// The expectations below depend on these entries: digits.txt has ten bytes, each digit equal to
// its offset, and _app has no index.html of its own.
const base::EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html><html>index</html>"},
    {"settings.html", "<html>settings</html>"},
    {"favicon.png", "\x89PNG\r\n\x1a\nrest"},
    {"_app/version.json", "{\"version\":\"1\"}"},
    {"_app/immutable/entry/app.js", "console.log(1)"},
    {"_app/immutable/assets/app.css", "body{}"},
    {"fonts/a.woff2", "wOF2...."},
    {"docs/index.html", "<html>docs</html>"},
    {"noext", "plain words"},
    {"digits.txt", "0123456789"},
};

// The path picks the file, while target is the request's own URL, which matters for the query kept
// in a redirect. An empty range sends no Range header.
ResponseRecorder Get(std::string_view path, std::string_view range = {}, std::string method = "GET",
                     std::string target = "/") {
  base::EmbeddedFS fs(kFiles);
  auto req = NewRequest(method, target);
  if (!range.empty()) req->headers.Set("Range", std::string(range));
  ResponseRecorder rec;
  ServeEmbeddedFile(rec, *req, fs, path);
  return rec;
}

}  // namespace

TEST(StaticFiles, ContentTypeByExtensionOrSniffing) {
  struct Case {
    std::string path, type;
  } cases[] = {
      {"/settings.html", "text/html; charset=utf-8"},
      {"favicon.png", "image/png"},
      {"_app/version.json", "application/json"},
      {"_app/immutable/entry/app.js", "text/javascript; charset=utf-8"},
      {"_app/immutable/assets/app.css", "text/css; charset=utf-8"},
      {"fonts/a.woff2", "font/woff2"},
      {"noext", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto rec = Get(c.path);
    EXPECT_EQ(rec.status, 200) << c.path;
    EXPECT_EQ(rec.headers.Get("Content-Type"), c.type) << c.path;
    EXPECT_FALSE(rec.headers.Has("Last-Modified")) << c.path;
  }
  EXPECT_EQ(Get("_app/version.json").body, "{\"version\":\"1\"}");
}

// With ten bytes the last offset is 9, so "bytes=-3" starts at 10 - 3 = 7 and "bytes=8-100" is cut
// to 8-9. A start at 10 is past the end and gives 416. A request for several ranges gets the whole
// file with 200 and no Content-Range.
TEST(StaticFiles, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "invalid range\n", "bytes */10"},
      {"bytes=5-2", 416, "invalid range\n", "bytes */10"},
      {"items=1-2", 416, "invalid range\n", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    auto rec = Get("digits.txt", c.range);
    EXPECT_EQ(rec.status, c.status) << c.range;
    EXPECT_EQ(rec.body, c.body) << c.range;
    EXPECT_EQ(rec.headers.Get("Content-Range"), c.contentRange) << c.range;
  }
  EXPECT_EQ(Get("digits.txt").headers.Get("Accept-Ranges"), "bytes");
}

TEST(StaticFiles, IndexAndFolders) {
  auto redirect = Get("index.html", {}, "GET", "/ui/index.html?x=1");
  EXPECT_EQ(redirect.status, 301);
  // The relative Location keeps the prefix the files are mounted under: from /ui/index.html a
  // client goes to /ui/?x=1.
  EXPECT_EQ(redirect.headers.Get("Location"), "./?x=1");
  EXPECT_EQ(Get("docs/index.html").headers.Get("Location"), "./");
  auto root = Get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, "<!doctype html><html>index</html>");
  EXPECT_EQ(Get("docs/").body, "<html>docs</html>");
  auto dir = Get("docs");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.headers.Get("Location"), "docs/");
  EXPECT_EQ(Get("_app/").status, 404);  // no listing
  EXPECT_EQ(Get("missing.js").status, 404);
}

// Such paths are refused with 400 rather than tidied up: "_app//version.json" would name an
// existing file if its slashes were merged.
TEST(StaticFiles, DotDotNeverLeavesTheTree) {
  for (std::string_view p : {"../etc/passwd", "_app/../../x", "a/./b", "_app//version.json"}) {
    auto rec = Get(p);
    EXPECT_EQ(rec.status, 400) << p;
  }
  EXPECT_TRUE(ValidTreePath("a/b.txt"));
  EXPECT_FALSE(ValidTreePath("a/../b"));
  // ValidTreePath takes paths relative to the tree, though ServeEmbeddedFile also accepts
  // "/settings.html".
  EXPECT_FALSE(ValidTreePath("/a"));
}

TEST(StaticFiles, HeadSendsHeadersOnly) {
  auto rec = Get("digits.txt", {}, "HEAD");
  EXPECT_EQ(rec.status, 200);
  // The length is that of the body a GET would send, not of the empty one here.
  EXPECT_EQ(rec.headers.Get("Content-Length"), "10");
  EXPECT_EQ(rec.body, "");
}
