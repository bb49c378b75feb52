// The clean-up after exec sessions that were killed, shared by the next session and the daemon.
#include "cmd/corvd/exec_cmd.hpp"
#include "sandbox/sandbox_record.hpp"
#include "sandbox/session_journal.hpp"

namespace corvd::cmd {

std::vector<sandbox::ReclaimedSession> ReclaimKilledSessions(const std::string& dataDir,
                                                             const std::function<void(const std::string& id)>& forget) {
  if (dataDir.empty()) return {};
  return sandbox::ReclaimEndedSessions(sandbox::RecordFolder(dataDir), [&](const sandbox::SessionJournal& j) {
    if (!j.projectRoot.empty()) removeMcpToolsConfig(j.projectRoot, j.createdMcpJson, j.mcpBackup);
    if (forget && !j.id.empty()) forget(j.id);
  });
}

}  // namespace corvd::cmd
