/*
 * Keeps shim sessions and pings in two maps behind one registry lock, while a second mutex in each
 * session guards its folder, time and capabilities. A request comes in through acquire and must go
 * out through release with the same pointer, since the count between them is what stops TakeIdle
 * and TakeForEnd from taking the session out. Where both locks are needed, the registry's is taken
 * first and the session's inside it. Sessions taken out are handed back still open, so closing
 * them never holds up the registry.
 */
#include "gateway/agent_session.hpp"

#include <algorithm>

namespace corvd::gateway {

base::TimePoint AgentSession::LastSeen() const {
  std::lock_guard lk(mu_);
  return lastSeen_;
}

std::string AgentSession::Pwd() const {
  std::lock_guard lk(mu_);
  return pwd_;
}

void AgentSession::Touch(std::string_view pwd) {
  std::lock_guard lk(mu_);
  lastSeen_ = std::chrono::system_clock::now();
  // The first folder given wins: with pwd_ at "/a", Touch("/b") moves only the time. SetPwd is the
  // way to replace it.
  if (pwd_.empty() && !pwd.empty()) pwd_ = std::string(pwd);
}

void AgentSession::SetPwd(std::string pwd) {
  std::lock_guard lk(mu_);
  pwd_ = std::move(pwd);
}

std::optional<team::CapabilityMap> AgentSession::Capabilities() const {
  std::lock_guard lk(mu_);
  return zazaCapabilities_;
}

base::TimePoint AgentSession::TokenExpiry() const {
  std::lock_guard lk(mu_);
  return zazaTokenExp_;
}

void AgentSession::SetCapabilities(team::CapabilityMap caps, base::TimePoint expiry) {
  std::lock_guard lk(mu_);
  zazaCapabilities_ = std::move(caps);
  zazaTokenExp_ = expiry;
}

boost::json::object ToJson(const SessionInfo& s) {
  boost::json::object o;
  o["path"] = s.Path;
  o["active_count"] = s.ActiveCount;
  o["last_seen"] = base::FormatRFC3339Nano(s.LastSeen, false);
  return o;
}

std::shared_ptr<AgentSession> AgentRegistry::get(std::string_view sessionId) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(sessionId);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<AgentSession> AgentRegistry::acquire(std::string_view sessionId) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(sessionId);
  // A shared lock is enough to count a request in, because the counter is atomic and whoever takes
  // sessions out needs the lock exclusively, so nothing can come between this check and the
  // increment.
  if (it == sessions_.end() || it->second->ending.load()) return nullptr;
  it->second->inFlight.fetch_add(1);
  it->second->Touch();
  return it->second;
}

std::shared_ptr<AgentSession> AgentRegistry::release(std::string_view sessionId,
                                                     const std::shared_ptr<AgentSession>& session) {
  {
    // Under the lock that TakeForEnd marks the session under, so that either it sees this
    // request gone or this sees the mark.
    std::shared_lock lk(mu_);
    // fetch_sub returns the value before the subtraction, so 1 means this was the last request.
    // With two in flight the first release reads 2 and stops here.
    if (session->inFlight.fetch_sub(1) != 1 || !session->ending.load()) return nullptr;
  }
  // An ending session takes no new request, so nothing is in flight any more.
  std::unique_lock lk(mu_);
  auto it = sessions_.find(sessionId);
  // The lock was let go in between, so the id may by now be gone or belong to a newer session;
  // comparing pointers keeps that one from being erased.
  if (it == sessions_.end() || it->second != session || session->inFlight.load() != 0) return nullptr;
  sessions_.erase(it);
  return session;
}

void AgentRegistry::store(const std::string& sessionId, std::shared_ptr<AgentSession> session) {
  std::unique_lock lk(mu_);
  // An entry already under this id is replaced without being returned. A ping of the same id
  // stays, and ListActive counts both until the ping is dropped.
  sessions_[sessionId] = std::move(session);
}

std::shared_ptr<AgentSession> AgentRegistry::remove(std::string_view sessionId) {
  std::unique_lock lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return nullptr;
  auto s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

void AgentRegistry::storePing(const std::string& sessionId, std::string_view pwd) {
  std::unique_lock lk(mu_);
  auto now = std::chrono::system_clock::now();
  auto it = pings_.find(sessionId);
  if (it == pings_.end()) {
    pings_.emplace(sessionId, ShimPing{std::string(pwd), now});
    return;
  }
  it->second.lastSeen = now;
  // A ping without a folder refreshes the time but keeps the folder known from an earlier one.
  if (!pwd.empty()) it->second.pwd = std::string(pwd);
}

bool AgentRegistry::deletePing(std::string_view sessionId) {
  std::unique_lock lk(mu_);
  auto it = pings_.find(sessionId);
  if (it == pings_.end()) return false;
  pings_.erase(it);
  return true;
}

std::vector<SessionInfo> AgentRegistry::ListActive(base::TimePoint now) const {
  std::shared_lock lk(mu_);
  const auto cutoff = now - kActiveSessionWindow;
  std::map<std::string, SessionInfo> byPath;
  auto add = [&](const std::string& pwd, base::TimePoint seen) {
    if (pwd.empty() || seen < cutoff) return;
    auto& e = byPath[pwd];
    // A count of 0 marks an entry that byPath has just created. Two sessions in "/a" seen at
    // 10:00:05 and 10:00:40 give a count of 2 and the time 10:00:40.
    if (e.ActiveCount == 0 || seen > e.LastSeen) e.LastSeen = seen;
    e.Path = pwd;
    ++e.ActiveCount;
  };
  for (const auto& [id, s] : sessions_) add(s->Pwd(), s->LastSeen());
  for (const auto& [id, p] : pings_) add(p.pwd, p.lastSeen);
  std::vector<SessionInfo> out;
  out.reserve(byPath.size());
  for (auto& [path, info] : byPath) out.push_back(std::move(info));  // std::map: byte order
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<AgentSession>>> AgentRegistry::TakeIdle(base::TimePoint quietCutoff,
                                                                                           base::TimePoint idleCutoff) {
  std::unique_lock lk(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<AgentSession>>> out;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // With quietCutoff at 12:00 and idleCutoff at 11:00, a session last seen at 11:30 is taken if
    // it has sent heartbeats and stays if it has not.
    const auto cutoff = it->second->heartbeats.load() ? quietCutoff : idleCutoff;
    if (it->second->inFlight.load() == 0 && it->second->LastSeen() < cutoff) {
      out.emplace_back(it->first, std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(pings_, [&](const auto& kv) { return kv.second.lastSeen < idleCutoff; });
  return out;
}

AgentRegistry::EndOutcome AgentRegistry::TakeForEnd(std::string_view sessionId, std::shared_ptr<AgentSession>& out) {
  std::unique_lock lk(mu_);
  bool hadPing = false;
  if (auto p = pings_.find(sessionId); p != pings_.end()) {
    pings_.erase(p);
    hadPing = true;
  }
  auto it = sessions_.find(sessionId);
  // Ended can rest on a ping alone, and then out is left as it was, as it is for Deferred; the
  // caller has to check out before closing anything.
  if (it == sessions_.end()) return hadPing ? EndOutcome::Ended : EndOutcome::Unknown;
  // acquire counts a request in under the read lock, so none can start while this is held.
  if (it->second->inFlight.load() > 0) {
    it->second->ending.store(true);
    return EndOutcome::Deferred;
  }
  out = std::move(it->second);
  sessions_.erase(it);
  return EndOutcome::Ended;
}

std::vector<std::pair<std::string, std::shared_ptr<AgentSession>>> AgentRegistry::TakeAll() {
  std::unique_lock lk(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<AgentSession>>> out;
  out.reserve(sessions_.size());
  // Sessions with requests still in flight are taken too. Their later release finds no entry and
  // returns null, so none is handed out twice.
  for (auto& [id, s] : sessions_) out.emplace_back(id, std::move(s));
  sessions_.clear();
  return out;
}

std::size_t AgentRegistry::Size() const {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

std::size_t AgentRegistry::PingCount() const {
  std::shared_lock lk(mu_);
  return pings_.size();
}

}  // namespace corvd::gateway
