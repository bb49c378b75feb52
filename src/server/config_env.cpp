/*
 * Checks one server's "env" block in a client's configuration file for plain values, and swaps
 * such values for vault references. Both functions find the servers key through the client's id
 * and then walk down to the server's entry and its environment. The check decodes the file just to
 * look at it, while the rewrite edits a parsed document inside a file batch, which Commit carries
 * out.
 */
#include "server/config_env.hpp"

#include "base/strings.hpp"
#include "configwriter/config_file.hpp"
#include "configwriter/document.hpp"
#include "configwriter/file_batch.hpp"
#include "configwriter/writer.hpp"
#include "secrets/store.hpp"

namespace corvd::server {

bool configEnvBlockExists(const std::string& configPath, const std::string& serverName, const std::string& clientID) {
  auto data = configwriter::ReadConfigFile(configwriter::ClassifyConfigFile(configPath));
  // Covers two cases: the read failed, or it succeeded with no bytes to give.
  if (!data || !*data) return false;
  auto doc = configwriter::DecodeDocument(**data, configwriter::CommentsAllowed(clientID));
  if (!doc) return false;
  const auto* servers = doc->if_contains(configwriter::serversKeyForClient(clientID));
  if (!servers || !servers->is_object()) return false;
  const auto* entry = servers->get_object().if_contains(serverName);
  if (!entry || !entry->is_object()) return false;
  const auto* env = entry->get_object().if_contains("env");
  if (!env || !env->is_object() || env->get_object().empty()) return false;
  for (const auto& m : env->get_object()) {
    if (!m.value().is_string()) return true;
    if (!secrets::IsValueRef(std::string_view(m.value().get_string()))) return true;
  }
  return false;
}

base::Status rewriteConfigEnv(const std::string& configPath, const std::string& serverName, const std::string& clientID,
                              const std::map<std::string, std::string>& refs) {
  // Only the environment's values change, in place; the rest of the file keeps its bytes.
  auto edit = [&](configwriter::StagedFile& staged) -> base::Status {
    if (!staged.bytes) return base::Fail("rewriteConfigEnv: read " + configPath + ": no such file or directory");
    auto doc = configwriter::Document::Parse(*staged.bytes, configwriter::CommentsAllowed(clientID));
    if (!doc) return base::WrapFail("rewriteConfigEnv: unmarshal", doc.error());
    const std::string key = configwriter::serversKeyForClient(clientID);
    const auto* servers = doc->ObjectAt({key});
    if (servers == nullptr) return base::Fail("rewriteConfigEnv: no " + base::Quote(key) + " key in config");
    const auto* entry = servers->if_contains(serverName);
    if (!entry || !entry->is_object())
      return base::Fail("rewriteConfigEnv: server " + base::Quote(serverName) + " not found in config");
    const auto* env = entry->get_object().if_contains("env");
    // An entry without an environment has nothing to replace, which counts as success.
    if (!env || !env->is_object()) return base::Ok();
    // A copy is edited because env points into the parsed document, which is changed through Set
    // alone.
    boost::json::object changed = env->get_object();
    bool any = false;
    for (const auto& [name, ref] : refs) {
      auto* v = changed.if_contains(name);
      // Variables missing from the file are skipped, not added: with A and B in the file and refs
      // for A and C, A changes, B stays and C does not appear.
      if (!v || (v->is_string() && v->get_string() == ref)) continue;
      *v = ref;
      any = true;
    }
    if (!any) return base::Ok();
    if (auto st = doc->Set({key, serverName}, "env", changed); !st)
      return base::WrapFail("rewriteConfigEnv: marshal", st.error());
    staged.keepBackup = true;
    staged.bytes = doc->Text();
    return base::Ok();
  };
  configwriter::FileBatch batch;
  batch.Edit(configwriter::ClassifyConfigFile(configPath), edit, false);
  return batch.Commit();
}

}  // namespace corvd::server
