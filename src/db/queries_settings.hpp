#pragma once
// Settings keys and values (queries/settings.sql). Each reader supplies its own default; an absent key is the no-rows
// error.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/dbtx.hpp"
#include "db/typed.hpp"
#include "db/types.hpp"

namespace corvd::db {

class SettingsQueries {
 public:
  using Ctx = base::Context;
  template <typename T>
  using Result = base::Result<T>;
  using Status = base::Status;
  using sv = std::string_view;

  explicit SettingsQueries(DBTX& db) : db_(&db) {}

  Result<std::string> GetSetting(const Ctx& ctx, sv key);
  Status SetSetting(const Ctx& ctx, sv key, sv value);

  // A setting that holds a JSON list of texts (ids of rows): empty when it is unset, cannot be
  // read or holds something else; members that are not texts are skipped.
  std::vector<std::string> GetTextList(const Ctx& ctx, sv key);
  Status SetTextList(const Ctx& ctx, sv key, const std::vector<std::string>& items);

 private:
  DBTX* db_;
};

}  // namespace corvd::db
