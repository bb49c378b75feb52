#include "server/config_env.hpp"

#include "base/files.hpp"
#include "base/strings.hpp"
#include "configwriter/atomic_write.hpp"
#include "configwriter/config_file.hpp"
#include "configwriter/document.hpp"
#include "configwriter/writer.hpp"
#include "secrets/store.hpp"

namespace corvd::server {

bool configEnvBlockExists(const std::string& configPath, const std::string& serverName, const std::string& clientID) {
  auto data = configwriter::ReadConfigFile(configwriter::ClassifyConfigFile(configPath));
  if (!data || !*data) return false;
  auto doc = configwriter::DecodeDocument(**data);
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
  const configwriter::ConfigFile file = configwriter::ClassifyConfigFile(configPath);
  // Held while the file is read, changed and replaced, so no other writer's change is lost.
  base::UniqueFd lock = configwriter::LockFolder(base::Dir(configPath));
  auto data = configwriter::ReadConfigFile(file);
  if (!data) return base::WrapFail("rewriteConfigEnv: read " + configPath, data.error());
  if (!*data) return base::Fail("rewriteConfigEnv: read " + configPath + ": no such file or directory");
  auto doc = configwriter::DecodeDocument(**data);
  if (!doc) return base::WrapFail("rewriteConfigEnv: unmarshal", doc.error());
  const std::string key = configwriter::serversKeyForClient(clientID);
  auto* servers = doc->if_contains(key);
  if (!servers || !servers->is_object())
    return base::Fail("rewriteConfigEnv: no " + base::Quote(key) + " key in config");
  auto* entry = servers->get_object().if_contains(serverName);
  if (!entry || !entry->is_object())
    return base::Fail("rewriteConfigEnv: server " + base::Quote(serverName) + " not found in config");
  auto* env = entry->get_object().if_contains("env");
  if (!env || !env->is_object()) return base::Ok();
  bool changed = false;
  for (const auto& [name, ref] : refs) {
    auto* v = env->get_object().if_contains(name);
    if (!v || (v->is_string() && v->get_string() == ref)) continue;
    *v = ref;
    changed = true;
  }
  if (!changed) return base::Ok();
  if (auto st = configwriter::WriteConfigBackup(file, **data); !st)
    return base::WrapFail("rewriteConfigEnv: write backup", st.error());
  std::string bytes;
  try {
    bytes = configwriter::EncodeDocument(*doc);
  } catch (const std::exception& e) {
    return base::Fail(std::string("rewriteConfigEnv: marshal: ") + e.what());
  }
  return configwriter::WriteConfigFile(file, bytes);
}

}  // namespace corvd::server
