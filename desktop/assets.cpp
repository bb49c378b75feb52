/*
 * Turns a page request into file bytes from the compiled-in table. Resolve decodes the path and
 * tries a few candidate names; ToKey normalises each one, Get looks it up and BrotliDecode unpacks
 * it. A failed lookup and a damaged stream both come back as an empty optional. ContentTypeFor
 * works on the key that matched, not on the path that was asked for.
 */
#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "desktop/embedded_assets.hpp"

namespace corvd::desktop {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; a malformed one is kept as it is; invalid UTF-8 replaced.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the sign, so a trailing "%4" is copied as it stands. "%2F" gives
    // 2 * 16 + 15 = 47, a "/".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  // Cleaned once the whole string is decoded, since one character may span several escapes, as in
  // "%C3%A9".
  return base::utf8::Sanitize(out);
}

// One leading "/" and single "/" between segments.
std::string ToKey(std::string_view candidate) {
  std::string key;
  for (auto part : base::Split(candidate, "/")) {
    if (part.empty()) continue;
    key += '/';
    key += part;
  }
  return key.empty() ? "/" : key;
}

}  // namespace

std::optional<std::string> BrotliDecode(std::string_view stream) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t availIn = stream.size();
  const auto* next = reinterpret_cast<const uint8_t*>(stream.data());
  BrotliDecoderResult r;
  // The input is given in one piece, so the loop repeats for output alone, up to 16 KiB a turn. A
  // truncated stream ends it with NEEDS_MORE_INPUT, which the check after the loop turns into
  // nothing.
  do {
    uint8_t buf[16384];
    size_t availOut = sizeof buf;
    uint8_t* o = buf;
    r = BrotliDecoderDecompressStream(st, &availIn, &next, &availOut, &o, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - availOut);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

const AssetTable& AssetTable::Builtin() {
  static const AssetTable table(embedded::desktop_assets());
  return table;
}

std::optional<std::string> AssetTable::Get(std::string_view key) const {
  if (!key.starts_with('/')) return std::nullopt;
  auto stream = tree_.Read("files" + std::string(key));
  if (!stream) return std::nullopt;
  return BrotliDecode(*stream);
}

std::vector<std::string> AssetTable::Keys() const {
  std::vector<std::string> keys;
  // Cuts the 5 characters of "files" and keeps the slash: "files/a.js" becomes "/a.js", the form
  // Get takes.
  for (const auto& f : tree_.List("files/")) keys.push_back(std::string(f.path.substr(5)));
  return keys;
}

std::vector<std::string> AssetTable::ScriptDigests() const {
  std::vector<std::string> out;
  auto text = tree_.Read("script-digests.txt");
  if (!text) return out;
  for (auto line : base::Split(*text, "\n"))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

std::optional<AssetTable::Resolved> AssetTable::Resolve(std::string_view requestPath) const {
  if (requestPath.ends_with('/')) requestPath.remove_suffix(1);
  std::string path = PercentDecode(requestPath);
  std::string first = path.empty() ? "index.html" : (path.starts_with('/') ? path.substr(1) : path);
  // "/docs/" tries docs, docs.html, docs/index.html, then index.html. Because of the last one an
  // unknown path gets the start page, and nothing is returned just when that cannot be read
  // either.
  for (const std::string& candidate : {first, first + ".html", first + "/index.html", std::string("index.html")}) {
    std::string key = ToKey(candidate);
    if (auto bytes = Get(key)) return Resolved{key, std::move(*bytes)};
  }
  return std::nullopt;
}

std::string_view ContentTypeFor(std::string_view key) {
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // The order of the rows is free: a key ending in ".json" does not end in ".js".
  for (const auto& row : kTypes)
    if (key.ends_with(row.ext)) return row.type;
  return "application/octet-stream";
}

}  // namespace corvd::desktop
