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
      {"https://e.com/?q=sk-ant-abcdefghijklmnopqrstuvwxyz0123456789", "https://e.com/?q=[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
