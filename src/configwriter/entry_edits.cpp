#include "configwriter/entry_edits.hpp"

#include "configwriter/document.hpp"
#include "configwriter/writer.hpp"

namespace corvd::configwriter {
namespace {

// The member path of the client's servers object.
std::vector<std::string> ServersPath(const std::string& clientID) {
  std::vector<std::string> path = WriteServersKeyPath(clientID);
  if (path.empty()) path = {serversKeyForClient(clientID)};
  return path;
}

}  // namespace

base::Status InjectInto(StagedFile& staged, const std::string& name, const std::string& clientID,
                        const boost::json::object& entry) {
  const std::string content = staged.bytes.value_or("{}");
  if (content.size() > 2) staged.keepBackup = true;
  auto doc = Document::Parse(content, CommentsAllowed(clientID));
  if (!doc) return base::WrapFail("configwriter: unmarshal config", doc.error());
  const std::vector<std::string> path = ServersPath(clientID);
  const boost::json::object* servers = doc->ObjectAt(path);
  const boost::json::object merged = MergeEntry(servers ? servers->if_contains(name) : nullptr, entry);
  if (auto st = doc->Set(path, name, merged); !st) return base::WrapFail("configwriter: marshal config", st.error());
  staged.bytes = doc->Text();
  return {};
}

base::Status RemoveFrom(StagedFile& staged, const std::string& name, const std::string& clientID) {
  if (!staged.bytes) return {};
  auto doc = Document::Parse(*staged.bytes, CommentsAllowed(clientID));
  if (!doc) return base::WrapFail("configwriter: unmarshal config", doc.error());
  auto removed = doc->Remove(ServersPath(clientID), name);
  if (!removed) return base::WrapFail("configwriter: marshal config", removed.error());
  if (!*removed) return {};
  staged.keepBackup = true;
  staged.bytes = doc->Text();
  return {};
}

base::Status RestoreFromBackup(StagedFile& staged) {
  const std::string& path = staged.file->path;
  const std::string backup = path + ".bak";
  auto data = ReadConfigBackup(*staged.file);
  if (!data) return base::WrapFail("configwriter: read backup " + backup, data.error());
  if (!*data) {
    return base::Failf(
        "configwriter: no backup found at {} — cannot restore automatically; manually remove the gateway entry from "
        "{}",
        backup, path);
  }
  staged.bytes = std::move(**data);
  staged.keepBackup = false;
  staged.dropBackup = true;
  return {};
}

}  // namespace corvd::configwriter
