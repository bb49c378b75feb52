// The set-ups of the upstream set as its callers see them: one set-up per server at a time
// however many ask (shims, sessions, probes, installs), the others waiting for its outcome;
// start-up's servers a bounded number at a time; a failed server kept with its reason and tried
// again on a later call once its back-off has passed; a probe joining a set-up, or its own start
// running while no set-up of the server may begin.
#include <algorithm>

#include "base/strings.hpp"
#include "gateway/conn_states.hpp"
#include "gateway/credentials.hpp"
#include "gateway/server_logs.hpp"
#include "gateway/team_lookup.hpp"
#include "gateway/upstream_set.hpp"

namespace corvd::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// The same program or address with the same data: a second request for it joins the first.
bool SameLaunch(const ServerConfig& a, const ServerConfig& b) {
  return a.Name == b.Name && a.Client == b.Client && a.Transport == b.Transport && a.Command == b.Command &&
         a.Args == b.Args && a.Env == b.Env && a.Headers == b.Headers && a.URL == b.URL;
}

// A name as it would be typed after "corvd logs".
std::string ShellWord(const std::string& s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '@' || c == '/';
  });
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string DidNotAnswer(std::chrono::nanoseconds limit) {
  return fmt::format("did not answer within {} s", std::chrono::ceil<std::chrono::seconds>(limit).count());
}

std::string Reach::Refusal(std::string_view serverId) const {
  const std::string& name = state.name.empty() ? std::string(serverId) : state.name;
  switch (state.phase) {
    case SetupPhase::Failed:
      return fmt::format("server {} did not start: {}; see corvd logs {}", base::Quote(name), state.error,
                         ShellWord(name));
    case SetupPhase::Waiting:
    case SetupPhase::Starting:
      return fmt::format("server {} is still starting; try again in a moment (see corvd logs {})", base::Quote(name),
                         ShellWord(name));
    case SetupPhase::Ready:
    case SetupPhase::Unknown:
      break;
  }
  return "unknown server " + base::Quote(serverId);
}

SetupState UpstreamSet::StateOf(std::string_view serverId) const {
  std::lock_guard lk(launchMu_);
  auto it = launches_.find(serverId);
  if (it == launches_.end()) return {};
  const Launch& l = it->second;
  return {l.phase, l.cfg.Name, l.phase == SetupPhase::Failed ? l.error : std::string(), l.since};
}

bool UpstreamSet::IsSkipped(std::string_view serverId) const {
  return StateOf(serverId).phase == SetupPhase::Failed;
}

void UpstreamSet::beginLocked(Launch& l, const ServerConfig& cfg, Asker asker, bool startupSlot) {
  l.phase = SetupPhase::Starting;
  l.cfg = cfg;
  l.asker = asker;
  l.startupSlot = startupSlot;
  l.since = std::chrono::system_clock::now();
}

std::string UpstreamSet::nextWaitingLocked() {
  while (!waiting_.empty()) {
    std::string id = std::move(waiting_.front());
    waiting_.pop_front();
    auto it = launches_.find(id);
    // A caller may have started it already.
    if (it == launches_.end() || it->second.phase != SetupPhase::Waiting) continue;
    if (it->second.probing) {
      // A probe's own start runs: this set-up begins once it ends.
      it->second.next = {it->second.cfg, Asker::Start};
      continue;
    }
    beginLocked(it->second, it->second.cfg, Asker::Start, true);
    return id;
  }
  return {};
}

void UpstreamSet::request(const ServerConfig& cfg, Asker asker) {
  {
    std::lock_guard lk(launchMu_);
    Launch& l = launches_[cfg.ID];
    if (l.probing) {
      l.next = {cfg, asker};
      return;
    }
    if (l.phase == SetupPhase::Starting) {
      if (!SameLaunch(l.cfg, cfg) || l.next) l.next = {cfg, asker};
      return;
    }
    beginLocked(l, cfg, asker, false);
  }
  run(cfg.ID);
}

void UpstreamSet::run(const std::string& serverId) {
  bool started = tasks_.Go(std::nullopt, [this, serverId](const base::Context& group) { flight(group, serverId); });
  if (started) return;
  // The set is stopping: nothing is set up any more, and nobody waits for it.
  {
    std::lock_guard lk(launchMu_);
    launches_.erase(serverId);
  }
  launchCv_.notify_all();
}

std::string UpstreamSet::failureLine(Asker asker, const ServerConfig& cfg, std::string_view error) const {
  const std::string name = base::Quote(cfg.Name);
  switch (asker) {
    case Asker::Start:
      return fmt::format("gateway: skip {} ({}): {}", name, cfg.ID, error);
    case Asker::Add:
      return fmt::format("gateway: AddServer {} ({}): {}", name, cfg.ID, error);
    case Asker::SignIn:
      return fmt::format("gateway: set up {} ({}) after sign-in: {}", name, cfg.ID, error);
    case Asker::Retry:
      return fmt::format("gateway: retry {} ({}): {}", name, cfg.ID, error);
    case Asker::Probe:
      return fmt::format("gateway: probe {} ({}): {}", name, cfg.ID, error);
  }
  return {};
}

void UpstreamSet::flight(const base::Context& group, const std::string& serverId) {
  for (;;) {
    ServerConfig cfg;
    Asker asker = Asker::Start;
    {
      std::lock_guard lk(launchMu_);
      auto it = launches_.find(serverId);
      if (it == launches_.end()) return;
      cfg = it->second.cfg;
      asker = it->second.asker;
    }
    // Bounded from now, detached from whoever asked (their request may end at once), ended with
    // the gateway.
    auto [ctx, release] = base::WithTimeout(life_, setupTimeout_);
    auto endWithSet = group.OnDone(release);
    {
      // A removal of the server ends its set-up.
      std::lock_guard lk(launchMu_);
      if (auto it = launches_.find(serverId); it != launches_.end()) it->second.cancel = release;
    }
    team_.assignOrganisation(ctx, cfg);
    logs_.logSetup(cfg.ID, "starting " + base::Quote(cfg.Name));
    base::Status st = setupServer(ctx, cfg);
    const bool stopping = life_.Done() || group.Done();
    const bool outOfTime = !st && ctx.Done() && !stopping;
    // Its own bound ran out: said as what happened, not as the context's "deadline exceeded".
    if (!st && !stopping && ctx.Done()) st = std::unexpected(base::Error(DidNotAnswer(setupTimeout_)));
    endWithSet.Release();
    release();

    if (!st) {
      // A set-up ended by the daemon's stop says nothing about the server: its own log keeps
      // the line, the daemon's and its row do not.
      if (!stopping) log(failureLine(asker, cfg, st.error().Message()));
      logs_.logSetup(cfg.ID, "failed: " + st.error().Message());
      if (!stopping) states_.Record(cfg.ID, false);
    } else {
      logs_.logSetup(cfg.ID, "ready");
    }

    std::string handOn;  // the start's place goes to the next server waiting
    bool again = false;
    bool forget = false;  // removed while it ran: its log is closed once more
    {
      std::lock_guard lk(launchMu_);
      auto it = launches_.find(serverId);
      if (it == launches_.end()) return;
      Launch& l = it->second;
      l.cancel.reset();
      const auto now = Clock::now();
      if (l.removed) {
        forget = true;
        handOn = l.startupSlot && !stopping ? nextWaitingLocked() : std::string();
        launches_.erase(it);
      } else if (stopping && !st) {
        launches_.erase(it);
      } else if (st) {
        l.phase = SetupPhase::Ready;
        l.error.clear();
        l.failures = 0;
        l.since = std::chrono::system_clock::now();
      } else {
        l.phase = SetupPhase::Failed;
        l.error = st.error().Message();
        l.deadline = outOfTime;
        ++l.failures;
        auto backoff = retryBackoff_ * (1LL << std::min(l.failures - 1, 20));
        l.retryAt = now + std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(backoff),
                                                    std::chrono::duration_cast<Clock::duration>(retryBackoff_ * 12));
        l.since = std::chrono::system_clock::now();
      }
      it = launches_.find(serverId);
      if (it != launches_.end() && it->second.next && !stopping) {
        auto [nextCfg, nextAsker] = std::move(*it->second.next);
        it->second.next.reset();
        beginLocked(it->second, nextCfg, nextAsker, it->second.startupSlot);
        again = true;
      } else {
        bool slot = it != launches_.end() && it->second.startupSlot;
        if (it != launches_.end()) {
          it->second.startupSlot = false;
          it->second.next.reset();
        }
        if (slot && !stopping) handOn = nextWaitingLocked();
      }
    }
    launchCv_.notify_all();
    if (forget) logs_.Close(serverId);
    if (again) continue;
    if (!handOn.empty()) run(handOn);
    return;
  }
}

Reach UpstreamSet::Await(const base::Context& ctx, std::string_view serverId, bool newest) {
  const auto giveUp = Clock::now() + kCallerSetupWait;
  Reach out;
  std::unique_lock lk(launchMu_);
  for (;;) {
    auto it = launches_.find(serverId);
    if (it == launches_.end()) break;
    Launch& l = it->second;
    bool begin = false;
    if (l.probing) {
      // A probe's own start runs; a set-up asked for meanwhile begins once it ends.
      if (!newest && ProxyFor(serverId)) break;
      if (ctx.Done() || Clock::now() >= giveUp) break;
      launchCv_.wait_for(lk, std::chrono::milliseconds(100));
      continue;
    }
    if (l.phase == SetupPhase::Waiting) {
      // A caller needs it now: it does not wait for its turn.
      beginLocked(l, l.cfg, Asker::Start, false);
      begin = true;
    } else if (l.phase == SetupPhase::Failed && Clock::now() >= l.retryAt) {
      beginLocked(l, l.cfg, Asker::Retry, false);
      begin = true;
    }
    if (begin) {
      lk.unlock();
      run(std::string(serverId));
      lk.lock();
      continue;
    }
    if (l.phase != SetupPhase::Starting) break;
    if (!newest && ProxyFor(serverId)) break;
    if (ctx.Done() || Clock::now() >= giveUp) break;
    // Checked in short steps, so a caller that goes away stops waiting soon.
    launchCv_.wait_for(lk, std::chrono::milliseconds(100));
  }
  if (auto it = launches_.find(serverId); it != launches_.end()) {
    const Launch& l = it->second;
    out.state = {l.phase, l.cfg.Name, l.phase == SetupPhase::Failed ? l.error : std::string(), l.since};
  }
  lk.unlock();
  out.proxy = ProxyFor(serverId);
  out.cfg = ConfigFor(serverId);
  if (!out.proxy || !out.cfg) {
    out.proxy.reset();
    out.cfg.reset();
  }
  return out;
}

void UpstreamSet::WaitSetUp(const base::Context& ctx, std::string_view serverId) {
  std::unique_lock lk(launchMu_);
  for (;;) {
    auto it = launches_.find(serverId);
    if (it == launches_.end()) return;
    auto phase = it->second.phase;
    if (phase != SetupPhase::Starting && phase != SetupPhase::Waiting) return;
    if (ctx.Done()) return;
    launchCv_.wait_for(lk, std::chrono::milliseconds(100));
  }
}

}  // namespace corvd::gateway

namespace corvd::gateway {

base::Result<ServerConfig> UpstreamSet::LaunchFor(const base::Context& ctx, const ServerConfig& cfg) {
  return credentials_.Resolve(ctx, cfg, "");
}

ProbeTurn UpstreamSet::Probe(const base::Context& ctx, const ServerConfig& cfg, std::chrono::nanoseconds joinWait,
                             const ProbeStart& start) {
  const std::string id = cfg.ID;
  const auto giveUp = Clock::now() + std::chrono::duration_cast<Clock::duration>(joinWait);
  bool answered = false;  // a set-up the probe joined or began ends, and answers it
  std::unique_lock lk(launchMu_);
  for (;;) {
    auto it = launches_.find(id);
    if (it != launches_.end()) {
      Launch& l = it->second;
      std::optional<std::pair<ServerConfig, Asker>> begin;
      if (l.probing || l.phase == SetupPhase::Starting) {
        answered = answered || l.phase == SetupPhase::Starting;
        if (ctx.Done()) return {};
        if (Clock::now() >= giveUp) return {.phase = SetupPhase::Starting};
        launchCv_.wait_for(lk, std::chrono::milliseconds(100));
        continue;
      }
      if (l.phase == SetupPhase::Waiting) {
        begin = {l.cfg, Asker::Start};
      } else if (l.phase == SetupPhase::Failed && !answered) {
        // The user may have mended it: the probe's try is the set-up itself, now.
        begin = {cfg, Asker::Probe};
      }
      if (begin) {
        beginLocked(l, begin->first, begin->second, false);
        answered = true;
        lk.unlock();
        run(id);
        lk.lock();
        continue;
      }
      if (answered && l.phase == SetupPhase::Failed)
        return {SetupPhase::Failed, l.error, l.said ? l.said() : std::string(), l.deadline};
      if (answered && l.phase == SetupPhase::Ready) return {SetupPhase::Ready, {}, {}, false};
      if (answered) return {};  // ended by the set's stop
    }
    // The set stopped under a set-up the probe waited for: nothing more starts.
    if (answered) return {};
    break;
  }
  // Set up already, or never: the probe's own start is the server's one start for now.
  launches_[id].probing = true;
  lk.unlock();
  struct EndProbe {
    UpstreamSet* set;
    std::string id;
    ~EndProbe() {
      bool begin = false;
      {
        std::lock_guard lk(set->launchMu_);
        auto it = set->launches_.find(id);
        if (it == set->launches_.end()) return;
        Launch& l = it->second;
        l.probing = false;
        if (!l.removed && l.next) {
          auto [nextCfg, nextAsker] = std::move(*l.next);
          l.next.reset();
          set->beginLocked(l, nextCfg, nextAsker, false);
          begin = true;
        } else if (l.removed || l.phase == SetupPhase::Unknown) {
          // Removed meanwhile, or never set up: nothing of it is kept.
          set->launches_.erase(it);
        }
      }
      set->launchCv_.notify_all();
      if (begin) set->run(id);
    }
  } endProbe{this, id};
  start(credentials_.Resolve(ctx, cfg, ""));
  return {.ownStart = true};
}

}  // namespace corvd::gateway
