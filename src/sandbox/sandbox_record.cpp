/*
 * Keeps one small JSON file per session below the data folder and judges it afresh against /proc
 * whenever it is asked about. RecordSandbox and ForgetSandbox write and remove a file. The queries
 * reach ReadRecord either through EachRecord, which walks the folder, or straight by session id,
 * and ReadRecord alone decides whether a record counts as running. Nothing is held in memory, so
 * separate processes that share the data folder work from the same records.
 */
#include "sandbox/sandbox_record.hpp"

#include <dirent.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/socket_peer.hpp"
#include "sandbox/door.hpp"

namespace corvd::sandbox {

namespace {

// Session ids are ours (hexadecimal), but a record's name must never leave its folder.
bool PlainName(const std::string& id) {
  // Neither a dot nor a slash is in the set, so "..", a path or a name such as "ab12.journal"
  // fails. EachRecord skips such entries by the same test.
  return !id.empty() && id.size() <= 128 && id.find_first_not_of("0123456789abcdefABCDEF-_") == std::string::npos;
}

}  // namespace

std::string RecordFolder(const std::string& dataDir) {
  return dataDir + "/exec-sandboxes";
}

base::Status RecordSandbox(const std::string& dataDir, const std::string& sessionId, const SandboxRecord& record) {
  if (dataDir.empty()) return std::unexpected(base::Error("sandbox: record: no data folder"));
  if (!PlainName(sessionId)) return std::unexpected(base::Error("sandbox: record: bad session id"));
  // An empty namespace would read back as an ended sandbox, so the caller gets an error now
  // instead of a record that never counts.
  if (record.pidNamespace.empty() || record.initPid <= 0)
    return std::unexpected(base::Error("sandbox: record: the sandbox's namespace is unknown"));
  const std::string dir = RecordFolder(dataDir);
  if (auto st = base::MkdirAll(dir, 0700); !st) return std::unexpected(base::Wrap("sandbox: record", st.error()));
  const std::string text = base::json::Marshal(boost::json::object{{"pid_namespace", record.pidNamespace},
                                                                   {"init_pid", record.initPid},
                                                                   {"door_pid", record.doorPid},
                                                                   {"door_start", record.doorStart}});
  if (auto st = base::WriteFileAtomic(dir + "/" + sessionId, text, 0600); !st)
    return std::unexpected(base::Wrap("sandbox: record", st.error()));
  return base::Ok();
}

void ForgetSandbox(const std::string& dataDir, const std::string& sessionId) {
  if (dataDir.empty() || !PlainName(sessionId)) return;
  ::unlink((RecordFolder(dataDir) + "/" + sessionId).c_str());
}

namespace {

// A namespace's first process ends last: once it is a zombie, nothing of the sandbox runs.
bool Zombie(int pid) {
  // The second field of stat is the program's name in parentheses and may itself hold spaces and
  // parentheses, hence the search from the end. In "7 (a) b) Z 1" the last one is at index 7 and
  // the state letter at 9.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

struct RecordState {
  std::string ns;
  bool running = false;
  int door = 0;  // the relay, while the sandbox runs and the relay is the recorded process
  int init = 0;  // the first process, while the sandbox runs
};

// A record's state; one that cannot be read counts as ended.
RecordState ReadRecord(const std::string& path) {
  RecordState out;
  auto text = base::ReadFile(path);
  // An oversized or malformed record returns with running false, so ForgetEndedSandboxes removes
  // it like any ended one.
  if (!text || text->size() > 4096) return out;
  auto v = base::json::Parse(*text);
  if (!v || !v->is_object()) return out;
  const auto& o = v->get_object();
  const auto* n = o.if_contains("pid_namespace");
  const auto* pid = o.if_contains("init_pid");
  if (!n || !n->is_string() || !pid || !pid->is_int64()) return out;
  out.ns = std::string(n->get_string());
  const int init = static_cast<int>(pid->get_int64());
  // The namespace is compared as well as the pid because the pid may since belong to an unrelated
  // process. The test for an empty text comes first so that two empty texts never count as a
  // match.
  out.running = !out.ns.empty() && platform::PIDNamespaceOf(init) == out.ns && !Zombie(init);
  if (!out.running) return out;
  out.init = init;
  const auto* dp = o.if_contains("door_pid");
  const auto* ds = o.if_contains("door_start");
  if (dp && dp->is_int64() && dp->get_int64() > 0 && ds && ds->is_number()) {
    const int door = static_cast<int>(dp->get_int64());
    const uint64_t start = ds->is_uint64() ? ds->get_uint64() : static_cast<uint64_t>(ds->get_int64());
    // The start time tells the recorded relay from a later process with the same pid. A recorded
    // start of 0 matches nothing.
    if (start != 0 && ProcessStartTime(door) == start) out.door = door;
  }
  return out;
}

// Each record's session id, path and state.
template <typename F>
void EachRecord(const std::string& dataDir, F&& f) {
  if (dataDir.empty()) return;
  const std::string dir = RecordFolder(dataDir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // The names are gathered and the folder closed before any callback runs, since
  // ForgetEndedSandboxes deletes entries from this same folder.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (PlainName(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    const std::string path = std::string(dir).append("/").append(name);
    f(name, path, ReadRecord(path));
  }
}

}  // namespace

std::set<std::string> RunningSandboxNamespaces(const std::string& dataDir) {
  std::set<std::string> out;
  EachRecord(dataDir, [&](const std::string&, const std::string&, const RecordState& r) {
    if (r.running) out.insert(r.ns);
  });
  return out;
}

RunningSandboxes FindRunningSandboxes(const std::string& dataDir) {
  RunningSandboxes out;
  EachRecord(dataDir, [&](const std::string&, const std::string&, const RecordState& r) {
    if (r.running) out.namespaces.insert(r.ns), out.inits.push_back(r.init);
    // ReadRecord sets door only for a running sandbox, so no separate test of running is needed.
    if (r.door > 0) out.doors.insert(r.door);
  });
  return out;
}

std::string SessionOfDoorRelay(const std::string& dataDir, int pid) {
  std::string out;
  // Records without a live relay carry door 0, which a pid of 0 would otherwise match.
  if (pid <= 0) return out;
  EachRecord(dataDir, [&](const std::string& id, const std::string&, const RecordState& r) {
    if (r.door == pid) out = id;
  });
  return out;
}

bool SandboxRunning(const std::string& dataDir, const std::string& sessionId) {
  if (dataDir.empty() || !PlainName(sessionId)) return false;
  // The session id names the file, so one record is read and the folder is not walked.
  return ReadRecord(RecordFolder(dataDir) + "/" + sessionId).running;
}

void ForgetEndedSandboxes(const std::string& dataDir) {
  EachRecord(dataDir, [](const std::string&, const std::string& path, const RecordState& r) {
    if (!r.running) ::unlink(path.c_str());
  });
}

}  // namespace corvd::sandbox
