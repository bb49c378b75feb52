// Credential values in exported launch arguments and URLs.
#include "server/api/export_redact.hpp"

#include <gtest/gtest.h>

using corvd::server::RedactArgs;
using corvd::server::RedactURL;

namespace {

TEST(ExportRedact, ArgumentsLoseCredentialValuesAndKeepTheRest) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"-y", "@scope/pkg", "--port=8080", "--verbose"}, {"-y", "@scope/pkg", "--port=8080", "--verbose"}},
      {{"--api-key=abc123"}, {"--api-key=[REDACTED]"}},
      {{"--token", "short1"}, {"--token", "[REDACTED]"}},
      {{"--password", "--next"}, {"--password", "--next"}},
      {{"--api-base-url", "https://api.example.com"}, {"--api-base-url", "https://api.example.com"}},
      {{"--key=$CORVD_SECRET:kept", "--token", "$QUILLMERE_SECRET:old"},
       {"--key=$CORVD_SECRET:kept", "--token", "$QUILLMERE_SECRET:old"}},
      {{"ghp_abcdefghijklmnopqrstuvwxyz0123456789"}, {"[REDACTED]"}},
      {{"X=AKIAABCDEFGHIJKLMNOP;"}, {"X=[REDACTED];"}},
      {{"--db=postgres://me:pw@host/db"}, {"--db=postgres://me:[REDACTED]@host/db"}},
      // A value that holds the prefix in its middle is a plain value, not a reference.
      {{"--api-key=sk-live$CORVD_SECRET:x"}, {"--api-key=[REDACTED]"}},
      {{"--token", "abc$QUILLMERE_SECRET:x"}, {"--token", "[REDACTED]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactArgs(c.in), c.want) << c.in.front();
}

TEST(ExportRedact, URLsLosePasswordsAndCredentialQueryValues) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://example.com/mcp", "https://example.com/mcp"},
      {"https://user:pw@example.com:8443/mcp", "https://user:[REDACTED]@example.com:8443/mcp"},
      {"https://user@example.com/mcp", "https://user@example.com/mcp"},
      {"https://e.com/mcp?api_key=abc&x=1&access_token=t#frag",
       "https://e.com/mcp?api_key=[REDACTED]&x=1&access_token=[REDACTED]#frag"},
      {"https://e.com/?Api%2DKey=v&token=", "https://e.com/?Api%2DKey=[REDACTED]&token="},
      {"https://e.com/?token=$CORVD_SECRET:t", "https://e.com/?token=$CORVD_SECRET:t"},
      {"https://e.com/?token=x$CORVD_SECRET:t", "https://e.com/?token=[REDACTED]"},
      {"https://u:pw$CORVD_SECRET:t@e.com/", "https://u:[REDACTED]@e.com/"},
      {"https://e.com/?q=sk-ant-abcdefghijklmnopqrstuvwxyz0123456789", "https://e.com/?q=[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace

// A tool call's arguments as the live feed, the history and the approvals show them.
TEST(ExportRedact, CallArgumentsLoseCredentialValues) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"message":"hi","count":3})", R"({"message":"hi","count":3})"},
      {R"({"note":"key AKIAABCDEFGHIJKLMNOP here"})", R"({"note":"key [REDACTED] here"})"},
      {R"({"token":"ghp_abcdefghijklmnopqrstuvwxyz0123456789"})", R"({"token":"[REDACTED]"})"},
      {R"({"password":"hunter2","passwd":1234,"user":"me"})",
       R"({"password":"[REDACTED]","passwd":"[REDACTED]","user":"me"})"},
      {R"({"api_key":"$CORVD_SECRET:kept"})", R"({"api_key":"$CORVD_SECRET:kept"})"},
      {R"({"api_key":"sk-live-$CORVD_SECRET:x"})", R"({"api_key":"[REDACTED]"})"},
      {R"({"argv":["--api-key=hunter2$CORVD_SECRET:x"]})", R"({"argv":["--api-key=[REDACTED]"]})"},
      {R"({"cfg":{"env":{"AWS_ACCESS_KEY_ID":"AKIAABCDEFGHIJKLMNOP"}}})",
       R"({"cfg":{"env":{"AWS_ACCESS_KEY_ID":"[REDACTED]"}}})"},
      {R"({"argv":["--token","short1","--port","8080"]})", R"({"argv":["--token","[REDACTED]","--port","8080"]})"},
      {R"({"url":"https://me:pw@host/x?access_token=abc&q=1"})",
       R"({"url":"https://me:[REDACTED]@host/x?access_token=[REDACTED]\u0026q=1"})"},  // the house JSON form
      {R"({"items":[{"secret":"s1"},{"name":"n"}]})", R"({"items":[{"secret":"[REDACTED]"},{"name":"n"}]})"},
      {"not json AKIAABCDEFGHIJKLMNOP", "not json [REDACTED]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(corvd::scanner::RedactArguments(c.in), c.want) << c.in;
  // Deeply nested input is answered, never a crash.
  std::string deep(100000, '[');
  EXPECT_NO_THROW((void)corvd::scanner::RedactArguments(deep));
}
