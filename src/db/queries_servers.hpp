#pragma once
// Servers and their tools (queries/servers.sql, and a few statements written by hand).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_servers.hpp"
#include "db/typed.hpp"
#include "db/types.hpp"

namespace corvd::db {

class ServerQueries {
 public:
  using Ctx = base::Context;
  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;
  using sv = std::string_view;

  explicit ServerQueries(DBTX& db) : db_(&db) {}

  Result<Server> GetServer(const Ctx& ctx, sv id);
  Result<Server> GetServerByName(const Ctx& ctx, sv name);
  Result<std::vector<Server>> ListServers(const Ctx& ctx);
  // INSERT OR IGNORE: a row with the same id or name stays unchanged.
  Status InsertServer(const Ctx& ctx, const InsertServerParams& p);
  Status DeleteServer(const Ctx& ctx, sv id);
  // A null last_seen_at keeps the time stored: a failed attempt does not erase the last success.
  Status UpdateServerConnStatus(const Ctx& ctx, const UpdateServerConnStatusParams& p);
  Status MarkServerChecking(const Ctx& ctx, sv id);
  Status UpdateServerArgsEnv(const Ctx& ctx, const UpdateServerArgsEnvParams& p);
  Status UpdateServerEnv(const Ctx& ctx, const NullString& env, sv id);
  Status UpdateServerHeaders(const Ctx& ctx, sv headers, sv id);
  Status UpdateServerOrigConfig(const Ctx& ctx, const UpdateServerOrigConfigParams& p);
  Status UpdateAccessMode(const Ctx& ctx, sv accessMode, sv id);
  Status UpdateRouteStatus(const Ctx& ctx, sv routeStatus, sv id);
  Status UpdateServerActivationStatus(const Ctx& ctx, sv activationStatus, sv id);
  Status UpdateServerAuthStatus(const Ctx& ctx, sv authStatus, sv id);
  Status UpdateServerProbeStatus(const Ctx& ctx, const UpdateServerProbeStatusParams& p);
  Status UpdateServerRegistryInfo(const Ctx& ctx, sv id, sv registryId, sv installedVersion);
  Result<OptionalList<ServerRegistryInfoRow>> ListServerRegistryInfo(const Ctx& ctx);
  Status UpdateServerConfigPath(const Ctx& ctx, sv id, sv client, sv configPath);
  Result<OptionalList<ListServersForClientsRow>> ListServersForClients(const Ctx& ctx);
  Result<OptionalList<ListUnprotectedStdioServersRow>> ListUnprotectedStdioServers(const Ctx& ctx);
  Result<OptionalList<ListShimmedServersRow>> ListShimmedServers(const Ctx& ctx);
  Status InsertTool(const Ctx& ctx, const InsertToolParams& p);
  Result<std::vector<Tool>> ListToolsByServer(const Ctx& ctx, sv serverId);
  Status DeleteToolsByServer(const Ctx& ctx, sv serverId);
  // Written by hand: ids of servers never seen and created more than 7 days ago. A failed
  // query gives an empty list; an unreadable row is skipped.
  std::vector<std::string> ListNeverConnectedServerIDs(const Ctx& ctx);
  // Of those, the ones nothing has tried yet: no set-up or probe recorded an outcome (an HTTP
  // server its clients reach directly, which the start-up does not probe). Same rules.
  std::vector<std::string> ListUncheckedServerIDs(const Ctx& ctx);
  // NULL when the server has no type recorded.
  Result<NullString> GetServerType(const Ctx& ctx, sv id);
  // The native-tools server row, inserted once; a row with that id stays as it is.
  Status EnsureNativeToolsServer(const Ctx& ctx, sv id);
  // Renames a native-tools row that still carries its id as its name.
  Status RenameNativeToolsServer(const Ctx& ctx, sv id, sv oldName);
  // A built-in tool of the server, inserted once per (server, name).
  Status EnsureNativeTool(const Ctx& ctx, sv serverId, sv name, sv description, sv classification);
  // Gives the control-plane row its launch command when it has none.
  Status SetCorvendalServerCommand(const Ctx& ctx, sv command, sv args);

 private:
  DBTX* db_;
};

// Written by hand, over a pool: the routing mode and organisation of a server. Without a row,
// "standard" and the empty text; on any other failure the error (callers then use the same
// defaults).
base::Result<ServerRouting> GetServerRoutingMode(const base::Context& ctx, DBTX& pool, std::string_view serverId);

}  // namespace corvd::db
