/*
 * Runs sign-ins on threads of their own and turns their tokens into refreshers that connections
 * can look up. A flow enters itself as pending, obtains and saves a token, then installs a
 * refresher or hands its token chain to the one already there. A refresher's step-up hook leads
 * back into StartFlow, so a sign-in for more scopes takes the same path. The manager and its flow
 * threads share one State, in which mu guards the maps and hooks and tasksMu the thread
 * bookkeeping.
 */
#include "oauth/manager.hpp"

#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace corvd::oauth {

// Held by shared_ptr because a flow's thread keeps using the maps until it ends.
struct OAuthManager::State {
  // The id tells a flow's own entry from that of a newer flow under the same key, so a replaced
  // flow that ends late does not erase its successor's entry.
  struct Flow {
    uint64_t id = 0;
    base::CancelFunc cancel;
  };

  explicit State(OAuthStore& s) : store(&s) {}

  // A finished flow takes a refresher's own lock while it holds mu (Adopt, SetStepUp). Code that
  // holds a refresher's lock must therefore not take mu, or the two can deadlock.
  mutable std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<TokenRefresher>, std::less<>> refreshers;
  // Not owned: the store must outlive the manager and the refreshers, which write renewed tokens
  // to it.
  OAuthStore* store;
  std::map<std::string, Flow, std::less<>> pending;
  // The last failure by key, kept until a later flow of that key obtains a token.
  std::map<std::string, std::string, std::less<>> flowErrors;
  uint64_t nextFlowID = 1;

  // The flows' threads by flow id, joined when the manager goes away; a flow that has ended
  // leaves its id in finished, and the next flow to start joins its thread.
  std::mutex tasksMu;
  std::map<uint64_t, std::jthread> flowThreads;
  std::vector<uint64_t> finished;

  OpenBrowserFunc defaultOpener;  // for step-ups of tokens loaded at start-up
  ResourceLookup resourceOf;      // for renewals of tokens loaded at start-up

  static void StartFlow(const std::shared_ptr<State>& state, std::string_view serverName, std::string_view serverID,
                        std::string_view rulesetID, std::string_view issuer, ClientConfig cfg,
                        OpenBrowserFunc openBrowser, std::string_view registrationEndpoint, CompletionFunc done);
  // Lets the refresher run a step-up sign-in of its key: the same client, endpoints and
  // resource, with more scopes; the opener given, else the manager's default one.
  static void InstallStepUp(const std::shared_ptr<State>& state, TokenRefresher& refresher, TokenRecord rec,
                            ClientConfig cfg, OpenBrowserFunc openBrowser);

  void JoinFinished() {
    // Declared outside the locked block, so the joins run after tasksMu is released and do not
    // hold up flows that start or finish meanwhile.
    std::vector<std::jthread> done;
    {
      std::lock_guard lk(tasksMu);
      for (uint64_t id : finished) {
        // An id whose thread is no longer in the map, as when the destructor has taken the map
        // over, is passed by.
        if (auto node = flowThreads.extract(id)) done.push_back(std::move(node.mapped()));
      }
      finished.clear();
    }
    // done goes out of scope here: each joins a thread that has already left its flow.
  }
};

// The bar stays even without a ruleset: "s1" and "" give "s1|", while "s1" and "r1" give "s1|r1".
std::string Key(std::string_view serverID, std::string_view rulesetID) {
  return std::string(serverID) + "|" + std::string(rulesetID);
}

// Makes a blocking call out of StartFlow: the hook starts a flow whose completion callback fills
// an Outcome, and the caller sleeps on that Outcome until it is filled or ctx ends.
void OAuthManager::State::InstallStepUp(const std::shared_ptr<State>& state, TokenRefresher& refresher, TokenRecord rec,
                                        ClientConfig cfg, OpenBrowserFunc openBrowser) {
  // State owns the refreshers and each refresher owns its hook, so a shared pointer here would
  // form a cycle that keeps State alive for good.
  std::weak_ptr<State> weak = state;
  refresher.SetStepUp([weak, rec = std::move(rec), cfg = std::move(cfg), openBrowser = std::move(openBrowser)](
                          const base::Context& ctx, const std::vector<std::string>& scopes) -> base::Status {
    auto st = weak.lock();
    if (!st) return base::Fail("oauth: step-up: the manager has stopped");
    // The default is looked up when the step-up runs, not when the hook is installed, so an opener
    // set after start-up still counts.
    OpenBrowserFunc opener = openBrowser;
    if (!opener) {
      std::shared_lock lk(st->mu);
      opener = st->defaultOpener;
    }
    if (!opener) return base::Fail("oauth: step-up: no browser to sign in with");
    ClientConfig c = cfg;
    // Replaces the list instead of adding to it, because the refresher has already joined the held
    // scopes with the new ones.
    c.Scopes = scopes;
    base::log::Printf("oauth: step-up sign-in for {} ruleset={} with scope {}", base::Quote(rec.serverName),
                      base::Quote(rec.rulesetID), base::Quote(base::Join(scopes, " ")));
    struct Outcome {
      std::mutex mu;
      std::condition_variable cv;
      // Three states: outer empty while the flow runs, outer set with an empty inner one for
      // success, and inner set for a failure.
      std::optional<std::optional<base::Error>> result;
    };
    // Shared with the callback, since the caller may give up when ctx ends while the flow still
    // runs and reports later.
    auto outcome = std::make_shared<Outcome>();
    // The client id is already there: the step-up never registers again.
    StartFlow(st, rec.serverName, rec.serverID, rec.rulesetID, rec.issuer, std::move(c), opener, "",
              [outcome](const std::optional<base::Error>& err) {
                std::lock_guard lk(outcome->mu);
                // Even an empty err engages result, which is how a success ends the wait.
                outcome->result = err;
                outcome->cv.notify_all();
              });
    st.reset();  // the wait holds nothing of the manager
    auto wake = ctx.OnDone([outcome] {
      std::lock_guard lk(outcome->mu);
      outcome->cv.notify_all();
    });
    std::unique_lock lk(outcome->mu);
    // If ctx ends first, only this wait stops. The flow has its own context, goes on, and can
    // still install its token.
    outcome->cv.wait(lk, [&] { return outcome->result.has_value() || ctx.Done(); });
    if (!outcome->result)
      return std::unexpected(ctx.Err().value_or(base::Error("context canceled", base::ErrorKind::Canceled)));
    if (*outcome->result) return base::WrapFail("oauth: step-up sign-in", **outcome->result);
    return base::Ok();
  });
}

// Registers the flow under its key, replacing a running one, and starts its thread. The caller
// gets no result here; the outcome travels through State and done.
void OAuthManager::State::StartFlow(const std::shared_ptr<State>& state_, std::string_view serverName,
                                    std::string_view serverID, std::string_view rulesetID, std::string_view issuer,
                                    ClientConfig cfg, OpenBrowserFunc openBrowser,
                                    std::string_view registrationEndpoint, CompletionFunc done) {
  const std::string key = Key(serverID, rulesetID);
  // Rooted in the background context, so only a replacement, Shutdown or the flow's own end
  // cancels it.
  auto [flowCtx, cancel] = base::WithCancel(base::Context::Background());
  uint64_t flowID = 0;
  {
    std::unique_lock lk(state_->mu);
    // Cancelling, removing and replacing happen under one lock, so a key has one pending flow at
    // most. The replaced thread still runs until it notices its cancelled context.
    if (auto it = state_->pending.find(key); it != state_->pending.end()) {
      it->second.cancel();
      state_->pending.erase(it);
    }
    flowID = state_->nextFlowID++;
    state_->pending[key] = State::Flow{flowID, cancel};
  }
  state_->JoinFinished();
  // The names are copied into strings because the views may dangle once StartFlow has returned.
  auto flow = [state = state_, key, flowID, flowCtx = flowCtx, cancel = cancel, serverName = std::string(serverName),
               serverID = std::string(serverID), rulesetID = std::string(rulesetID), issuer = std::string(issuer),
               cfg = std::move(cfg), openBrowser = std::move(openBrowser),
               registrationEndpoint = std::string(registrationEndpoint), done = std::move(done)]() mutable {
    auto result = runPKCEFlow(flowCtx, registrationEndpoint, cfg, openBrowser, nullptr);
    // The flow stops counting as pending before its caller hears the outcome, so a status
    // read from the completion callback already tells it.
    auto endFlow = [&] {
      std::unique_lock lk(state->mu);
      if (auto it = state->pending.find(key); it != state->pending.end() && it->second.id == flowID)
        state->pending.erase(it);
    };
    std::optional<std::optional<base::Error>> outcome;  // what done is told, when anything
    if (!result && flowCtx.Done()) {
      // Replaced by a newer flow or shut down: nothing to record, nobody to tell.
    } else if (!result) {
      base::log::Printf("oauth: PKCE flow for {} ruleset={} failed: {}", base::Quote(serverName),
                        base::Quote(rulesetID), result.error().Message());
      {
        std::unique_lock lk(state->mu);
        state->flowErrors[key] = result.error().Message();
      }
      outcome = std::optional<base::Error>(result.error());
    } else {
      // The record, the renewals and later step-ups go on with the client that obtained this
      // token, whether it was registered or given.
      cfg.ClientID = result->clientID;
      // A registered client's secret and method serve this run's renewals; neither is stored.
      if (!result->clientSecret.empty()) cfg.ClientSecret = result->clientSecret;
      cfg.AuthMethod = result->authMethod;
      {
        std::unique_lock lk(state->mu);
        state->flowErrors.erase(key);
      }
      // The scopes are stored as one string, {"read", "write"} becoming "read write"; the
      // refresher splits it again at a step-up.
      TokenRecord rec{serverID,     serverName,   rulesetID,  issuer, base::Join(cfg.Scopes, " "),
                      cfg.ClientID, cfg.TokenURL, cfg.AuthURL};
      // Uses the background context so that cancelling the flow at this point does not interrupt
      // the save.
      if (auto st = state->store->Save(base::Context::Background(), rec, result->token); !st) {
        base::log::Printf("oauth: save token for {} ruleset={}: {}", base::Quote(serverName), base::Quote(rulesetID),
                          st.error().Message());
      } else {
        ClientConfig renew = cfg;
        // The redirect address belongs to a single flow; a step-up sets its own from the port it
        // listens on.
        renew.RedirectURL.clear();
        // The refresher outlives this flow. Built on flowCtx, its renewals would be cut off by the
        // cancel() at the end of the flow.
        auto refresher = NewTokenRefresher(base::Context::Background(), renew, result->token, *state->store, rec);
        State::InstallStepUp(state, *refresher, rec, renew, openBrowser);
        {
          // Held across lookup and adoption, so neither Revoke nor another flow can change the
          // entry in between.
          std::unique_lock lk(state->mu);
          auto& slot = state->refreshers[key];
          // Connections that hold the key's refresher send the new token from now on.
          if (slot) {
            slot->Adopt(*refresher);
            // The hook in place still holds the record and client of the earlier sign-in, so it is
            // replaced along with the token chain.
            State::InstallStepUp(state, *slot, rec, renew, openBrowser);
          } else {
            slot = std::move(refresher);
          }
        }
        base::log::Printf("oauth: authorization complete for server {} ruleset={}", base::Quote(serverName),
                          base::Quote(rulesetID));
        // Outer set, inner empty: done is to be called and told of success.
        outcome = std::optional<base::Error>();
      }
    }
    // Comes after the refresher is in the map, so a status query sees pending or the refresher's
    // status but no gap between them.
    endFlow();
    // No lock is held here, so done may query the manager or start another flow. It must not
    // destroy the manager, whose destructor would join this very thread.
    if (outcome && done) done(*outcome);
    cancel();
    // Marking the thread finished is the flow's last act, so whoever joins it waits only for the
    // thread to exit.
    std::lock_guard lk(state->tasksMu);
    state->finished.push_back(flowID);
  };
  // Started under the lock, so the flow's own entry exists before it can mark itself finished.
  std::lock_guard tasksLock(state_->tasksMu);
  state_->flowThreads[flowID] = std::jthread(std::move(flow));
}

OAuthManager::OAuthManager(OAuthStore& store) : state_(std::make_shared<State>(store)) {}

// Cancelling must come before joining: a flow waiting for its callback has no time-out and would
// block the join.
OAuthManager::~OAuthManager() {
  Shutdown();
  std::map<uint64_t, std::jthread> threads;
  {
    std::lock_guard lk(state_->tasksMu);
    // The threads are moved out and joined without the lock, because each flow takes tasksMu as
    // its last step and would otherwise deadlock with the join.
    threads.swap(state_->flowThreads);
  }
  threads.clear();  // joins every flow, each ending on its cancelled context
}

// Builds a refresher per key from what the store holds. A failed listing ends the call, while a
// failed load skips just that entry.
void OAuthManager::StartRefreshers(const base::Context& ctx,
                                   const std::optional<std::vector<ServerOAuthConfig>>& configs) {
  std::vector<ServerOAuthConfig> list;
  if (configs) {
    list = *configs;
  } else {
    auto rows = state_->store->List(ctx);
    if (!rows) {
      base::log::Printf("oauth: OAuthManager.StartRefreshers: list tokens: {}", rows.error().Message());
      return;
    }
    for (const auto& r : *rows) {
      list.push_back(ServerOAuthConfig{.ServerID = r.ServerID,
                                       .RulesetID = r.RulesetID,
                                       .ServerName = r.ServerName,
                                       .Issuer = r.Issuer,
                                       .Scopes = {},
                                       .ClientID = r.ClientID,
                                       .ClientSecret = {},
                                       .AuthURL = r.AuthEndpoint,
                                       .TokenURL = r.TokenEndpoint});
    }
  }
  for (const auto& c : list) {
    auto loaded = state_->store->Load(ctx, c.ServerID, c.RulesetID);
    if (!loaded) {
      base::log::Printf("oauth: StartRefreshers: load token for {} ruleset={}: {} (skipping)",
                        base::Quote(c.ServerName), base::Quote(c.RulesetID), loaded.error().Message());
      continue;
    }
    const auto& [token, meta] = *loaded;
    // The client id and endpoints come from the stored record, even when a configuration is given;
    // the secret can come only from the configuration, so it is empty for listed rows.
    ClientConfig cfg{.ClientID = meta.ClientID,
                     .ClientSecret = c.ClientSecret,
                     .AuthURL = meta.AuthEndpoint,
                     .TokenURL = meta.TokenEndpoint,
                     .Scopes = {},
                     .RedirectURL = {}};
    ResourceLookup resourceOf;
    {
      // Copied out so that the lookup runs without mu held.
      std::shared_lock lk(state_->mu);
      resourceOf = state_->resourceOf;
    }
    if (resourceOf) cfg.Resource = resourceOf(c.ServerID);
    TokenRecord rec{meta.ServerID, meta.ServerName, meta.RulesetID,     meta.Issuer,
                    meta.Scope,    meta.ClientID,   meta.TokenEndpoint, meta.AuthEndpoint};
    // Renewals run under ctx, so it has to last as long as the refresher, not just for this call.
    auto refresher = NewTokenRefresher(ctx, cfg, token, *state_->store, rec);
    State::InstallStepUp(state_, *refresher, rec, cfg, nullptr);
    {
      std::unique_lock lk(state_->mu);
      // Replaces an entry outright, without Adopt: a connection that already holds the key's
      // former refresher keeps using that one.
      state_->refreshers[Key(c.ServerID, c.RulesetID)] = std::move(refresher);
    }
    base::log::Printf("oauth: started refresher for server {} ({}) ruleset={}", base::Quote(c.ServerName), c.ServerID,
                      base::Quote(c.RulesetID));
  }
}

// For "s1" and "r1" it tries "s1|r1", then "s1|". The shared pointer stays valid for its holder
// after the entry is erased.
std::shared_ptr<TokenRefresher> OAuthManager::GetRefresher(std::string_view serverID,
                                                           std::string_view rulesetID) const {
  std::shared_lock lk(state_->mu);
  if (!rulesetID.empty()) {
    if (auto it = state_->refreshers.find(Key(serverID, rulesetID)); it != state_->refreshers.end()) return it->second;
  }
  if (auto it = state_->refreshers.find(Key(serverID, "")); it != state_->refreshers.end()) return it->second;
  return nullptr;
}

base::Status OAuthManager::StartAuthorize(const base::Context& /*ctx*/, std::string_view serverName,
                                          std::string_view serverID, std::string_view rulesetID,
                                          std::string_view issuer, ClientConfig cfg, OpenBrowserFunc openBrowser,
                                          std::string_view registrationEndpoint, CompletionFunc done) {
  State::StartFlow(state_, serverName, serverID, rulesetID, issuer, std::move(cfg), std::move(openBrowser),
                   registrationEndpoint, std::move(done));
  return base::Ok();
}

void OAuthManager::SetResourceLookup(ResourceLookup lookup) {
  std::unique_lock lk(state_->mu);
  state_->resourceOf = std::move(lookup);
}

void OAuthManager::SetBrowserOpener(OpenBrowserFunc openBrowser) {
  std::unique_lock lk(state_->mu);
  state_->defaultOpener = std::move(openBrowser);
}

// A refresher's status comes first, then a running flow, then the last flow error. During a new
// sign-in for a key that already has a refresher, the answer is thus that refresher's status, not
// "pending".
OAuthStatus OAuthManager::GetStatus(std::string_view serverID, std::string_view rulesetID) const {
  std::shared_ptr<TokenRefresher> refresher;
  bool own = false, running = false;
  std::optional<std::string> flowError;
  {
    std::shared_lock lk(state_->mu);
    const std::string key = Key(serverID, rulesetID);
    if (auto it = state_->refreshers.find(key); it != state_->refreshers.end()) {
      refresher = it->second;
      // Stays false for the server-wide key, and also when a ruleset falls back to the server-wide
      // refresher.
      own = !rulesetID.empty();
    } else if (!rulesetID.empty()) {
      if (auto sw = state_->refreshers.find(Key(serverID, "")); sw != state_->refreshers.end()) refresher = sw->second;
    }
    // Only the exact key counts: while a flow for "s1|" runs and there is no refresher, a query
    // for "s1" with "r1" does not report pending.
    running = state_->pending.contains(key);
    if (auto it = state_->flowErrors.find(key); it != state_->flowErrors.end()) flowError = it->second;
  }
  if (refresher) {
    auto s = refresher->Status();
    return OAuthStatus{s.status, own, s.err};
  }
  if (running) return OAuthStatus{std::string(kStatusPending), false, std::nullopt};
  if (!flowError) return OAuthStatus{std::string(kStatusUnauthorized), false, std::nullopt};
  return OAuthStatus{std::string(kStatusError), false, base::Error(*flowError)};
}

base::Status OAuthManager::Revoke(const base::Context& ctx, std::string_view serverID, std::string_view rulesetID) {
  // The store goes first: if the deletion fails, the refresher stays and memory still matches the
  // store.
  if (auto st = state_->store->Delete(ctx, serverID, rulesetID); !st)
    return base::WrapFail(
        fmt::format("oauth: revoke server {} ruleset={}", base::Quote(serverID), base::Quote(rulesetID)), st.error());
  std::unique_lock lk(state_->mu);
  // Removing a ruleset's entry lets lookups for it fall back to the server-wide refresher, if
  // there is one.
  state_->refreshers.erase(Key(serverID, rulesetID));
  return base::Ok();
}

base::Result<std::vector<TokenMeta>> OAuthManager::ListTokens(const base::Context& ctx) {
  return state_->store->List(ctx);
}

void OAuthManager::Shutdown() {
  std::unique_lock lk(state_->mu);
  for (auto& [key, flow] : state_->pending) flow.cancel();
  // The cancelled flows may still be running; each finds no entry of its own when it ends and
  // leaves the map as it is.
  state_->pending.clear();
}

}  // namespace corvd::oauth
