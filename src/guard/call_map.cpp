#include "guard/call_map.hpp"

#include "base/json.hpp"
#include "guard/raw_json.hpp"
#include "guard/upstream.hpp"

namespace corvd::guard {

namespace {

// Answers the server waits for from callers, kept at most: an answer that never comes does not
// keep its entry for ever.
constexpr std::size_t kAnswersKept = 1024;
// The ids calls go up under: a JSON text with this start.
constexpr std::string_view kGuardIDStart = "\"corvd-";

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
  call->guardID = std::string(kGuardIDStart) + std::to_string(++next_) + "\"";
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

void CallMap::ExpectAnswer(std::string_view caller, std::string_view idText) {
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

std::optional<std::string> ReplyFor(std::string_view body, std::string_view upID, std::string_view callerID) {
  if (!IsJSONText(body)) return std::string(body);
  const std::string want = CanonicalID(upID);
  std::optional<std::string> unnamed;
  auto mine = [&](std::string_view member) -> std::optional<std::string> {
    auto shape = ShapeOf(member);
    if (!shape || shape->repeatedID || !shape->answer || shape->method) return std::nullopt;
    if (!shape->id || *shape->id == "null") {
      if (!unnamed) unnamed = std::string(member);
      return std::nullopt;
    }
    if (CanonicalID(*shape->id) != want) return std::nullopt;
    return Splice(member, *shape->id, callerID);
  };
  if (auto elements = RawElements(body)) {
    for (auto member : *elements)
      if (auto m = mine(member)) return m;
    return unnamed;
  }
  if (!ShapeOf(body)) return std::string(body);
  if (auto m = mine(body)) return m;
  return unnamed;
}

StreamRewriter::StreamRewriter(CallMap& calls, std::string caller, const CallMap::Call* call, std::size_t limit)
    : calls_(calls), caller_(std::move(caller)), call_(call), limit_(limit) {}

namespace {

// What a line still on its way will add to its event: a "data:" line its value (the JSON-RPC
// text), any other line all of it; nullopt while too little of it came to tell which.
struct PartialLine {
  bool data = false;
  std::size_t bytes = 0;
};
std::optional<PartialLine> ReadPartial(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  constexpr std::string_view kData = "data:";
  if (line.size() < kData.size() && kData.starts_with(line)) return std::nullopt;
  if (!line.starts_with(kData)) return PartialLine{false, line.size()};
  line.remove_prefix(kData.size());
  if (line.starts_with(' ')) line.remove_prefix(1);
  return PartialLine{true, line.size()};
}

// The data lines of one message's text.
void AppendDataLines(std::string& out, std::string_view text) {
  for (;;) {
    auto nl = text.find('\n');
    out += "data: ";
    out.append(text.substr(0, nl));
    out += '\n';
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::string StreamRewriter::Feed(std::string_view bytes) {
  pending_.append(bytes);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    std::string_view line(pending_.data() + start, nl + 1 - start);
    start = nl + 1;
    if (lineCut_) {
      // The rest of a line already let go.
      lineCut_ = false;
      continue;
    }
    std::string_view bare = line.substr(0, line.size() - 1);
    if (bare.ends_with('\r')) bare.remove_suffix(1);
    if (skipping_) {
      skipping_ = !bare.empty();
      continue;
    }
    if (bare.empty()) {
      if (auto event = endEvent(line)) out += *event;
      continue;
    }
    if (bare.starts_with("data:")) {
      bare.remove_prefix(5);
      if (bare.starts_with(' ')) bare.remove_prefix(1);
      if (hasData_) data_ += '\n';
      data_.append(bare);
      hasData_ = true;
    } else if (bare != "id" && !bare.starts_with("id:")) {
      lines_.append(line);
    }
    if (data_.size() > limit_ || lines_.size() > kMaxEventLines) dropEvent();
  }
  pending_.erase(0, start);
  // A line on its way is held to the limits it will count against once whole; a line of an
  // event already dropped is let go as it comes.
  bool over = false;
  if (lineCut_ || skipping_) {
    over = pending_.size() > kMaxEventLines;
  } else if (auto partial = ReadPartial(pending_)) {
    over = partial->data ? data_.size() + (hasData_ ? 1 : 0) + partial->bytes > limit_
                         : lines_.size() + partial->bytes > kMaxEventLines;
  }
  if (over) {
    if (!lineCut_ && !skipping_) dropEvent();
    std::string().swap(pending_);
    lineCut_ = true;
  }
  return out;
}

void StreamRewriter::dropEvent() {
  oversized_ = true;
  skipping_ = true;
  std::string().swap(data_);
  std::string().swap(lines_);
  hasData_ = false;
}

std::string StreamRewriter::Finish() {
  if (skipping_ || lineCut_) return {};
  // A last line without its line feed still belongs to the event.
  std::string out = pending_.empty() ? std::string() : Feed("\n");
  if (skipping_) return out;
  if (auto event = endEvent("")) out += *event;
  return out;
}

std::optional<std::string> StreamRewriter::endEvent(std::string_view end) {
  std::string lines = std::move(lines_);
  lines_.clear();
  if (!hasData_) return lines + std::string(end);
  auto messages = rewrite(data_);
  data_.clear();
  hasData_ = false;
  if (messages.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    out += lines;
    AppendDataLines(out, messages[i]);
    // Members of a batch become events of their own, each ended as the batch's event was.
    const bool last = i + 1 == messages.size();
    out += !last && end.empty() ? std::string_view("\n") : end;
  }
  return out;
}

std::vector<std::string> StreamRewriter::rewrite(std::string_view data) {
  // An event without text carries nothing of anyone's.
  if (data.find_first_not_of(" \t\r\n") == std::string_view::npos) return {std::string(data)};
  // A text that is no JSON is no message: a lenient reader might still find another's in it.
  if (!IsJSONText(data)) return {};
  std::vector<std::string> out;
  if (auto elements = RawElements(data)) {
    for (auto member : *elements)
      if (auto m = route(member)) out.push_back(std::move(*m));
    return out;
  }
  if (auto m = route(data)) out.push_back(std::move(*m));
  return out;
}

std::optional<std::string> StreamRewriter::route(std::string_view message) {
  auto shape = ShapeOf(message);
  // Only objects are messages; two ids: the guard and the caller would each read another.
  if (!shape || shape->repeatedID) return std::nullopt;
  if (shape->method && shape->id) {
    // The server asks the caller something: the answer is that caller's to give.
    calls_.ExpectAnswer(caller_, std::string(*shape->id));
    return std::string(message);
  }
  if (shape->id && shape->answer) {
    // Only the reply to the caller's own call.
    if (!call_ || *shape->id != call_->guardID) return std::nullopt;
    sawReply_ = true;
    return Splice(message, *shape->id, call_->callerIDRaw);
  }
  if (shape->method && shape->params) {
    // A cancel or progress notice that names a call: the caller's own, or none of the guard's.
    if (auto rid = RawMember(*shape->params, "requestId")) {
      if (call_ && *rid == call_->guardID) return Splice(message, *rid, call_->callerIDRaw);
      if (rid->starts_with(kGuardIDStart)) return std::nullopt;
    }
  }
  return std::string(message);
}

std::optional<std::string> RouteReplyBody(std::string_view body, const CallMap::Call* call) {
  if (!IsJSONText(body)) return std::string(body);
  // One member: the call's reply (its id turned back), or an answer that names no request.
  auto keep = [&](std::string_view member) -> std::optional<std::string> {
    auto shape = ShapeOf(member);
    if (!shape || shape->repeatedID || !shape->answer || shape->method) return std::nullopt;
    if (!shape->id || *shape->id == "null") return std::string(member);
    if (call && *shape->id == call->guardID) return Splice(member, *shape->id, call->callerIDRaw);
    return std::nullopt;
  };
  auto elements = RawElements(body);
  if (!elements) return keep(body);
  std::vector<std::string> kept;
  for (auto member : *elements)
    if (auto m = keep(member)) kept.push_back(std::move(*m));
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) return std::move(kept.front());
  std::string out = "[";
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "," : "") + kept[i];
  return out + "]";
}

}  // namespace corvd::guard
