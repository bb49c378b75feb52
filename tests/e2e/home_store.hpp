#pragma once
// The store of a test's HOME, opened and migrated as the daemon would find it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "db/db.hpp"
#include "db/queries_servers.hpp"
#include "migrate/migrate.hpp"
#include "support/files.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {

inline std::unique_ptr<db::DB> OpenStore(const TempHome& home) {
  std::filesystem::create_directories(home.DataDir());
  ::chmod(home.DataDir().c_str(), 0700);
  auto d = db::Open(base::Context::Background(), home.DataDir() + "/corvd.db");
  EXPECT_TRUE(d) << d.error().Message();
  if (!d) return nullptr;
  auto m = migrate::RunMigrations((*d)->Write());
  EXPECT_TRUE(m) << m.error().Message();
  return std::move(*d);
}

// Runs one statement on the store of a daemon that runs, through the sqlite3 program (which
// waits for the daemon's lock); the text goes through a file, so no shell quoting is involved.
inline std::string StoreSQL(const TempHome& home, const std::string& sql) {
  const std::string file = home.Path() + "/stmt.sql";
  WriteText(file, sql + "\n");
  return Shell("sqlite3 -cmd '.timeout 5000' " + home.DataDir() + "/corvd.db < " + file);
}

// A server row the gateway launches as `command <args...>` over standard input and output.
inline void InsertStdioServer(db::DB& store, const std::string& id, const std::string& command,
                              const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              const std::string& routeStatus) {
  boost::json::array a;
  for (const auto& arg : args) a.emplace_back(arg);
  boost::json::object e;
  for (const auto& [k, v] : env) e[k] = v;
  auto st = db::ServerQueries(store.Write())
                .InsertServer(base::Context::Background(), {.id = id,
                                                            .name = id,
                                                            .client = "e2e",
                                                            .config_path = "",
                                                            .transport = "stdio",
                                                            .command = db::NullString::Of(command),
                                                            .args = db::NullString::Of(base::json::Marshal(a)),
                                                            .env = db::NullString::Of(base::json::Marshal(e)),
                                                            .conn_status = "unknown",
                                                            .route_status = routeStatus});
  ASSERT_TRUE(st) << st.error().Message();
}

// A server row the gateway launches as `node <args...>` over standard input and output.
inline void InsertNodeServer(db::DB& store, const std::string& id, const std::vector<std::string>& args,
                             const std::string& routeStatus) {
  InsertStdioServer(store, id, "node", args, {}, routeStatus);
}

}  // namespace corvd::testing
