/*
 * Reads and writes the rows that tell where servers are listed in client files, plus two sets of
 * project file entries, injected and synced, that share one row type. Client, config path and name
 * together address a place. Each method runs one named statement through the borrowed DBTX and
 * returns its outcome unchanged, so a caller that needs several calls to succeed or fail together
 * has to arrange that itself. Updates that take new values put them before the key.
 */
#include "db/queries_client_entries.hpp"

#include "db/statements.hpp"
#include "db/typed.hpp"

namespace corvd::db {

using typed::Exec;
using typed::Many;

base::Result<std::vector<ClientEntry>> ClientEntryQueries::ListClientEntries(const Ctx& ctx) {
  return Many<ClientEntry>(*db_, ctx, Sql("ListClientEntries"));
}

base::Result<std::vector<ClientEntry>> ClientEntryQueries::ListClientEntriesByServer(const Ctx& ctx, sv serverId) {
  return Many<ClientEntry>(*db_, ctx, Sql("ListClientEntriesByServer"), serverId);
}

base::Result<std::vector<ClientEntry>> ClientEntryQueries::ListClientEntriesByClient(const Ctx& ctx, sv client) {
  return Many<ClientEntry>(*db_, ctx, Sql("ListClientEntriesByClient"), client);
}

// Reads by the full three-part key, so the result is a single entry and not a list as in the
// methods above.
base::Result<ClientEntry> ClientEntryQueries::GetClientEntry(const Ctx& ctx, sv client, sv configPath, sv name) {
  return typed::One<ClientEntry>(*db_, ctx, Sql("GetClientEntry"), client, configPath, name);
}

// The key comes first and the server last here, while AssignClientEntry takes the server first;
// both orders compile, as all four are string views.
base::Status ClientEntryQueries::InsertClientEntry(const Ctx& ctx, sv client, sv configPath, sv name, sv serverId) {
  return Exec(*db_, ctx, Sql("InsertClientEntry"), client, configPath, name, serverId);
}

base::Status ClientEntryQueries::AssignClientEntry(const Ctx& ctx, sv serverId, sv client, sv configPath, sv name) {
  return Exec(*db_, ctx, Sql("AssignClientEntry"), serverId, client, configPath, name);
}

base::Status ClientEntryQueries::MarkClientEntryProtected(const Ctx& ctx, const NullString& original, sv client,
                                                          sv configPath, sv name) {
  return Exec(*db_, ctx, Sql("MarkClientEntryProtected"), original, client, configPath, name);
}

base::Status ClientEntryQueries::MarkClientEntryRestored(const Ctx& ctx, sv client, sv configPath, sv name) {
  return Exec(*db_, ctx, Sql("MarkClientEntryRestored"), client, configPath, name);
}

base::Status ClientEntryQueries::SetClientEntryOriginal(const Ctx& ctx, const NullString& original, sv client,
                                                        sv configPath, sv name) {
  return Exec(*db_, ctx, Sql("SetClientEntryOriginal"), original, client, configPath, name);
}

// The three nullable values are passed on separately, and nothing here checks that they are null
// together, so a caller that clears the entry passes all three as it wants them.
base::Status ClientEntryQueries::SetClientEntryMoved(const Ctx& ctx, const NullString& movedEntry,
                                                     const NullString& movedAfter, const NullString& movedColon,
                                                     sv client, sv configPath, sv name) {
  return Exec(*db_, ctx, Sql("SetClientEntryMoved"), movedEntry, movedAfter, movedColon, client, configPath, name);
}

// configPath is the old path and toPath the new one: with toPath "b.json" and configPath "a.json"
// the place moves from a to b. The path is part of the key, so later calls must use toPath.
base::Status ClientEntryQueries::MoveClientEntry(const Ctx& ctx, sv toPath, sv client, sv configPath, sv name) {
  return Exec(*db_, ctx, Sql("MoveClientEntry"), toPath, client, configPath, name);
}

// As with a move, this changes part of the key: name finds the row, and later calls must use
// toName.
base::Status ClientEntryQueries::RenameClientEntry(const Ctx& ctx, sv toName, sv client, sv configPath, sv name) {
  return Exec(*db_, ctx, Sql("RenameClientEntry"), toName, client, configPath, name);
}

base::Status ClientEntryQueries::DeleteClientEntry(const Ctx& ctx, sv client, sv configPath, sv name) {
  return Exec(*db_, ctx, Sql("DeleteClientEntry"), client, configPath, name);
}

base::Result<std::vector<InjectedEntry>> ClientEntryQueries::ListInjectedEntries(const Ctx& ctx) {
  return Many<InjectedEntry>(*db_, ctx, Sql("ListInjectedEntries"));
}

// The flag is passed as an int64_t 1 or 0, so true becomes 1 and false, the default, becomes 0.
base::Status ClientEntryQueries::UpsertInjectedEntry(const Ctx& ctx, sv projectFile, sv name, sv serverId, sv client,
                                                     bool madeFile) {
  return Exec(*db_, ctx, Sql("UpsertInjectedEntry"), projectFile, name, serverId, client,
              static_cast<int64_t>(madeFile ? 1 : 0));
}

base::Status ClientEntryQueries::DeleteInjectedEntry(const Ctx& ctx, sv projectFile, sv name) {
  return Exec(*db_, ctx, Sql("DeleteInjectedEntry"), projectFile, name);
}

base::Result<std::vector<InjectedEntry>> ClientEntryQueries::ListSyncedEntries(const Ctx& ctx) {
  return Many<InjectedEntry>(*db_, ctx, Sql("ListSyncedEntries"));
}

// Takes the same values as UpsertInjectedEntry but runs its own statement; an entry written here
// is listed and deleted through the synced methods.
base::Status ClientEntryQueries::UpsertSyncedEntry(const Ctx& ctx, sv projectFile, sv name, sv serverId, sv client,
                                                   bool madeFile) {
  return Exec(*db_, ctx, Sql("UpsertSyncedEntry"), projectFile, name, serverId, client,
              static_cast<int64_t>(madeFile ? 1 : 0));
}

base::Status ClientEntryQueries::DeleteSyncedEntry(const Ctx& ctx, sv projectFile, sv name) {
  return Exec(*db_, ctx, Sql("DeleteSyncedEntry"), projectFile, name);
}

}  // namespace corvd::db
