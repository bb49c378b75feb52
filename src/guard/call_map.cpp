#include "guard/call_map.hpp"

#include "base/json.hpp"
#include "guard/raw_json.hpp"
#include "guard/upstream.hpp"

namespace corvd::guard {

namespace {

// Answers the server waits for from callers, kept at most: an answer that never comes does not
// keep its entry for ever.
constexpr std::size_t kAnswersKept = 1024;

}  // namespace

std::optional<MessageShape> ShapeOf(std::string_view text) {
  MessageShape s;
  bool ok = ForEachRawMember(text, [&](std::string_view key, std::string_view value) {
    if (key == "id") {
      if (s.id) s.repeatedID = true;
      s.id = value;
    } else if (key == "method") {
      s.method = value;
    } else if (key == "params") {
      s.params = value;
    } else if (key == "result" || key == "error") {
      s.answer = true;
    }
  });
  if (!ok) return std::nullopt;
  return s;
}

std::string Splice(std::string_view text, std::string_view part, std::string_view replacement) {
  auto at = static_cast<std::size_t>(part.data() - text.data());
  std::string out;
  out.reserve(text.size() - part.size() + replacement.size());
  out.append(text.substr(0, at));
  out.append(replacement);
  out.append(text.substr(at + part.size()));
  return out;
}

std::string CanonicalID(std::string_view idText) {
  // The usual ids are written one way already.
  bool plain = !idText.empty();
  if (plain && idText.front() == '"') {
    for (std::size_t i = 1; i + 1 < idText.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(idText[i]);
      if (c == '\\' || c < 0x20 || c >= 0x80) plain = false;
    }
    plain = plain && idText.size() >= 2 && idText.back() == '"';
  } else {
    for (char c : idText)
      if ((c < '0' || c > '9') && c != '-') plain = false;
  }
  if (plain) return std::string(idText);
  auto v = base::json::Parse(idText, {.maxBytes = 4096, .maxDepth = 4});
  return v ? base::json::Marshal(*v) : std::string();
}

CallMap::Handle CallMap::Begin(std::string caller, std::string_view callerIDRaw, std::string session,
                               base::CancelFunc cancel) {
  auto call = std::make_shared<Call>();
  call->caller = std::move(caller);
  call->callerIDRaw = std::string(callerIDRaw);
  call->callerID = CanonicalID(callerIDRaw);
  call->session = std::move(session);
  call->cancel = std::move(cancel);
  std::lock_guard lk(mu_);
  call->guardID = "\"corvd-" + std::to_string(++next_) + "\"";
  calls_.emplace(call->guardID, call);
  return call;
}

void CallMap::End(const Handle& call) {
  std::lock_guard lk(mu_);
  if (auto it = calls_.find(call->guardID); it != calls_.end() && it->second == call) calls_.erase(it);
}

void CallMap::Moved(const Handle& call, std::string session, base::CancelFunc cancel) {
  std::lock_guard lk(mu_);
  call->session = std::move(session);
  call->cancel = std::move(cancel);
  call->sessionEnded = false;
}

std::optional<std::string> CallMap::Find(std::string_view caller, std::string_view callerIDText) const {
  std::string id = CanonicalID(callerIDText);
  if (id.empty()) return std::nullopt;
  std::lock_guard lk(mu_);
  for (const auto& [guardID, call] : calls_)
    if (call->caller == caller && call->callerID == id) return guardID;
  return std::nullopt;
}

void CallMap::EndSession(std::string_view session) {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lk(mu_);
    for (const auto& [guardID, call] : calls_) {
      if (call->session != session) continue;
      call->sessionEnded = true;
      cancels.push_back(call->cancel);
    }
  }
  for (const auto& c : cancels) c();
}

void CallMap::ExpectAnswer(std::string_view caller, std::string idText) {
  std::string id = CanonicalID(idText);
  if (id.empty()) return;
  std::lock_guard lk(mu_);
  answers_.emplace_back(std::string(caller), std::move(id));
  if (answers_.size() > kAnswersKept) answers_.pop_front();
}

bool CallMap::TakeAnswer(std::string_view caller, std::string_view idText) {
  std::string id = CanonicalID(idText);
  std::lock_guard lk(mu_);
  for (auto it = answers_.begin(); it != answers_.end(); ++it) {
    if (it->first == caller && it->second == id) {
      answers_.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t CallMap::InFlight() const {
  std::lock_guard lk(mu_);
  return calls_.size();
}

std::string RestoreID(std::string_view reply, const CallMap::Call& call) {
  auto shape = ShapeOf(reply);
  if (!shape || !shape->id || shape->repeatedID || *shape->id != call.guardID) return std::string(reply);
  return Splice(reply, *shape->id, call.callerIDRaw);
}

std::string StreamRewriter::Feed(std::string_view bytes) {
  if (passThrough_) return std::string(bytes);
  pending_.append(bytes);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(pending_.data() + start, nl + 1 - start);
    start = nl + 1;
    std::string_view bare = line.substr(0, line.size() - 1);
    if (bare.ends_with('\r')) bare.remove_suffix(1);
    if (bare.empty()) {
      out += endEvent();
      out.append(line);
      continue;
    }
    if (bare.starts_with("data:")) {
      bare.remove_prefix(5);
      if (bare.starts_with(' ')) bare.remove_prefix(1);
      if (hasData_) data_ += '\n';
      data_.append(bare);
      hasData_ = true;
    } else {
      lines_.append(line);
    }
  }
  pending_.erase(0, start);
  // An event past the reply limit is no reply the guard reads: it goes on as it came.
  if (pending_.size() + data_.size() + lines_.size() > kMaxUpstreamReply) {
    passThrough_ = true;
    out += lines_;
    if (hasData_) out += "data: " + data_ + "\n";
    out += pending_;
    lines_.clear();
    data_.clear();
    pending_.clear();
    hasData_ = false;
  }
  return out;
}

std::string StreamRewriter::Finish() {
  std::string out = passThrough_ ? std::string() : endEvent();
  out += pending_;
  pending_.clear();
  return out;
}

std::string StreamRewriter::endEvent() {
  std::string out = std::move(lines_);
  lines_.clear();
  if (!hasData_) return out;
  std::string data = rewrite(data_);
  data_.clear();
  hasData_ = false;
  std::size_t start = 0;
  for (;;) {
    auto nl = data.find('\n', start);
    out += "data: ";
    out.append(data, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += '\n';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string StreamRewriter::rewrite(std::string_view data) {
  auto shape = ShapeOf(data);
  if (!shape || shape->repeatedID) return std::string(data);
  if (shape->method && shape->id) {
    // The server asks the caller something: the answer is that caller's to give.
    calls_.ExpectAnswer(call_.caller, std::string(*shape->id));
    return std::string(data);
  }
  if (shape->id && shape->answer) {
    if (*shape->id != call_.guardID) return std::string(data);
    sawReply_ = true;
    return Splice(data, *shape->id, call_.callerIDRaw);
  }
  if (shape->method && shape->params) {
    // A cancel or progress notice that names the call.
    if (auto rid = RawMember(*shape->params, "requestId"); rid && *rid == call_.guardID)
      return Splice(data, *rid, call_.callerIDRaw);
  }
  return std::string(data);
}

}  // namespace corvd::guard
