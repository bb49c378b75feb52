// grep: lines matching an RE2 expression in the files below a folder, walked in lexical order
// without following links into folders. Every file is checked by its resolved path and read
// only when it is a regular file; the walk stops at 200 result lines.
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "mcptools/glob_match.hpp"
#include "mcptools/open_checked.hpp"
#include "mcptools/paths.hpp"
#include "mcptools/server.hpp"
#include "mcptools/summaries.hpp"
#include "policy/resolver.hpp"

namespace corvd::mcptools {

namespace {

constexpr std::size_t kMaxResults = 200;
// Limit on one line in bytes, newline excluded: 65535 bytes are searched, 65536 end the file.
constexpr std::size_t kMaxLine = 64u << 10;

// Collects the result lines of one search over all files it walks. It keeps references to the
// expression and the allow-list, so both must outlive it, as the locals of HandleGrep do.
class Search {
 public:
  Search(const RE2& re, std::string include, const PathAllowList& allow)
      : re_(re), include_(std::move(include)), allow_(allow) {}

  // Descends depth first and skips silently what lstat cannot examine. Because lstat does not
  // follow links, a link to a folder goes to File instead of being entered, which also keeps link
  // cycles from looping the walk.
  void Walk(const std::string& path) {
    if (Full()) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
      File(path);
      return;
    }
    for (const auto& n : SortedNames(path)) {
      if (Full()) return;
      std::string child = path;
      child += '/';
      child += n;
      Walk(policy::CleanPath(child));
    }
  }

  bool Full() const { return results_.size() >= kMaxResults; }
  const std::vector<std::string>& Results() const { return results_; }

 private:
  void File(const std::string& path) {
    if (!include_.empty()) {
      // The include pattern sees the base name alone, so "*.cpp" selects files at any depth. A
      // pattern that MatchPattern rejects selects no file.
      auto m = MatchPattern(include_, base::Base(path));
      if (!m || !*m) return;
    }
    // The starting folder passed the check already, but a link below it can lead elsewhere, so
    // each file is checked again. The resolved path is the one opened, while results show the path
    // as walked.
    auto resolved = ResolveGiven(path);
    if (!resolved || !allow_.Allows(*resolved)) return;
    auto fd = OpenRegular(Below::Absolute(*resolved));
    if (!fd) return;
    base::UniqueFd owned(*fd);
    ScanLines(owned.Get(), path);
  }

  void ScanLines(int fd, const std::string& path) {
    std::string buf;
    char chunk[64 << 10];
    int lineNo = 0;
    bool eof = false;
    std::size_t start = 0;
    while (!Full()) {
      auto nl = buf.find('\n', start);
      if (nl == std::string::npos) {
        if (eof) {
          // After a final newline start equals the buffer size, so no extra empty line is counted.
          if (start < buf.size()) Line(std::string_view(buf).substr(start), ++lineNo, path);
          return;
        }
        buf.erase(0, start);
        start = 0;
        // A line that does not fit ends the reading of this file.
        if (buf.size() >= kMaxLine) return;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read error counts as the end of the file: the bytes already held are still searched as
        // its last line.
        if (n <= 0) {
          eof = true;
          continue;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      // Needed besides the check before the read: 65535 held bytes plus a full chunk can hold a
      // newline beyond the limit.
      if (nl - start >= kMaxLine) return;
      Line(std::string_view(buf).substr(start, nl - start), ++lineNo, path);
      start = nl + 1;
    }
  }

  void Line(std::string_view line, int number, const std::string& path) {
    // Without this, "foo$" would miss "foo" in a file with CRLF line ends.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (RE2::PartialMatch(line, re_))
      results_.push_back(path + ":" + std::to_string(number) + ": " + std::string(line));
  }

  const RE2& re_;
  std::string include_;
  const PathAllowList& allow_;
  std::vector<std::string> results_;
};

}  // namespace

base::Result<mcp::CallToolResult> Server::HandleGrep(const base::Context&, const mcp::CallToolRequest& req) {
  const std::string pattern(req.StringArg("pattern"));
  if (pattern.empty()) return mcp::CallToolResult::Error("pattern is required");
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) return mcp::CallToolResult::Error("grep: invalid pattern: " + re.error());

  std::string folder(req.StringArg("path"));
  if (folder.empty()) folder = ".";
  PathAllowList allow(AllowedPaths);
  if (auto ok = allow.Check(folder); !ok) return mcp::CallToolResult::Error(ok.error().Message());

  Search search(re, std::string(req.StringArg("include")), allow);
  search.Walk(policy::CleanPath(folder));
  if (search.Results().empty()) return mcp::CallToolResult::Text("(no matches found)");
  std::string text = base::Join(search.Results(), "\n");
  if (search.Full()) text += "\n... (results capped at " + std::to_string(kMaxResults) + ")";
  SubmitAudit({"grep", GrepSummary(pattern, folder), "enabled", "", ""});
  return mcp::CallToolResult::Text(text);
}

}  // namespace corvd::mcptools
