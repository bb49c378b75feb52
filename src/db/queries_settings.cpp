#include "db/queries_settings.hpp"

#include "db/statements.hpp"

namespace corvd::db {

using typed::Exec;
using typed::One;

base::Result<std::string> SettingsQueries::GetSetting(const Ctx& ctx, sv key) {
  return One<std::string>(*db_, ctx, Sql("GetSetting"), key);
}

base::Status SettingsQueries::SetSetting(const Ctx& ctx, sv key, sv value) {
  return Exec(*db_, ctx, Sql("SetSetting"), key, value);
}

}  // namespace corvd::db
