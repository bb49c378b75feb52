#pragma once
// A migrated store in a temporary folder, removed afterwards: the fixture of the store benchmarks.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/db.hpp"
#include "migrate/migrate.hpp"

namespace corvd::bench {

struct Store {
  std::filesystem::path dir;
  std::unique_ptr<db::DB> db;

  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvd-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto opened = db::Open(base::Context::Background(), (dir / "corvd.db").string());
    if (!opened) std::abort();
    db = std::move(*opened);
    if (!migrate::RunMigrations(db->Write())) std::abort();
  }
  ~Store() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace corvd::bench
