// The gateway's outlets: the activity hub's envelope, and the plain log's fallback.
#include "gateway/sinks.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/log_lines.hpp"

using namespace corvd;

namespace {

TEST(Sinks, HubEnvelope) {
  std::vector<std::string> hub;
  gateway::OfferHub(
      [&](std::string m) {
        hub.push_back(std::move(m));
        return true;
      },
      "server.registered", boost::json::object{{"id", "s"}});
  ASSERT_EQ(hub.size(), 1u);
  EXPECT_EQ(hub[0], R"({"data":{"id":"s"},"type":"server.registered"})");
  // Without a hub nothing is sent and nothing fails.
  gateway::OfferHub({}, "x", nullptr);
}

TEST(Sinks, LinesGoToTheLoggerElseToTheProcessLog) {
  std::vector<std::string> given;
  corvd::testing::LogLines process;
  gateway::WriteLine([&](std::string_view l) { given.emplace_back(l); }, "gateway: one");
  gateway::WriteLine({}, "gateway: two");
  EXPECT_EQ(given, std::vector<std::string>{"gateway: one"});
  EXPECT_TRUE(process.Has("gateway: two")) << process.All();
  EXPECT_FALSE(process.Has("gateway: one"));
}

}  // namespace
