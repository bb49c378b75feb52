#pragma once
// Once per daemon start: announce a new release of the program on the desktop, once per tag.
#include <functional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/lifecycle.hpp"
#include "db/db.hpp"

namespace corvd::cmd {

using SettingReader = std::function<base::Result<std::string>(const std::string& key)>;
using SettingWriter = std::function<base::Status(const std::string& key, const std::string& value)>;
using Notifier =
    std::function<base::Status(const std::string& title, const std::string& message, const std::string& icon)>;

// The release endpoint; its base address comes from CORVD_GITHUB_API_URL when set (tests use a local fake).
std::string ReleaseEndpoint();

// The two settings through the store: read on the read pool, written on the write pool, each
// with a context that is never cancelled. database is called at each use.
SettingReader StoreSettingReader(std::function<db::DB&()> database);
SettingWriter StoreSettingWriter(std::function<db::DB&()> database);

// ctx bounds the request to the release endpoint: when it ends the check gives up. The settings
// are read and written with contexts of their own, so a write that has begun completes.
void checkAutoUpdate(const base::Context& ctx, const std::string& version, db::DB& database);
void checkAutoUpdateFull(const base::Context& ctx, const std::string& version, const std::string& endpoint,
                         const SettingReader& read, const SettingWriter& write, const Notifier& notify);

// The check as a component: it runs once on a thread of its own from Start, and its stop ends
// the request and waits for the check to finish. It uses the store to the end, so it must be
// declared after the store (and stop before it closes).
class ReleaseCheck : public base::Task {
 public:
  ReleaseCheck(base::Lifecycle& lifecycle, std::string version, std::string endpoint, SettingReader read,
               SettingWriter write, Notifier notify);
};

}  // namespace corvd::cmd
