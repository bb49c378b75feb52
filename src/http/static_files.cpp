/*
 * Answers a request for a path in an embedded tree with a file's bytes, a redirect or an error.
 * ServeEmbeddedFile strips the outer slashes and checks the segments, then tries the path as a
 * file and after that as a folder with an index page. What it finds goes to Serve, which takes the
 * content type from the extension, or else from the data, and narrows the body to a requested byte
 * range. No state is kept from one call to the next.
 */
#include "http/static_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "http/reply.hpp"

namespace corvd::http {

namespace {

// A range already fitted to the file: start + length is never past its size, so Serve can cut the
// body without further checks.
struct ByteRange {
  std::size_t start = 0;
  std::size_t length = 0;
};

// Only with One has ParseRange filled in its out parameter.
enum class RangeResult { None, One, Many, Unsatisfiable };

// Accepts plain digits only: a sign, trailing text or a value too large for size_t fails. On
// failure out may still have changed ("12x" leaves 12 in it), so callers must not use it then.
bool ParseNumber(std::string_view s, std::size_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses "bytes=a-b[, ...]" against a file of size bytes.
RangeResult ParseRange(std::string_view header, std::size_t size, ByteRange& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return RangeResult::Unsatisfiable;
  std::string_view specs = header.substr(kPrefix.size());
  std::vector<ByteRange> ranges;
  bool anyValid = false;
  while (!specs.empty()) {
    auto comma = specs.find(',');
    std::string_view spec = Trim(specs.substr(0, comma));
    specs = comma == std::string_view::npos ? std::string_view() : specs.substr(comma + 1);
    // Empty list items are skipped, so "bytes=0-1,,5-6" holds two ranges.
    if (spec.empty()) continue;
    auto dash = spec.find('-');
    // A malformed item rejects the whole header, even beside good ones, whereas an item that
    // merely selects nothing is skipped.
    if (dash == std::string_view::npos) return RangeResult::Unsatisfiable;
    std::string_view a = Trim(spec.substr(0, dash)), b = Trim(spec.substr(dash + 1));
    ByteRange r;
    if (a.empty()) {
      // "-n": the last n bytes.
      std::size_t n = 0;
      if (!ParseNumber(b, n)) return RangeResult::Unsatisfiable;
      if (n == 0) continue;
      // Keeps the subtraction below from wrapping when more is asked for than there is. With size
      // 10, "-3" gives start 7 and length 3, and "-50" gives the whole file.
      n = std::min(n, size);
      r.start = size - n;
      r.length = n;
    } else {
      std::size_t start = 0;
      if (!ParseNumber(a, start)) return RangeResult::Unsatisfiable;
      // This also catches every start in an empty file, so size - 1 below cannot wrap.
      if (start >= size) continue;  // this range lies past the end
      std::size_t end = size - 1;
      if (!b.empty()) {
        // The order is checked before the end is clipped, so "5-3" is malformed while "4-99" of 10
        // bytes becomes 4 to 9, length 6.
        if (!ParseNumber(b, end) || end < start) return RangeResult::Unsatisfiable;
        end = std::min(end, size - 1);
      }
      r.start = start;
      r.length = end - start + 1;
    }
    anyValid = true;
    ranges.push_back(r);
  }
  if (!anyValid) return RangeResult::Unsatisfiable;
  // Counts only the ranges that were kept: "bytes=0-1,500-600" on a 10-byte file is a single
  // range.
  if (ranges.size() > 1) return RangeResult::Many;
  out = ranges.front();
  return RangeResult::One;
}

// Returns the extension with its dot. Only the last path segment is searched, so the dot in
// "v1.2/readme" does not count, and "a.tar.gz" gives ".gz".
std::string_view Extension(std::string_view name) {
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

void Serve(ResponseWriter& w, const Request& req, std::string_view name, std::string_view data) {
  std::string type(ContentTypeByExtension(name));
  if (type.empty()) type = SniffContentType(data);
  w.Header().Set("Content-Type", type);
  w.Header().Set("Accept-Ranges", "bytes");
  std::string_view body = data;
  int status = 200;
  std::string_view rangeHeader = req.headers.Get("Range");
  if (!rangeHeader.empty()) {
    ByteRange r;
    switch (ParseRange(rangeHeader, data.size(), r)) {
      case RangeResult::Unsatisfiable:
        // The "*" form names no range but tells the client the real size, so that it can ask
        // again.
        w.Header().Set("Content-Range", fmt::format("bytes */{}", data.size()));
        WriteError(w, 416, "invalid range");
        return;
      case RangeResult::One:
        status = 206;
        body = data.substr(r.start, r.length);
        // The last position is inclusive, hence the - 1: start 7 and length 3 of 10 bytes give
        // "bytes 7-9/10".
        w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, data.size()));
        break;
      case RangeResult::Many:  // whole file: a multipart answer buys nothing here
      case RangeResult::None:
        break;
    }
  }
  // The length of what is sent, so of the part for a 206. It is set for HEAD too, which gets the
  // same headers as a GET but no body.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (req.method != "HEAD") (void)w.Write(body);
}

// The location is relative, so the client resolves it against the URL it asked for and the server
// needs no knowledge of its own host or of a path prefix. The query is carried over.
void LocalRedirect(ResponseWriter& w, const Request& req, std::string location) {
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  w.Header().Set("Location", location);
  w.WriteHeader(301);
}

}  // namespace

bool ValidTreePath(std::string_view name) {
  // Must precede the loop, which refuses a "." segment.
  if (name == ".") return true;
  if (name.empty()) return false;
  for (;;) {
    auto slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    // The empty check covers a leading, doubled or trailing slash: "a/" leaves "" for the second
    // turn.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

void ServeEmbeddedFile(ResponseWriter& w, const Request& req, const base::EmbeddedFS& fs, std::string_view path) {
  std::string_view name = path;
  while (name.starts_with('/')) name.remove_prefix(1);
  // Noted before bare loses its slashes, since the slash decides between serving a folder's index
  // and redirecting to it.
  bool trailingSlash = name.ends_with('/');
  std::string_view bare = name;
  while (bare.ends_with('/')) bare.remove_suffix(1);

  // An empty bare is the root, which ValidTreePath would refuse.
  if (!bare.empty() && !ValidTreePath(bare)) {
    WriteError(w, 400, "invalid URL path");
    return;
  }
  // Gives an index page one URL: "docs/index.html" leads to "docs/". The redirect is sent without
  // looking whether the file exists.
  if (bare == "index.html" || bare.ends_with("/index.html")) {
    LocalRedirect(w, req, "./");
    return;
  }
  bool isRoot = bare.empty();
  // A path with a trailing slash is never read as a file, so "app.js/" ends in a 404 unless a
  // folder has that name.
  if (!isRoot && !trailingSlash) {
    if (auto data = fs.Read(bare)) {
      Serve(w, req, bare, *data);
      return;
    }
  }
  if (isRoot || fs.IsDir(bare)) {
    // Without the slash, relative links in the index page would resolve against the parent folder.
    // The last segment is enough for the target: from "/a/b", "b/" leads to "/a/b/".
    if (!isRoot && !trailingSlash) {
      auto slash = bare.rfind('/');
      LocalRedirect(w, req, std::string(slash == std::string_view::npos ? bare : bare.substr(slash + 1)) + "/");
      return;
    }
    std::string index = isRoot ? std::string("index.html") : std::string(bare) + "/index.html";
    if (auto data = fs.Read(index)) {
      Serve(w, req, index, *data);
      return;
    }
  }
  WriteError(w, 404, "404 page not found");
}

std::string_view ContentTypeByExtension(std::string_view name) {
  // A lower-cased copy, because the table is compared exactly; ".HTML" thus finds ".html".
  std::string ext(Extension(name));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return {};
}

std::string_view SniffContentType(std::string_view data) {
  // Only the first 512 bytes decide, however large the file.
  std::string_view head = data.substr(0, 512);
  std::string_view trimmed = head;
  while (!trimmed.empty() &&
         (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\n' || trimmed.front() == '\r'))
    trimmed.remove_prefix(1);
  // Text markers are matched after leading white space and without regard to case; the binary
  // signatures below must stand at the very first byte.
  auto startsWithFold = [&](std::string_view prefix) {
    if (trimmed.size() < prefix.size()) return false;
    return EqualFold(trimmed.substr(0, prefix.size()), prefix);
  };
  if (startsWithFold("<!doctype html") || startsWithFold("<html") || startsWithFold("<head") ||
      startsWithFold("<body") || startsWithFold("<script") || startsWithFold("<!--"))
    return "text/html; charset=utf-8";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("wOF2")) return "font/woff2";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (startsWithFold("<?xml")) return "text/xml; charset=utf-8";
  // A control byte that plain text does not use marks the data as binary. Bytes from 0x80 up pass,
  // so UTF-8 counts as text, as does empty data.
  for (unsigned char c : head)
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace corvd::http
