#include "sandbox/sandbox_record.hpp"

#include <dirent.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/socket_peer.hpp"

namespace corvd::sandbox {

namespace {

// Session ids are ours (hexadecimal), but a record's name must never leave its folder.
bool PlainName(const std::string& id) {
  return !id.empty() && id.size() <= 128 && id.find_first_not_of("0123456789abcdefABCDEF-_") == std::string::npos;
}

}  // namespace

std::string RecordFolder(const std::string& dataDir) {
  return dataDir + "/exec-sandboxes";
}

base::Status RecordSandbox(const std::string& dataDir, const std::string& sessionId, const SandboxRecord& record) {
  if (dataDir.empty()) return std::unexpected(base::Error("sandbox: record: no data folder"));
  if (!PlainName(sessionId)) return std::unexpected(base::Error("sandbox: record: bad session id"));
  if (record.pidNamespace.empty() || record.initPid <= 0)
    return std::unexpected(base::Error("sandbox: record: the sandbox's namespace is unknown"));
  const std::string dir = RecordFolder(dataDir);
  if (auto st = base::MkdirAll(dir, 0700); !st) return std::unexpected(base::Wrap("sandbox: record", st.error()));
  const std::string text =
      base::json::Marshal(boost::json::object{{"pid_namespace", record.pidNamespace}, {"init_pid", record.initPid}});
  if (auto st = base::WriteFileAtomic(dir + "/" + sessionId, text, 0600); !st)
    return std::unexpected(base::Wrap("sandbox: record", st.error()));
  return base::Ok();
}

void ForgetSandbox(const std::string& dataDir, const std::string& sessionId) {
  if (dataDir.empty() || !PlainName(sessionId)) return;
  ::unlink((RecordFolder(dataDir) + "/" + sessionId).c_str());
}

std::set<std::string> RunningSandboxNamespaces(const std::string& dataDir) {
  std::set<std::string> out;
  if (dataDir.empty()) return out;
  const std::string dir = RecordFolder(dataDir);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!PlainName(name)) continue;
    auto text = base::ReadFile(dir + "/" + name);
    if (!text || text->size() > 4096) continue;
    auto v = base::json::Parse(*text);
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    const auto* ns = o.if_contains("pid_namespace");
    const auto* pid = o.if_contains("init_pid");
    if (!ns || !ns->is_string() || !pid || !pid->is_int64()) continue;
    const std::string want(ns->get_string());
    if (!want.empty() && platform::PIDNamespaceOf(static_cast<int>(pid->get_int64())) == want) out.insert(want);
  }
  ::closedir(d);
  return out;
}

}  // namespace corvd::sandbox
