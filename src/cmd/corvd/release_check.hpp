#pragma once
// Once per daemon start: announce a new release of the program on the desktop, once per tag.
#include <functional>
#include <string>

#include "base/error.hpp"
#include "db/db.hpp"

namespace corvd::cmd {

using SettingReader = std::function<base::Result<std::string>(const std::string& key)>;
using SettingWriter = std::function<base::Status(const std::string& key, const std::string& value)>;
using Notifier = std::function<base::Status(const std::string& title, const std::string& message, const std::string& icon)>;

// The release endpoint; its base address comes from CORVD_GITHUB_API_URL when set (tests use a local fake).
std::string ReleaseEndpoint();

void checkAutoUpdate(const std::string& version, db::DB& database);
void checkAutoUpdateFull(const std::string& version, const std::string& endpoint, const SettingReader& read,
                         const SettingWriter& write, const Notifier& notify);

}  // namespace corvd::cmd
