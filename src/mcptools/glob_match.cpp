/*
 * Matches names against shell-style patterns and expands such patterns into existing paths.
 * MatchPattern cuts a pattern at its stars into chunks and places them from left to right, taking
 * the first position that fits. Glob works from the last path element inwards: it expands the
 * folder part first, by recursion if that holds a pattern too, then matches the last element
 * against the names in each folder found. A malformed pattern is an error even when nothing would
 * match, so both the matcher and the expansion check the whole pattern.
 */
#include "mcptools/glob_match.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "mcptools/paths.hpp"
#include "policy/resolver.hpp"

namespace corvd::mcptools {

namespace {

base::Error Bad() {
  return base::Error(std::string(kBadPattern), base::ErrorKind::InvalidArgument);
}

// One UTF-8 character of s: its code point and length (an invalid byte counts as U+FFFD, 1).
std::pair<char32_t, std::size_t> Decode(std::string_view s) {
  // A length of at least 1 guarantees that a caller stepping by it moves forward.
  auto r = base::utf8::DecodeRune(s);
  return {r.rune, r.size == 0 ? 1 : r.size};
}

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Takes the leading stars and the text up to the next star: "*ab*c" gives star, "ab" and the rest
// "*c". A star that is escaped or inside brackets does not end the chunk.
Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inRange = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      inRange = true;
    } else if (ch == ']') {
      inRange = false;
    } else if (ch == '*' && !inRange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// Reads one character of a bracket range, escaped or not. On success the returned rest is never
// empty, because at least the closing "]" must follow; MatchChunk relies on this when it looks at
// the next character without a test.
base::Result<std::pair<char32_t, std::string_view>> GetEsc(std::string_view chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') return std::unexpected(Bad());
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return std::unexpected(Bad());
  }
  auto r = base::utf8::DecodeRune(chunk);
  // An invalid UTF-8 byte in the pattern is an error, while one in the name merely decodes as
  // U+FFFD.
  if (r.size <= 1 && static_cast<unsigned char>(chunk.front()) >= 0x80) return std::unexpected(Bad());
  std::size_t n = r.size == 0 ? 1 : r.size;
  chunk.remove_prefix(n);
  if (chunk.empty()) return std::unexpected(Bad());
  return std::pair{r.rune, chunk};
}

// Matches chunk at the start of s: the rest of s when it matches. Once the match has failed
// the chunk is still read to the end, so a malformed pattern is always reported.
base::Result<std::optional<std::string_view>> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // From here on s may be empty, so each read of it below is guarded by failed.
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rune, n] = Decode(s);
          r = rune;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int ranges = 0;
        for (;;) {
          // A "]" closes the brackets only after at least one range, so "[]" and "[^]" reach
          // GetEsc and are reported as malformed.
          if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = GetEsc(chunk);
          if (!lo) return std::unexpected(lo.error());
          char32_t hi = lo->first;
          chunk = lo->second;
          if (chunk.front() == '-') {
            auto h = GetEsc(chunk.substr(1));
            if (!h) return std::unexpected(h.error());
            hi = h->first;
            chunk = h->second;
          }
          if (lo->first <= r && r <= hi) match = true;
          ++ranges;
        }
        // For "[^a]" against "b", match is false and negated is true, so the two differ and the
        // character is accepted.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          s.remove_prefix(Decode(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::unexpected(Bad());
        [[fallthrough]];
      default:
        if (!failed) {
          // Compares single bytes; a multi-byte character in the pattern is matched one byte per
          // pass.
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

// The backslash counts too: a pattern with an escape has to go through the matcher, since lstat
// would look for a literal backslash.
bool HasMeta(std::string_view p) {
  return p.find_first_of("*?[\\") != std::string_view::npos;
}

std::string JoinClean(const std::string& dir, const std::string& name) {
  return policy::CleanPath(dir + "/" + name);
}

}  // namespace

// A folder that cannot be opened gives an empty list. Names starting with a dot are included,
// apart from "." and "..".
std::vector<std::string> SortedNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (auto* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The matches of one element pattern in one folder, appended in lexical order.
base::Status GlobIn(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  struct stat st {};
  // stat follows links, so a link to a folder is searched; anything else yields no matches and no
  // error.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Ok();
  for (const auto& n : SortedNames(dir)) {
    auto m = MatchPattern(pattern, n);
    if (!m) return std::unexpected(m.error());
    if (*m) out.push_back(JoinClean(dir, n));
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> GlobDepth(std::string_view pattern, int depth) {
  // Matching against an empty name serves only to report a malformed pattern before the file
  // system is touched.
  if (auto ok = MatchPattern(pattern, ""); !ok) return std::unexpected(ok.error());
  std::vector<std::string> out;
  if (!HasMeta(pattern)) {
    struct stat st {};
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    if (::lstat(std::string(pattern).c_str(), &st) == 0) out.emplace_back(pattern);
    return out;
  }
  auto slash = pattern.rfind('/');
  // The folder part without its trailing separator ("." when there is none, "/" for the root).
  const std::string dir = slash == std::string_view::npos ? std::string(".")
                          : slash == 0                    ? std::string("/")
                                                          : std::string(pattern.substr(0, slash));
  std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (!HasMeta(dir)) {
    if (auto st = GlobIn(dir, file, out); !st) return std::unexpected(st.error());
    return out;
  }
  // Each step must shorten the pattern; this stops the recursion if one does not, or if it runs
  // too deep.
  if (dir == pattern || depth > 10000) return std::unexpected(Bad());
  auto dirs = GlobDepth(dir, depth + 1);
  if (!dirs) return dirs;
  for (const auto& d : *dirs)
    if (auto st = GlobIn(d, file, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    // The chunk is empty only when the pattern ends in a star, which takes the rest of the name
    // unless that holds a slash.
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    auto m = MatchChunk(c.chunk, name);
    // A last chunk has to use up the whole name; an earlier one may leave a rest.
    if (m && *m && ((*m)->empty() || !pattern.empty())) {
      name = **m;
      continue;
    }
    if (!m) return std::unexpected(m.error());
    bool advanced = false;
    if (c.star) {
      // Lets the star swallow one more byte per pass, but no slash.
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t = MatchChunk(c.chunk, name.substr(i + 1));
        if (t && *t) {
          // With "*.go" and "a.go.go" the first ".go" leaves ".go" over, so the search goes on to
          // the second, which ends the name.
          if (pattern.empty() && !(*t)->empty()) continue;
          name = **t;
          advanced = true;
          break;
        }
        if (!t) return std::unexpected(t.error());
      }
    }
    if (advanced) continue;
    // No match: the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      Chunk r = ScanChunk(pattern);
      pattern = r.rest;
      // An empty name fails at once, so this only reads the chunk for errors.
      if (auto bad = MatchChunk(r.chunk, ""); !bad) return std::unexpected(bad.error());
    }
    return false;
  }
  return name.empty();
}

base::Result<std::vector<std::string>> Glob(std::string_view pattern) {
  return GlobDepth(pattern, 0);
}

}  // namespace corvd::mcptools
