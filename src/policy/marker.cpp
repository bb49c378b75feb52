// The project marker walk: from the working folder up to the root, the first readable
// .corvd/ruleset (then .quillmere/ruleset) naming a known ruleset decides.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/strings.hpp"
#include "policy/resolver.hpp"

namespace corvd::policy {
namespace {

// A marker holds one ruleset name; anything longer is not a marker.
constexpr std::size_t kMaxMarkerBytes = std::size_t{64} * 1024;

// The trimmed content of a regular file, or nothing. Opening without blocking and refusing
// anything but a regular file keeps a FIFO or device under that name from stalling a session.
std::string ReadMarker(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxMarkerBytes) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      content.append(buf, static_cast<std::size_t>(n));
      if (content.size() > kMaxMarkerBytes) {
        content.clear();
        break;
      }
    }
  }
  ::close(fd);
  return std::string(base::TrimSpace(content));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(elem);
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string RulesetResolver::walkForRuleset(std::string_view workDir) const {
  std::string dir = CleanPath(workDir);
  if (dir.empty() || dir.front() != '/') return {};
  for (;;) {
    for (const char* folder : {"/.corvd/ruleset", "/.quillmere/ruleset"}) {
      std::string name = ReadMarker((dir == "/" ? std::string() : dir) + folder);
      if (name.empty()) continue;
      if (auto id = lookupName(name); !id.empty()) return id;
    }
    if (dir == "/") return {};
    auto slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

}  // namespace corvd::policy
