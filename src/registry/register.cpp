// Registering a server by hand, with its plaintext credentials moved into the vault first.
#include "base/log.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "db/queries_servers.hpp"
#include "registry/registry.hpp"
#include "scanner/scanner.hpp"
#include "secrets/derived_name.hpp"
#include "secrets/store.hpp"

namespace corvd::registry {
namespace {

constexpr std::string_view kRefPrefix = "$CORVD_SECRET:";

// A name already holding another value is never overwritten: the credential goes under the
// first free variant (secrets/derived_name.hpp); "" when none is free.
std::string ChooseSecretName(const base::Context& ctx, secrets::SecretStore& store, const std::string& wanted,
                             const std::string& serverName, const std::string& value) {
  auto claimed = secrets::ClaimSecretName(ctx, store, wanted, serverName, value);
  if (!claimed) return "";
  if (claimed->name != wanted)
    base::log::Printf("registry: secret {} already holds another value — credential of server {} stored as {}",
                      base::Quote(wanted), base::Quote(serverName), base::Quote(claimed->name));
  return claimed->name;
}

// The places the scanner put a reference, in the order of its extracted list: changed
// arguments first, then changed environment values in key order.
std::vector<std::string*> ReferenceSlots(scanner::ConfigScan& scan, const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env) {
  std::vector<std::string*> slots;
  for (std::size_t i = 0; i < scan.args.size() && i < args.size(); ++i)
    if (scan.args[i] != args[i]) slots.push_back(&scan.args[i]);
  for (auto& [key, value] : scan.env) {
    auto it = env.find(key);
    if (it != env.end() && it->second != value) slots.push_back(&value);
  }
  return slots;
}

}  // namespace

std::pair<std::vector<std::string>, std::map<std::string, std::string>> Registry::sanitizeServerCreds(
    const base::Context& ctx, const std::string& serverName, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env) {
  scanner::ConfigScan scan = scanner::ScanConfig(serverName, args, env);
  if (scan.extracted.empty()) return {args, env};
  if (secretStore_ == nullptr) {
    base::log::Printf(
        "registry: WARNING: server {} has {} plaintext credential(s) but vault is not initialized — cannot extract",
        base::Quote(serverName), scan.extracted.size());
    return {scanner::ScanConfig(serverName, args, {}).args, {}};
  }
  std::vector<std::string*> slots = ReferenceSlots(scan, args, env);
  bool failed = false;
  for (std::size_t i = 0; i < scan.extracted.size(); ++i) {
    const auto& cred = scan.extracted[i];
    std::string name = ChooseSecretName(ctx, *secretStore_, cred.SecretName, serverName, cred.Value);
    if (name.empty()) {
      base::log::Printf("registry: ERROR: failed to vault credential {} for server {}: {} — storing plaintext blocked",
                        base::Quote(cred.SecretName), base::Quote(serverName), "no free secret name");
      failed = true;
      continue;
    }
    if (name != cred.SecretName && slots.size() == scan.extracted.size()) {
      std::string& ref = *slots[i];
      ref = fmt::format("{}{}{}", ref.substr(0, ref.rfind(kRefPrefix)), kRefPrefix, name);
    }
    if (auto st = secretStore_->Set(ctx, name, cred.Value); !st) {
      base::log::Printf("registry: ERROR: failed to vault credential {} for server {}: {} — storing plaintext blocked",
                        base::Quote(name), base::Quote(serverName), st.error().Message());
      failed = true;
      continue;
    }
    base::log::Printf("registry: credential extracted to vault for server {} (secret: {})", base::Quote(serverName),
                      base::Quote(name));
  }
  if (failed) return {scanner::ScanConfig(serverName, args, {}).args, {}};
  return {std::move(scan.args), std::move(scan.env)};
}

base::Status Registry::RegisterServer(const base::Context& ctx, const RegisterServerRequest& req) {
  if (req.name.empty()) return base::Fail("registry: server name is required", base::ErrorKind::InvalidArgument);
  std::string transport = req.transport.empty() ? "stdio" : req.transport;
  auto [args, env] = sanitizeServerCreds(ctx, req.name, req.args, req.env);
  auto argsText = marshalStringSlice(args);
  if (!argsText) return base::WrapFail("registry: marshal args", argsText.error());
  auto envText = marshalStringMap(env);
  if (!envText) return base::WrapFail("registry: marshal env", envText.error());
  db::InsertServerParams p;
  p.id = base::NewUUIDv4();
  p.name = req.name;
  p.client = "manual";
  p.config_path = "";
  p.transport = transport;
  p.command = db::NullString::FromNonEmpty(req.command);
  p.args = db::NullString::FromNonEmpty(*argsText);
  p.env = db::NullString::FromNonEmpty(*envText);
  p.url = db::NullString::FromNonEmpty(req.url);
  p.conn_status = "unknown";
  p.route_status = RouteStatusForTransport(transport);
  return db::ServerQueries(database_->Write()).InsertServer(ctx, p);
}

}  // namespace corvd::registry
