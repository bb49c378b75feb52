#include "guard/upstream_path.hpp"

#include <vector>

#include "http/url.hpp"

namespace corvd::guard {

namespace {

// What a path segment may hold raw besides unreserved characters (RFC 3986 pchar).
bool IsSubDelimOrColonAt(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

bool IsControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// The segment as a server that decodes every escape and then drops ";" parameters would read
// it; only compared with "." and "..".
std::string ReadAsDecoded(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size() && http::HexDigitValue(segment[i + 1]) >= 0 &&
        http::HexDigitValue(segment[i + 2]) >= 0) {
      out += static_cast<char>(http::HexDigitValue(segment[i + 1]) * 16 + http::HexDigitValue(segment[i + 2]));
      i += 2;
      continue;
    }
    out += segment[i];
  }
  return out.substr(0, out.find(';'));
}

// Dot segments removed from a path that starts with "/" and has no empty segment but the last.
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (seg == "." || seg == "..") {
      if (seg == ".." && !out.empty()) out.pop_back();
      // A path ending in a dot segment names the folder it leaves: it keeps its last "/".
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  std::string resolved;
  for (const auto& seg : out) {
    resolved += '/';
    resolved += seg;
  }
  return resolved.empty() ? std::string("/") : resolved;
}

// The path in its one written form, dot segments still in it (see CanonicalPath).
std::optional<std::string> NormalizedPath(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/') return std::nullopt;
  std::string path;
  path.reserve(rawPath.size());
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    const auto c = static_cast<unsigned char>(rawPath[i]);
    if (c == '%') {
      if (i + 2 >= rawPath.size() || http::HexDigitValue(rawPath[i + 1]) < 0 || http::HexDigitValue(rawPath[i + 2]) < 0)
        return std::nullopt;
      const auto d =
          static_cast<unsigned char>(http::HexDigitValue(rawPath[i + 1]) * 16 + http::HexDigitValue(rawPath[i + 2]));
      i += 2;
      // An escaped separator or escape is a second reading of the path, whichever a server takes.
      if (d == '/' || d == '\\' || d == '%' || IsControl(d)) return std::nullopt;
      if (http::IsUnreservedChar(d))
        path += static_cast<char>(d);
      else
        AppendEscape(path, d);
      continue;
    }
    if (c == '\\' || IsControl(c)) return std::nullopt;
    if (c == '/') {
      // "//" is one separator: a server that folds runs of "/" and one that does not then read
      // the same path.
      if (!path.ends_with('/')) path += '/';
      continue;
    }
    if (http::IsUnreservedChar(c) || IsSubDelimOrColonAt(c))
      path += static_cast<char>(c);
    else
      AppendEscape(path, c);  // "#", "?" and the like would end the path for the next reader
  }
  // A dot segment in disguise ("..;x", "..%3B"): servers that cut parameters would climb.
  std::string_view rest(path);
  while (!rest.empty()) {
    rest.remove_prefix(1);
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg != "." && seg != "..") {
      auto read = ReadAsDecoded(seg);
      if (read == "." || read == "..") return std::nullopt;
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash);
  }
  return path;
}

}  // namespace

std::optional<std::string> CanonicalPath(std::string_view rawPath) {
  auto path = NormalizedPath(rawPath);
  if (!path) return std::nullopt;
  return RemoveDotSegments(*path);
}

std::optional<std::string> UpstreamTargetPath(std::string_view basePath, std::string_view callerRawPath) {
  const std::string base = basePath.empty() ? std::string("/") : std::string(basePath);
  // The guard's root is the upstream URL itself: most servers serve exactly one path.
  if (callerRawPath.empty() || callerRawPath == "/") return base;
  auto root = CanonicalPath(base);
  auto caller = NormalizedPath(callerRawPath);
  if (!root || !caller) return std::nullopt;
  // The two joined with one "/" between them, then resolved as one path: ".." may climb within
  // the upstream's path; a path that climbs above it is refused, not cut back.
  auto resolved = RemoveDotSegments(root->ends_with('/') ? *root + caller->substr(1) : *root + *caller);
  std::string_view prefix(*root);
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (prefix.empty() || resolved == prefix) return resolved;
  if (resolved.size() > prefix.size() && resolved.starts_with(prefix) && resolved[prefix.size()] == '/')
    return resolved;
  return std::nullopt;
}

}  // namespace corvd::guard
