#pragma once
// The places servers are listed (client_entries) and the shim entries the ruleset injection wrote
// into project files (injected_entries): queries/client_entries.sql.
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/rows_servers.hpp"
#include "db/types.hpp"

namespace corvd::db {

class ClientEntryQueries {
 public:
  using Ctx = base::Context;
  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;
  using sv = std::string_view;

  explicit ClientEntryQueries(DBTX& db) : db_(&db) {}

  // Oldest first: a server's first place is the one it was found in.
  Result<std::vector<ClientEntry>> ListClientEntries(const Ctx& ctx);
  Result<std::vector<ClientEntry>> ListClientEntriesByServer(const Ctx& ctx, sv serverId);
  Result<std::vector<ClientEntry>> ListClientEntriesByClient(const Ctx& ctx, sv client);
  Result<ClientEntry> GetClientEntry(const Ctx& ctx, sv client, sv configPath, sv name);
  // A place the store does not know yet, not routed; a known place stays as it is.
  Status InsertClientEntry(const Ctx& ctx, sv client, sv configPath, sv name, sv serverId);
  // A known place now lists another server: what was kept for the old one goes.
  Status AssignClientEntry(const Ctx& ctx, sv serverId, sv client, sv configPath, sv name);
  // The entry there now starts the shim; original (when valid) is the client's own entry it replaced.
  Status MarkClientEntryProtected(const Ctx& ctx, const NullString& original, sv client, sv configPath, sv name);
  // The client's own entry is back there.
  Status MarkClientEntryRestored(const Ctx& ctx, sv client, sv configPath, sv name);
  // Replaces the kept entry (a secret's references renamed in it).
  Status SetClientEntryOriginal(const Ctx& ctx, const NullString& original, sv client, sv configPath, sv name);
  // Sets (or, with a null entry, clears) the entry the ruleset injection keeps out of the file, and
  // the member it followed there.
  Status SetClientEntryMoved(const Ctx& ctx, const NullString& movedEntry, const NullString& movedAfter,
                             const NullString& movedColon, sv client, sv configPath, sv name);
  // The place's entry now stands in another file of the same client, under the same name.
  Status MoveClientEntry(const Ctx& ctx, sv toPath, sv client, sv configPath, sv name);
  // The place's entry now stands under another name in the same file (the user renamed it).
  Status RenameClientEntry(const Ctx& ctx, sv toName, sv client, sv configPath, sv name);
  Status DeleteClientEntry(const Ctx& ctx, sv client, sv configPath, sv name);

  Result<std::vector<InjectedEntry>> ListInjectedEntries(const Ctx& ctx);
  // madeFile: the injection made the file for this entry (kept from the entry's first record).
  Status UpsertInjectedEntry(const Ctx& ctx, sv projectFile, sv name, sv serverId, sv client, bool madeFile = false);
  Status DeleteInjectedEntry(const Ctx& ctx, sv projectFile, sv name);
  // The project sync's own entries, in the same row shape.
  Result<std::vector<InjectedEntry>> ListSyncedEntries(const Ctx& ctx);
  Status UpsertSyncedEntry(const Ctx& ctx, sv projectFile, sv name, sv serverId, sv client, bool madeFile = false);
  Status DeleteSyncedEntry(const Ctx& ctx, sv projectFile, sv name);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
