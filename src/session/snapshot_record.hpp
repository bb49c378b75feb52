#pragma once
// The record of what a session's snapshot held: relative path -> digest of the content
// ("link" for a link). Kept in the session folder, outside the workspace.
#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace corvd::session {

using SnapshotRecord = std::map<std::string, std::string>;

inline constexpr const char* kSnapshotRecordFile = "snapshot.json";

std::string SessionDirOf(const std::string& workspace);
std::optional<SnapshotRecord> LoadSnapshotRecord(const std::string& sessionDir);
base::Status SaveSnapshotRecord(const std::string& sessionDir, const SnapshotRecord& rec);

// The digest of a regular file's content, read without following a link; nullopt when the
// path is missing, is a link or cannot be read.
std::optional<std::string> FileDigest(const std::string& path);

}  // namespace corvd::session
