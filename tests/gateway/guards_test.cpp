// The Origin guard of the MCP routes and the Host check of every route.
#include <gtest/gtest.h>

#include "gateway/endpoints.hpp"
#include "gateway/hostcheck.hpp"
#include "gateway/slog.hpp"
#include "http/response_writer.hpp"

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

struct Served {
  int status = 0;
  std::string body;
  bool reached = false;
};

Served Serve(const http::Middleware& mw, http::Request req) {
  Served s;
  http::ResponseRecorder w;
  auto h = mw([&](http::ResponseWriter& rw, http::Request&) {
    s.reached = true;
    rw.WriteHeader(200);
  });
  h(w, req);
  s.status = w.status;
  s.body = w.body;
  return s;
}

TEST(OriginGuard, PassesLocalAndAbsentOriginsRefusesOthers) {
  struct Case {
    const char* origin;  // nullptr: no header
    int status;
  } cases[] = {{nullptr, 200}, {"http://localhost:3000", 200}, {"https://evil.example", 403}, {"null", 403}};
  for (const auto& c : cases) {
    auto req = http::NewRequest("POST", "/mcp/x");
    ASSERT_TRUE(req);
    if (c.origin) req->headers.Set("Origin", c.origin);
    auto s = Serve(gateway::originGuard(), *req);
    EXPECT_EQ(s.status, c.status) << (c.origin ? c.origin : "(none)");
    EXPECT_EQ(s.reached, c.status == 200);
    if (c.status == 403) {
      EXPECT_EQ(s.body, "forbidden: cross-origin MCP requests not allowed\n");
    }
  }
}

TEST(HostCheck, Table) {
  std::vector<std::string> records;
  gateway::SetSlogSink([&](const std::string& r) { records.push_back(r); });
  struct Case {
    const char* host;
    const char* remote;
    int status;
  } cases[] = {
      {"localhost:8765", "127.0.0.1:5000", 200},
      {"127.0.0.1", "127.0.0.1:5000", 200},
      {"[::1]:8765", "[::1]:5000", 200},
      {"[::1]", "[::1]:5000", 200},
      {"", "127.0.0.1:5000", 200},
      {"192.168.1.5:8765", "127.0.0.1:5000", 403},
      {"LOCALHOST", "127.0.0.1:5000", 403},
      {"localhost.evil.com", "127.0.0.1:5000", 403},
      {"evil.example", "@", 200},  // the local socket passes whatever its Host says
  };
  for (const auto& c : cases) {
    auto req = http::NewRequest("GET", "/api/health");
    ASSERT_TRUE(req);
    req->host = c.host;
    req->peer.remoteAddr = c.remote;
    auto s = Serve(gateway::HostCheckMiddleware(), *req);
    EXPECT_EQ(s.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(s.body, "{\"error\":\"forbidden: non-localhost Host header\"}\n");
    }
  }
  gateway::SetSlogSink(nullptr);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(
      records[0].find(
          R"("level":"WARN","msg":"hostcheck: rejected DNS rebinding attempt","host":"192.168.1.5:8765","remote":"127.0.0.1:5000")"),
      std::string::npos)
      << records[0];
}

}  // namespace
