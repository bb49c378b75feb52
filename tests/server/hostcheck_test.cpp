// The Host check in front of every route of the daemon's router.
#include "server/hostcheck.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "http/response_writer.hpp"
#include "support/middleware.hpp"

using namespace corvd;

namespace {

using corvd::testing::Serve;

// Requests with a chosen Host header and peer address are sent through the middleware, and the
// status is the verdict. Loopback names and addresses pass with or without a port, as does an
// empty Host; other hosts from a TCP peer get 403 and a warning in the log, which a sink collects
// for the checks after the loop. The second test covers the splitting of host and port alone.
TEST(HostCheck, Table) {
  std::vector<std::string> records;
  base::log::SetSink([&](const std::string& r) {
    // Keeps only records written as JSON objects; other lines would upset the count below.
    if (r.starts_with("{")) records.push_back(r);
  });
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
    auto s = Serve(server::HostCheckMiddleware(), *req);
    EXPECT_EQ(s.status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(s.body, "{\"error\":\"forbidden: non-localhost Host header\"}\n");
    }
  }
  // The sink holds a reference to the local records, so it is taken off before they go out of
  // scope.
  base::log::SetSink(nullptr);
  // Three rows expect 403 and each leaves one record, while accepted requests add none. Fatal,
  // since records[0] is read next.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(
      records[0].find(
          R"("level":"WARN","msg":"hostcheck: rejected DNS rebinding attempt","host":"192.168.1.5:8765","remote":"127.0.0.1:5000")"),
      std::string::npos)
      << records[0];
}

// A port is cut off and closed brackets are removed. "::1" ends in a colon and a digit as well,
// yet stays whole, and a bracket that is never closed is handed back as it came.
TEST(HostCheck, HostOnly) {
  struct Case {
    const char* header;
    const char* host;
  } cases[] = {{"localhost:8765", "localhost"}, {"[::1]:8765", "::1"}, {"::1", "::1"}, {"[::1", "[::1"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(server::HostOnly(c.header), c.host) << c.header;
}

}  // namespace
