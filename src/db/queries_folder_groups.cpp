/*
 * Lists folder groups and sets their display names over a borrowed DBTX; the folder path is the
 * key, so an upsert with a different path does not rename a group.
 */
#include "db/queries_folder_groups.hpp"

#include "db/statements.hpp"

namespace corvd::db {

base::Result<typed::Readable<FolderGroup>> FolderGroupQueries::ListFolderGroups(const base::Context& ctx) {
  return typed::ReadableRows<FolderGroup>(*db_, ctx, Sql("ListFolderGroups"));
}

base::Status FolderGroupQueries::UpsertFolderGroup(const base::Context& ctx, std::string_view folderPath,
                                                   std::string_view displayName) {
  return typed::Exec(*db_, ctx, Sql("UpsertFolderGroup"), folderPath, displayName);
}

}  // namespace corvd::db
