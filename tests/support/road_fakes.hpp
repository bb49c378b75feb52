/*
 * Public fields carry everything: a test fills in the answers before the run and reads the
 * recorded calls afterwards, in call order. FakeRoad owns one of each fake, and Ports() hands the
 * set to the stages. The defaults let a call through: tools are enabled and approved, holds are
 * approved and approved audit writes succeed. Some calls change later answers: a tool passed to
 * AlwaysAllow reads as enabled from then on, and a stored result is found in the cache. Only
 * FakeOptimizer takes a lock, so the other fakes expect calls from one thread at a time.
 */
#pragma once
// Fakes of the tool-call road's ports: each records what the stages asked of it and answers
// what the test set. With them a stage, or the whole chain, runs without a store or a gateway.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "gateway/road_ports.hpp"
#include "optimizer/optimizer.hpp"

namespace corvd::testing {

class FakeModes : public gateway::ModePort {
 public:
  std::map<std::string, std::string> modes;      // tool -> policy mode ("enabled" otherwise)
  std::map<std::string, std::string> integrity;  // tool -> status ("approved" otherwise)
  bool logOnly = false;
  std::vector<std::string> alwaysAllowed;  // "ruleset/server/tool"
  std::vector<std::string> asked;          // "ruleset/server/tool" of ToolMode

  // The lookup uses the tool name alone, so a mode set for a tool holds in every ruleset and
  // server; the full path is kept only in asked.
  std::string ToolMode(std::string_view rulesetId, std::string_view serverId, std::string_view tool) override {
    asked.push_back(std::string(rulesetId) + "/" + std::string(serverId) + "/" + std::string(tool));
    auto it = modes.find(std::string(tool));
    return it == modes.end() ? "enabled" : it->second;
  }
  std::string IntegrityStatus(std::string_view, std::string_view tool) override {
    auto it = integrity.find(std::string(tool));
    return it == integrity.end() ? "approved" : it->second;
  }
  bool LogOnly() override { return logOnly; }
  // Changes the answer as well as recording it: after r1/s1/read is allowed, ToolMode gives
  // "enabled" for read under any ruleset, replacing a mode the test had set.
  void AlwaysAllow(const std::string& rulesetId, const std::string& serverId, const std::string& tool) override {
    alwaysAllowed.push_back(rulesetId + "/" + serverId + "/" + tool);
    modes[tool] = "enabled";
  }
};

class FakeDesk : public gateway::ApprovalDesk {
 public:
  // The decision every hold gets.
  intercept::Decision decision{"approve", "ui_modal"};
  std::vector<gateway::HoldRequest> held;
  std::vector<bool> desktop;  // notifyDesktop of each hold
  std::vector<gateway::HoldRequest> notified;

  // Answers at once with the preset decision. The request is stored before the id is built, so the
  // first hold is CORVD-T1, and held[i] and desktop[i] both belong to hold number i + 1.
  gateway::HeldDecision Hold(const base::Context&, const gateway::HoldRequest& what, bool notifyDesktop) override {
    held.push_back(what);
    desktop.push_back(notifyDesktop);
    return {"CORVD-T" + std::to_string(held.size()), decision};
  }
  void NotifyOnly(const gateway::HoldRequest& what) override { notified.push_back(what); }
};

class FakeAuditSink : public gateway::AuditSink {
 public:
  std::vector<audit::AuditEntry> queued;
  struct Approved {
    audit::AuditEntry entry;
    std::string method;
  };
  std::vector<Approved> approved;
  base::Status approvedStatus = base::Ok();  // what WriteApproved answers

  void Queue(audit::AuditEntry entry) override { queued.push_back(std::move(entry)); }
  // The entry is recorded whatever approvedStatus says, so a test of a failing write can still see
  // what was attempted.
  base::Status WriteApproved(const base::Context&, audit::AuditEntry entry, std::string_view method) override {
    approved.push_back({std::move(entry), std::string(method)});
    return approvedStatus;
  }
};

class FakeScanner : public gateway::ResultScanner {
 public:
  // The scan's answer; nullopt: no scanner configured.
  std::optional<scanner::ScanResult> result;
  int scans = 0;

  // Counts the call even when result is nullopt, so scans tells how often the road asked, not how
  // often it got an answer.
  std::optional<scanner::ScanResult> Scan(const mcp::CallToolResult&) override {
    ++scans;
    return result;
  }
};

class FakeEvents : public gateway::RoadEvents {
 public:
  std::vector<std::string> lines;                        // "TOOL tool decision", "SCANNER tool action p1,p2"
  std::vector<std::pair<std::string, std::string>> hub;  // name, payload JSON

  void ToolEvent(std::string_view, std::string_view tool, std::string_view decision) override {
    lines.push_back("TOOL " + std::string(tool) + " " + std::string(decision));
  }
  // Patterns p1 and p2 for tool read with action block give "SCANNER read block p1,p2". With no
  // patterns the line still ends in the space after the action, which an exact comparison has to
  // include.
  void ScannerEvent(std::string_view, std::string_view tool, std::string_view action,
                    const std::vector<std::string>& patterns) override {
    std::string joined;
    for (const auto& p : patterns) joined += (joined.empty() ? "" : ",") + p;
    lines.push_back("SCANNER " + std::string(tool) + " " + std::string(action) + " " + joined);
  }
  void Hub(std::string_view name, const boost::json::value& payload) override {
    hub.emplace_back(std::string(name), base::json::Marshal(payload));
  }
};

class FakeSessions : public gateway::CallSessions {
 public:
  std::string toolUseId;  // answered for every exec session
  std::string org;
  std::vector<std::string> lookups;  // "exec/tool"

  std::string ActiveToolUseID(const base::Context&, std::string_view exec, std::string_view tool) override {
    lookups.push_back(std::string(exec) + "/" + std::string(tool));
    return toolUseId;
  }
  std::string Organisation() override { return org; }
};

class FakeSecrets : public gateway::ServerSecrets {
 public:
  std::optional<std::string> missing;
  std::string scope;  // the credential scope of every call
  std::optional<std::string> MissingSecret(const base::Context&, std::string_view) override { return missing; }
  std::string CredentialScope(const base::Context&, std::string_view, std::string_view) override { return scope; }
};

// An optimizer whose switches the test sets, recording what the road asks of it.
class FakeOptimizer : public optimizer::Optimizer {
 public:
  optimizer::TokenOptimizerSettings settings;
  std::map<std::string, mcp::CallToolResult> cache;
  std::vector<std::string> stored;
  std::map<std::string, int64_t> usage;
  std::vector<std::string> stripOffered, toonOffered;
  // Guards cache, stored and usage. The settings and the two offered lists are used without it, so
  // a test should not touch those while calls are running.
  std::mutex mu;

  // An empty ruleset id gets default settings whatever the test set, so the switches take effect
  // only for calls that name a ruleset.
  optimizer::TokenOptimizerSettings Settings(std::string_view rulesetId) override {
    return rulesetId.empty() ? optimizer::TokenOptimizerSettings{} : settings;
  }
  base::Result<mcp::CallToolResult> ReadMore(const base::Context&, std::string_view id, int64_t page) override {
    return mcp::CallToolResult::Text("page " + std::to_string(page) + " of " + std::string(id));
  }
  bool HasResultCache() const override { return true; }
  bool IsToolCacheable(std::string_view tool) override { return tool != "write"; }
  // No real hash: the key stays readable, so a test can write it out. Server s and tool read
  // without an arguments object give "s/read/null".
  std::string CanonicalArgsHash(std::string_view server, std::string_view tool,
                                const boost::json::object* args) override {
    return std::string(server) + "/" + std::string(tool) + "/" + (args ? base::json::Marshal(*args) : "null");
  }
  std::optional<mcp::CallToolResult> CachedResult(const base::Context&, std::string_view key) override {
    std::lock_guard lk(mu);
    auto it = cache.find(std::string(key));
    if (it == cache.end()) return std::nullopt;
    return it->second;
  }
  // Each store adds its key to stored, repeats included, while cache keeps just the latest result
  // per key. The last argument is ignored, so entries never expire.
  void StoreResult(std::string_view, std::string_view key, const mcp::CallToolResult& r, int64_t) override {
    std::lock_guard lk(mu);
    stored.emplace_back(key);
    cache.insert_or_assign(std::string(key), r);
  }
  bool HasBudget() const override { return true; }
  // Counts four bytes as one token, rounding down. With tokens = 10, a text of 43 bytes passes
  // whole (43 / 4 = 10), while one of 44 is cut to its first 40. Only the first text is measured,
  // and a cut result holds nothing else; r must contain at least one text.
  base::Result<mcp::CallToolResult> EnforceBudget(const base::Context&, std::string_view, std::string_view,
                                                  mcp::CallToolResult r, int64_t tokens) override {
    auto text = r.Texts().front();
    if (static_cast<int64_t>(text.size()) / 4 <= tokens) return r;
    return mcp::CallToolResult::Text(text.substr(0, static_cast<std::size_t>(tokens * 4)));
  }
  // Judges by length alone and never parses: below 8000 bytes it declines with nullopt, and from
  // 8000 on it returns 7000 filler bytes, always shorter than the input. The offer is recorded in
  // both cases.
  std::optional<std::string> StripNullEmptyJSON(std::string_view text) override {
    stripOffered.emplace_back(text);
    if (text.size() < 8000) return std::nullopt;
    return std::string(7000, 'x');
  }
  std::string EncodeTOON(std::string_view text) override {
    toonOffered.emplace_back(text);
    return "toon";
  }
  // Amounts of zero or less are dropped before the map is touched, so a counter appears in usage
  // only once something positive was recorded for it.
  void Record(std::string_view, std::string_view counter, int64_t amount) override {
    std::lock_guard lk(mu);
    if (amount > 0) usage[std::string(counter)] += amount;
  }
};

// Every port as a fake, and the road's ports over them.
struct FakeRoad {
  FakeModes modes;
  FakeDesk desk;
  FakeAuditSink audit;
  FakeScanner scanner;
  FakeEvents events;
  FakeSessions sessions;
  FakeSecrets secrets;
  FakeOptimizer optimizer;

  // The order must match the members of RoadPorts. FakeOptimizer holds a mutex and cannot be
  // copied, so keep this object alive while the ports are in use.
  gateway::RoadPorts Ports() { return {modes, desk, audit, scanner, events, sessions, secrets, optimizer}; }
};

}  // namespace corvd::testing
