/*
 * Builds the sign-in server in the order its parts depend on each other: key hold, vault key,
 * secret store, server, then a thread that sweeps at once and hourly after that. The thread uses
 * plain pointers to the server and the Sweeper, so the destructor joins it before any member goes.
 * If the vault key cannot be loaded, the server is still built, with a null secret store.
 */
#include "cmd/corvd/guard_signin.hpp"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "base/background_thread.hpp"
#include "secrets/keyfile.hpp"
#include "secrets/store.hpp"

namespace corvd::cmd {

namespace {

std::string Env(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset and yields the fallback.
  return v && *v ? std::string(v) : std::move(fallback);
}

}  // namespace

struct GuardSignIn::Sweeper {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

GuardSignIn::GuardSignIn(guard::GuardEngine& engine, db::DB& store, const Options& opts) {
  const std::string keyPath = (std::filesystem::path(opts.dataDir) / "vault.key").string();
  // Taken before the key is read; as the first member it is destroyed last, after the store that
  // uses the key.
  if (auto hold = secrets::KeyHold::Share(keyPath)) keyHold_ = std::move(*hold);
  auto key = secrets::LoadOrDeriveKey(keyPath);
  if (key)
    secrets_ = std::make_unique<secrets::SecretStore>(store.Write(), *key);
  else
    std::fprintf(stderr, "corvd guard: vault key (non-fatal): %s\n", key.error().Message().c_str());
  guard::OAuthOptions o;
  o.publicBaseURL = opts.publicBaseURL;
  o.secureCookies = opts.tls;
  o.githubClientID = opts.githubClientID;
  o.googleClientID = opts.googleClientID;
  o.githubClientSecret = Env("CORVD_GUARD_GITHUB_CLIENT_SECRET");
  o.googleClientSecret = Env("CORVD_GUARD_GOOGLE_CLIENT_SECRET");
  auto& g = o.origins;
  g.githubURL = Env("CORVD_GUARD_GITHUB_URL", g.githubURL);
  g.githubAPIURL = Env("CORVD_GUARD_GITHUB_API_URL", g.githubAPIURL);
  g.googleAccountsURL = Env("CORVD_GUARD_GOOGLE_ACCOUNTS_URL", g.googleAccountsURL);
  g.googleOAuth2URL = Env("CORVD_GUARD_GOOGLE_OAUTH2_URL", g.googleOAuth2URL);
  g.googleOpenIDURL = Env("CORVD_GUARD_GOOGLE_OPENID_URL", g.googleOpenIDURL);
  oauth_ = std::make_unique<guard::OAuthAS>(engine, secrets_.get(), std::move(o));

  sweeper_ = std::make_unique<Sweeper>();
  sweeper_->thread = std::thread([s = sweeper_.get(), oauth = oauth_.get()] {
    base::MarkBackgroundThread();
    std::unique_lock lk(s->mu);
    for (;;) {
      // The sweep runs unlocked, so the destructor can set stop meanwhile; wait_for tests stop
      // before it sleeps, so that request is not missed.
      lk.unlock();
      oauth->Sweep();
      lk.lock();
      // Hourly, so an unused registration goes soon after its day.
      if (s->cv.wait_for(lk, std::chrono::hours(1), [s] { return s->stop; })) return;
    }
  });
}

GuardSignIn::~GuardSignIn() {
  {
    std::lock_guard lk(sweeper_->mu);
    sweeper_->stop = true;
  }
  sweeper_->cv.notify_all();
  sweeper_->thread.join();
}

}  // namespace corvd::cmd
