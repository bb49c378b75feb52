#include "gateway/server_configs.hpp"

#include "base/json.hpp"

namespace corvd::gateway {

std::optional<std::vector<std::string>> DecodeStringList(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = base::json::Parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.get_string());
  }
  return out;
}

std::optional<std::map<std::string, std::string>> DecodeStringMap(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = base::json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& kv : v->get_object()) {
    if (!kv.value().is_string()) return std::nullopt;
    out.emplace(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return out;
}

std::vector<ServerConfig> BuildGatewayConfigs(const std::vector<db::Server>& rows) {
  std::vector<ServerConfig> out;
  for (const auto& row : rows) {
    ServerConfig cfg;
    cfg.ID = row.id;
    cfg.Name = row.name;
    cfg.Client = row.client;
    cfg.Transport = row.transport;
    bool fromOrig = row.orig_command.Valid && !row.orig_command.String.empty();
    if (fromOrig) {
      cfg.Command = row.orig_command.String;
    } else if (row.command.Valid) {
      cfg.Command = row.command.String;
    }
    const db::NullString& args = fromOrig ? row.orig_args : row.args;
    const db::NullString& env = fromOrig ? row.orig_env : row.env;
    if (args.Valid)
      if (auto list = DecodeStringList(args.String)) cfg.Args = std::move(*list);
    if (env.Valid)
      if (auto map = DecodeStringMap(env.String)) cfg.Env = std::move(*map);
    if (row.url.Valid) cfg.URL = row.url.String;
    if (auto headers = DecodeStringMap(row.headers)) cfg.Headers = std::move(*headers);
    if (cfg.Command.empty() && cfg.URL.empty()) continue;
    out.push_back(std::move(cfg));
  }
  return out;
}

}  // namespace corvd::gateway
