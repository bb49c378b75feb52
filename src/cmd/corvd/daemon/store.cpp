#include "cmd/corvd/daemon/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/log.hpp"
#include "cmd/corvd/store_fault.hpp"
#include "db/store_check.hpp"
#include "migrate/migrate.hpp"

namespace corvd::cmd {

namespace {

// CORVD_STORE_IDLE_CLOSE: seconds a connection of the store may stay idle before it is closed;
// anything but a positive number keeps the store's own time.
db::OpenOptions StoreOptions() {
  db::OpenOptions o;
  const char* v = std::getenv("CORVD_STORE_IDLE_CLOSE");
  if (v == nullptr || *v == '\0') return o;
  char* end = nullptr;
  long secs = std::strtol(v, &end, 10);
  if (*end == '\0' && secs > 0 && secs <= 3600) o.maxIdleTime = std::chrono::seconds(secs);
  return o;
}

}  // namespace

StoreComponent::~StoreComponent() {
  if (check_.joinable()) {
    stopCheck_();
    check_.join();
  }
}

std::string StoreComponent::RunningMarker() const {
  return (std::filesystem::path(path_).parent_path() / db::kRunningMarker).string();
}

base::Status StoreComponent::Start(const base::Context& ctx) {
  db::OpenOptions options = StoreOptions();
  // A run that did not stop cleanly may have been cut short in the middle of a write: every page
  // is read before anything is written again.
  std::error_code ec;
  options.checkEveryPage = std::filesystem::exists(RunningMarker(), ec);
  const auto began = std::chrono::steady_clock::now();
  auto opened = OpenStore(ctx, path_, {.options = options});
  if (!opened) return std::unexpected(opened.error());
  db_ = std::move(*opened);
  if (options.checkEveryPage)
    base::log::Printf(
        "corvd: the last run did not stop cleanly; every page of the store was read ({} ms)",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  if (auto st = migrate::RunMigrations(db_->Write()); !st) return base::WrapFail("run migrations", st.error());
  // From here on, damage met by any reader or writer is the running daemon's to report.
  db_->Health().OnDamage([path = path_](const std::string& what) {
    base::log::Line("corvd: the store " + path + " is damaged (" + what +
                    "); nothing more is written to it and its write-ahead log is kept apart. Reads go on.\n" +
                    DamagedStoreAdvice(path, db::StoreDamage(base::Error(what))));
  });
  int fd = ::open(RunningMarker().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0)
    ::close(fd);
  else
    base::log::Printf("corvd: cannot mark the store open (non-fatal): {}", base::ErrnoText(errno));
  return base::Ok();
}

void StoreComponent::CheckInBackground() {
  if (!db_ || db_->Health().Get() != db::StoreHealth::State::Unchecked) return;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stopCheck_ = cancel;
  db_->Health().Set(db::StoreHealth::State::Checking);
  check_ = std::jthread([this, ctx = ctx] {
    const auto began = std::chrono::steady_clock::now();
    auto intact = db::CheckStoreIntact(path_, ctx);
    if (ctx.Done()) return;
    if (intact) {
      db_->Health().Set(db::StoreHealth::State::Intact);
      base::log::Printf(
          "corvd: every page of the store was read back intact ({} ms)",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    } else if (!db::StoreDamage(intact.error()).empty()) {
      db_->Health().MarkDamaged(intact.error().Message());
    } else {
      db_->Health().Set(db::StoreHealth::State::Unchecked);
      base::log::Printf("corvd: the store's pages could not be checked (non-fatal): {}", intact.error().Message());
    }
  });
}

void StoreComponent::Stop(Deadline) {
  if (check_.joinable()) {
    stopCheck_();
    check_.join();
  }
  if (!db_ || closed_.exchange(true)) return;
  const bool damaged = db_->Health().Damaged();
  if (auto st = db_->Close(); !st) {
    base::log::Printf("corvd: close database: {}", st.error().Message());
    return;
  }
  // A damaged store keeps the marker, so the next start reads every page and names it.
  if (!damaged) ::unlink(RunningMarker().c_str());
}

}  // namespace corvd::cmd
