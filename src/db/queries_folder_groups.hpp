#pragma once
// Display names of the dashboard's folder groups (queries/folder_groups.sql).
#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/typed.hpp"

namespace corvd::db {

struct FolderGroup {
  std::string folder_path;
  std::string display_name;
};
BOOST_DESCRIBE_STRUCT(FolderGroup, (), (folder_path, display_name))

class FolderGroupQueries {
 public:
  explicit FolderGroupQueries(DBTX& db) : db_(&db) {}

  // By folder path compared as bytes; a row that does not read is reported apart.
  base::Result<typed::Readable<FolderGroup>> ListFolderGroups(const base::Context& ctx);
  // A new group, or a new display name for an existing folder path (its creation time stays).
  base::Status UpsertFolderGroup(const base::Context& ctx, std::string_view folderPath, std::string_view displayName);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
