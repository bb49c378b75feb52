// The Origin guard of the MCP routes.
#include <gtest/gtest.h>

#include "gateway/endpoints.hpp"
#include "http/response_writer.hpp"
#include "support/middleware.hpp"

using namespace corvd;

namespace {

TEST(IsLocalOrigin, Table) {
  struct Case {
    const char* origin;
    bool local;
  } cases[] = {
      {"http://localhost:5173", true}, {"https://127.0.0.1", true},
      {"http://localhost", true},      {"http://127.0.0.1:8765", true},
      {"http://localhost/", false},  // the slash stays in the host
      {"http://[::1]:8765", false},    {"null", false},
      {"http://LOCALHOST:1", false},   {"localhost:8765", false},  // no scheme
      {"ftp://localhost", false},      {"http://localhost.evil.com", false},
      {"http://evil.com:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway::isLocalOrigin(c.origin), c.local) << c.origin;
}

// A port separator is required, and a host that holds colons itself must stand in brackets, which
// are stripped: "[::1]:8765" gives "::1" and "8765". An empty port is accepted, so "host:" yields
// "host" and "".
TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"localhost:80", true, "localhost", "80"},
      {"[::1]:8765", true, "::1", "8765"},
      {"localhost", false, "", ""},
      {"::1", false, "", ""},
      {"[::1]", false, "", ""},
      {"a:b:c", false, "", ""},
      {"host:", true, "host", ""},
  };
  for (const auto& c : cases) {
    auto r = gateway::SplitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

using corvd::testing::Serve;

TEST(OriginGuard, PassesLocalAndAbsentOriginsRefusesOthers) {
  struct Case {
    const char* origin;  // nullptr: no header
    int status;
  } cases[] = {{nullptr, 200}, {"http://localhost:3000", 200}, {"https://evil.example", 403}, {"null", 403}};
  for (const auto& c : cases) {
    auto req = http::NewRequest("POST", "/mcp/x");
    ASSERT_TRUE(req);
    // A null pointer leaves the header out, which passes; the text "null" is a real header value
    // and is refused.
    if (c.origin) req->headers.Set("Origin", c.origin);
    auto s = Serve(gateway::originGuard(), *req);
    EXPECT_EQ(s.status, c.status) << (c.origin ? c.origin : "(none)");
    // The status alone would not show that the guarded handler was kept from running.
    EXPECT_EQ(s.reached, c.status == 200);
    if (c.status == 403) {
      EXPECT_EQ(s.body, "forbidden: cross-origin MCP requests not allowed\n");
    }
  }
}

}  // namespace
