#pragma once
// AuditEntry: one audited call. It is the queued item of the audit engine, the source of one
// audit_log row, the line of the spill file and the activity feed's message (its JSON form
// goes to the hub as it is).
#include <boost/json/object.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/rows_audit.hpp"

namespace corvd::audit {

struct AuditEntry {
  std::string Type;  // "audit" for the gateway's entries; left out of JSON when empty
  std::string ID;    // filled with a random UUID when empty
  std::string ServerID;
  std::string ToolName;
  std::string Arguments;  // JSON text
  std::string Decision;   // "ALLOW", "DENY", "APPROVE", "ALWAYS_ALLOW", "BLOCK", ...
  std::string DenyReason;
  std::string ScannerAction;                   // left out when empty
  std::vector<std::string> SensitivePatterns;  // left out when empty
  std::string AccessMode;
  std::string SessionID;
  std::string AgentPWD;
  std::string OrgSubdomain;
  std::string Direction;             // left out when empty
  std::string PrevHash;              // left out when empty; never used for the row
  std::string ZAZAToken;             // left out when empty
  std::string ExecSessionID;         // left out when empty
  std::string LLMToolUseID;          // left out when empty
  bool CorrelationMismatch = false;  // left out when false
  // When the call was answered: the row's time however long the entry waits for the store.
  // Set by the engine when the caller leaves it unset; never part of the JSON object.
  std::chrono::system_clock::time_point At{};
};

// The entry's JSON object, members in field order with the omissions above.
boost::json::object ToJson(const AuditEntry& e);
// The compact JSON text of ToJson.
std::string Marshal(const AuditEntry& e);
// The members of Marshal(e) after its opening brace, without the closing one, appended to out.
void AppendMembers(std::string& out, const AuditEntry& e);
// An entry from its JSON object (the spill file's lines). Unknown members are ignored.
base::Result<AuditEntry> FromJson(const boost::json::value& v);

// The row that InsertAuditEntry writes for the entry, with the chain link given.
db::InsertAuditEntryParams ToInsertParams(const AuditEntry& e, std::string prevHash);

}  // namespace corvd::audit
