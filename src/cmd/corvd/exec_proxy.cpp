// The session's LLM proxy (best effort: without it the agent runs unrecorded) and the filter
// arguments the tools server is started with.
#include <boost/json.hpp>

#include "base/log.hpp"
#include "cmd/corvd/daemon_api.hpp"
#include "cmd/corvd/exec_cmd.hpp"
#include "cmd/corvd/exec_run.hpp"
#include "db/queries_native_tool_filters.hpp"
#include "platform/paths.hpp"
#include "secrets/keyfile.hpp"

namespace corvd::cmd {

namespace {

void StartProxy(Session& s) {
  auto home = platform::HomeDir();
  if (!home) {
    base::log::Printf(
        "corvd exec: warning — LLM proxy unavailable (cannot determine home dir: {}); proceeding without LLM call "
        "logging",
        home.error().Message());
    return;
  }
  auto key = secrets::LoadOrDeriveKey(*home + "/.corvd/vault.key");
  if (!key) {
    base::log::Printf(
        "corvd exec: warning — LLM proxy unavailable (vault key error: {}); proceeding without LLM call logging",
        key.error().Message());
    return;
  }
  auto d = openExecSettingsDB();
  if (!d) {
    base::log::Printf(
        "corvd exec: warning — LLM proxy unavailable (settings DB error: {}); proceeding without LLM call logging",
        d.error().Message());
    return;
  }
  s.proxyDB = std::move(*d);
  s.vault = std::make_shared<secrets::SecretStore>(s.proxyDB->Write(), *key);
  std::weak_ptr<secrets::SecretStore> vault = s.vault;
  auto reader = std::make_shared<llmproxy::VaultReaderFunc>(
      [vault](const base::Context& ctx, const std::string& name) -> base::Result<std::string> {
        auto v = vault.lock();
        if (!v) return std::unexpected(base::Error("vault closed"));
        auto secret = v->Get(ctx, name);
        if (!secret) return std::unexpected(secret.error());
        return secret->Value;
      });
  auto proxy = llmproxy::LLMProxy::New(&s.proxyDB->Write(), reader);
  if (!proxy) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  auto keys = (*proxy)->CheckVaultKeys(ctx);
  cancel();
  if (!keys) {
    base::log::Printf(
        "corvd exec: LLM proxy disabled (no vault key found; store one as \"anthropic-api-key\" with POST "
        "http://127.0.0.1:{}/api/secrets)",
        DaemonPort());
    return;
  }
  auto port = (*proxy)->Start();
  if (!port) {
    base::log::Printf("corvd exec: LLM proxy start failed: {} — proceeding without LLM call logging",
                      port.error().Message());
    return;
  }
  s.proxy = std::move(*proxy);
  s.proxyPort = *port;
  const std::string baseURL = "http://127.0.0.1:" + std::to_string(*port);
  ::setenv("ANTHROPIC_BASE_URL", baseURL.c_str(), 1);
  ::setenv("OPENAI_BASE_URL", (baseURL + "/openai").c_str(), 1);
  ::setenv("GEMINI_BASE_URL", (baseURL + "/gemini").c_str(), 1);
  ::setenv("GEMINI_BASEURL", (baseURL + "/gemini").c_str(), 1);
  base::log::Printf(
      "corvd exec: LLM proxy active on port {} (ANTHROPIC_BASE_URL, OPENAI_BASE_URL, GEMINI_BASE_URL injected)", *port);
}

}  // namespace

std::optional<int> StartProxy(ExecRun& r) {
  StartProxy(r.s);
  return std::nullopt;
}

std::vector<std::string> FilterArgs(Session& s, const std::string& rulesetId, const std::string& projectRoot,
                                    const std::string& cwd) {
  std::vector<std::string> out;
  auto d = openExecSettingsDB();
  if (!d) {
    base::log::Printf("[corvd] warning: could not open settings DB for filter loading: {}", d.error().Message());
    return out;
  }
  s.filterDB = std::move(*d);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
  db::NativeToolFilterQueries q(s.filterDB->Read());
  std::vector<std::string> commands;
  std::vector<db::NativePathFilter> paths;
  if (auto c = q.ListCommandFilters(ctx, rulesetId))
    commands = c->value_or(std::vector<std::string>{});
  else
    base::log::Printf("[corvd] warning: could not load command filters: {}", c.error().Message());
  if (auto p = q.ListPathFilters(ctx, rulesetId))
    paths = p->value_or(std::vector<db::NativePathFilter>{});
  else
    base::log::Printf("[corvd] warning: could not load path filters: {}", p.error().Message());
  cancel();
  auto absolute = [&](const std::string& p) { return p.starts_with("/") ? p : cwd + "/" + p; };
  if (paths.empty() && !projectRoot.empty()) out.insert(out.end(), {"--allowed-path", absolute(projectRoot)});
  for (const auto& c : commands) out.insert(out.end(), {"--allowed-command", c});
  for (const auto& p : paths) out.insert(out.end(), {"--allowed-path", absolute(p.path)});
  return out;
}

}  // namespace corvd::cmd
