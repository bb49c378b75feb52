/*
 * Keeps a session's snapshot record as one flat JSON object of strings in the session folder, and
 * finds that folder from the workspace path.
 */
#include "session/snapshot_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json.hpp"

namespace corvd::session {

// "/s/1/workspace/" is first cut to "/s/1/workspace", whose parent is "/s/1".
std::string SessionDirOf(const std::string& workspace) {
  std::string w = workspace;
  while (w.size() > 1 && w.ends_with('/')) w.pop_back();
  return base::Dir(w);
}

std::optional<SnapshotRecord> LoadSnapshotRecord(const std::string& sessionDir) {
  auto text = base::ReadFile(sessionDir + "/" + kSnapshotRecordFile);
  if (!text) return std::nullopt;
  auto v = base::json::Parse(*text, {.maxBytes = text->size() + 1});
  if (!v || !v->is_object()) return std::nullopt;
  SnapshotRecord rec;
  // Values that are not strings are dropped, so ListChanges sees their files as new.
  for (const auto& kv : v->get_object())
    if (kv.value().is_string()) rec[std::string(kv.key())] = std::string(kv.value().get_string());
  return rec;
}

base::Status SaveSnapshotRecord(const std::string& sessionDir, const SnapshotRecord& rec) {
  boost::json::object o;
  for (const auto& [k, v] : rec) o[k] = v;
  return base::WriteFileAtomic(sessionDir + "/" + kSnapshotRecordFile, base::json::Marshal(o), 0600);
}

std::optional<std::string> FileDigest(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer; O_NOFOLLOW covers the last
  // path element only.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  auto data = base::ReadRegularFd(fd.Get(), path);
  if (!data) return std::nullopt;
  return base::Sha256Hex(*data);
}

}  // namespace corvd::session
