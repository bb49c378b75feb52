// The entry's text written directly (Marshal, the journal's and spill file's lines) is the text
// of its JSON object, for every shape of entry.
#include <gtest/gtest.h>

#include "audit/entry.hpp"
#include "audit/spill.hpp"
#include "base/json.hpp"
#include "base/timefmt.hpp"

using namespace corvd;

namespace {

TEST(EntryText, IsTheTextOfItsJsonObject) {
  const std::string odd =
      "\b\f\n\r\t\x01\x1f\xff"
      "\xc3\xa9\xe2\x80\xa8 <x>&\"q\" \\";
  audit::AuditEntry full;
  full.Type = "tool_call";
  full.ID = "id-1";
  full.ServerID = "srv";
  full.ToolName = "t<x>";
  full.Arguments = R"({"a":"b","n":[1,2]})" + odd;
  full.Decision = "ALLOW";
  full.DenyReason = odd;
  full.ScannerAction = "redact";
  full.SensitivePatterns = {"aws_key", odd};
  full.AccessMode = "enabled";
  full.SessionID = "s";
  full.AgentPWD = "/work/\xe2\x80\xa9";
  full.OrgSubdomain = "acme";
  full.Direction = "in";
  full.PrevHash = "sha256:00";
  full.ZAZAToken = "tok";
  full.ExecSessionID = "x";
  full.LLMToolUseID = "u";
  full.CorrelationMismatch = true;
  audit::AuditEntry bare;
  audit::AuditEntry onePattern;
  onePattern.ID = "id-2";
  onePattern.SensitivePatterns = {"p"};
  const auto at = std::chrono::system_clock::now();
  for (const auto& e : {full, bare, onePattern}) {
    EXPECT_EQ(audit::Marshal(e), base::json::Marshal(audit::ToJson(e))) << e.ID;
    auto o = audit::ToJson(e);
    o["created_at"] = base::FormatRFC3339Milli(at);
    const std::string line = audit::SpillLine(e, at);
    EXPECT_EQ(line, base::json::Marshal(o)) << e.ID;
    auto back = base::json::Parse(line);
    ASSERT_TRUE(back) << line;
    auto read = audit::FromJson(*back);
    ASSERT_TRUE(read) << read.error().Message();
    // Read back as the object reads back (an invalid byte comes back as U+FFFD either way).
    auto viaObject = audit::FromJson(base::json::Parse(base::json::Marshal(audit::ToJson(e))).value());
    ASSERT_TRUE(viaObject);
    EXPECT_EQ(read->SensitivePatterns, viaObject->SensitivePatterns);
    EXPECT_EQ(read->Arguments, viaObject->Arguments);
    EXPECT_EQ(read->CorrelationMismatch, e.CorrelationMismatch);
  }
}

}  // namespace
