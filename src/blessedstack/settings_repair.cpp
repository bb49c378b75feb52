// The repair behind `corvd restore-tools`: native-tool deny entries taken out of a project's
// .claude/settings.json, written back through a temporary file and a rename.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/strings.hpp"
#include "blessedstack/blessedstack.hpp"
#include "configwriter/document.hpp"

namespace corvd::blessedstack {

namespace {

base::Error SysError(const std::string& what, int err) {
  return base::Error(what + ": " + std::strerror(err));
}

// Only a whole, case-sensitive match counts: "Bash" is a native tool, while "Bash(rm:*)" is not
// and stays in the list.
bool IsNativeTool(const boost::json::value& v) {
  if (!v.is_string()) return false;
  for (const char* name : kNativeToolNames)
    if (v.get_string() == name) return true;
  return false;
}

}  // namespace

base::Result<std::string> ReadRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. O_NOFOLLOW covers only
  // the last part of the path; links among the parent folders are still followed.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // Saved first, because building the messages may change errno.
    const int err = errno;
    base::Error e = SysError("open " + path, err == ELOOP ? EMLINK : err);
    if (err == ENOENT) e = base::Error("open " + path + ": no such file or directory", base::ErrorKind::NotFound);
    if (err == ELOOP) e = base::Error("open " + path + ": is a symbolic link");
    return std::unexpected(e);
  }
  return base::ReadRegularFd(fd.Get(), path);
}

base::Status atomicWrite(const std::string& path, std::string_view bytes) {
  // The temporary file lies in the target's own folder, since rename cannot cross file systems.
  // Readers of path see the old content or the new, not a half-written mix.
  const std::string dir = base::Dir(path);
  std::string tmp;
  base::UniqueFd fd;
  for (int i = 0; i < 10000 && !fd; ++i) {
    tmp = dir + "/.corvd-blessedstack-" + std::to_string(std::stoull(base::RandomHex(4), nullptr, 16));
    // O_EXCL turns a name already taken into EEXIST, and the loop then draws another; a different
    // error ends it at once.
    fd = base::UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return std::unexpected(base::Wrap("blessedstack: create temp file", SysError("open " + tmp, errno)));
  auto cleanup = [&] { ::unlink(tmp.c_str()); };
  // bytes shrinks to what is still unwritten, so a short write carries on where it stopped.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.Get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before cleanup, because unlink could overwrite errno.
      auto e = SysError("write " + tmp, errno);
      cleanup();
      return std::unexpected(base::Wrap("blessedstack: write temp file", e));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Closing can still report a failed write, so it has to succeed before the rename replaces the
  // old file.
  if (auto c = fd.Close(); !c) {
    cleanup();
    return std::unexpected(base::Wrap("blessedstack: close temp file", c.error()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = SysError("rename " + tmp + " " + path, errno);
    cleanup();
    return std::unexpected(base::Wrap("blessedstack: rename to " + path, e));
  }
  return base::Ok();
}

base::Status RemoveCorvdDenyEntries(const std::string& dir) {
  const std::string path = dir + "/.claude/settings.json";
  auto text = ReadRegularFile(path);
  if (!text) {
    // With no settings file there is nothing to repair, which counts as success.
    if (text.error().Kind() == base::ErrorKind::NotFound) return base::Ok();
    return std::unexpected(base::Wrap("blessedstack: read settings.json", text.error()));
  }
  // The size limit is set just above the text's own length, so it cannot be what rejects the file.
  auto doc = base::json::Parse(*text, {.maxBytes = text->size() + 1, .maxDepth = 512});
  if (!doc) return std::unexpected(base::Wrap("blessedstack: unmarshal settings.json", doc.error()));
  if (doc->is_null()) return base::Ok();
  if (!doc->is_object())
    return std::unexpected(base::Wrap("blessedstack: unmarshal settings.json", base::Error("not a JSON object")));
  auto* perms = doc->get_object().if_contains("permissions");
  // A permissions or deny member of another shape ends the repair with the file untouched.
  if (!perms || !perms->is_object()) return base::Ok();
  auto* deny = perms->get_object().if_contains("deny");
  if (!deny || !deny->is_array()) return base::Ok();
  boost::json::array kept;
  for (const auto& e : deny->get_array())
    if (!IsNativeTool(e)) kept.push_back(e);
  // ["Bash", "WebFetch", "Read"] becomes ["WebFetch"], while ["Bash"] alone leaves nothing and the
  // deny key goes too.
  if (kept.empty())
    perms->get_object().erase("deny");
  else
    *deny = std::move(kept);
  // The file is written back even when no entry was removed.
  return atomicWrite(path, configwriter::EncodeDocument(*doc));
}

bool IsLockStale(const std::string& dir) {
  auto text = ReadRegularFile(dir + "/.claude/settings.json.corvd.lock");
  // A lock that is missing or cannot be read is not called stale.
  if (!text) return false;
  std::string_view first = *text;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  first = base::TrimSpace(first);
  long long pid = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), pid);
  // The whole trimmed first line must be a number: an empty line or "123x" makes the lock stale.
  if (first.empty() || ec != std::errc() || end != first.data() + first.size()) return true;
  // kill gives zero and negative values a meaning for process groups, so they must not reach the
  // call below.
  if (pid <= 0) return true;
  // A process we may not signal still exists.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace corvd::blessedstack
