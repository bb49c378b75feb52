/*
 * Passes six stored server rows to BuildGatewayConfigs in one call and checks the launch configs
 * that come back. The checks go by position, so the order of the pushes matters: a row added in
 * the middle shifts the indexes after it.
 */
#include "gateway/server_configs.hpp"

#include <gtest/gtest.h>

using namespace corvd;
using db::NullString;

namespace {

db::Server Row(std::string id, std::string name) {
  db::Server r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.client = "claude";
  r.transport = "stdio";
  return r;
}

TEST(BuildGatewayConfigs, FromRows) {
  std::vector<db::Server> rows;
  auto plain = Row("s1", "plain");
  plain.command = NullString::Of("npx");
  plain.args = NullString::Of(R"(["-y","pkg"])");
  plain.env = NullString::Of(R"({"A":"1"})");
  rows.push_back(plain);

  auto http = Row("s2", "remote");
  http.transport = "http";
  http.url = NullString::Of("https://example.com/mcp");
  http.headers = R"({"X-Api-Key":"$CORVD_SECRET:k"})";
  rows.push_back(http);

  // A shimmed row launches from its orig_ fields: uvx with srv and B=2, not corvd-shim with s3.
  auto shimmed = Row("s3", "shimmed");
  shimmed.command = NullString::Of("corvd-shim");
  shimmed.args = NullString::Of(R"(["s3"])");
  shimmed.orig_command = NullString::Of("uvx");
  shimmed.orig_args = NullString::Of(R"(["srv"])");
  shimmed.orig_env = NullString::Of(R"({"B":"2"})");
  rows.push_back(shimmed);

  // An orig_command that is set but empty counts as no original, so command and args win and
  // orig_args goes unused.
  auto emptyOrig = Row("s4", "empty-orig");
  emptyOrig.command = NullString::Of("node");
  emptyOrig.args = NullString::Of(R"(["x.js"])");
  emptyOrig.orig_command = NullString::Of("");
  emptyOrig.orig_args = NullString::Of(R"(["ignored"])");
  rows.push_back(emptyOrig);

  // Args that are JSON but not a list, and env that is not JSON, come out empty; the row itself is
  // kept.
  auto badArgs = Row("s5", "bad-args");
  badArgs.command = NullString::Of("node");
  badArgs.args = NullString::Of(R"({"not":"a list"})");
  badArgs.env = NullString::Of("not json");
  rows.push_back(badArgs);

  rows.push_back(Row("s6", "no-launch-data"));

  auto cfgs = gateway::BuildGatewayConfigs(rows);
  // Six rows give five configs, as s6 has neither a command nor a URL. The assert stops the test
  // before the indexes below could run past the end.
  ASSERT_EQ(cfgs.size(), 5u);
  EXPECT_EQ(cfgs[0].ID, "s1");
  EXPECT_EQ(cfgs[0].Command, "npx");
  EXPECT_EQ(cfgs[0].Args, (std::vector<std::string>{"-y", "pkg"}));
  EXPECT_EQ(cfgs[0].Env.at("A"), "1");
  EXPECT_EQ(cfgs[0].Client, "claude");

  EXPECT_EQ(cfgs[1].Command, "");
  EXPECT_EQ(cfgs[1].URL, "https://example.com/mcp");
  EXPECT_EQ(cfgs[1].Transport, "http");
  EXPECT_EQ(cfgs[1].Headers.at("X-Api-Key"), "$CORVD_SECRET:k");

  EXPECT_EQ(cfgs[2].Command, "uvx");
  EXPECT_EQ(cfgs[2].Args, (std::vector<std::string>{"srv"}));
  EXPECT_EQ(cfgs[2].Env.at("B"), "2");

  EXPECT_EQ(cfgs[3].Command, "node");
  EXPECT_EQ(cfgs[3].Args, (std::vector<std::string>{"x.js"}));

  EXPECT_EQ(cfgs[4].ID, "s5");
  EXPECT_TRUE(cfgs[4].Args.empty());
  EXPECT_TRUE(cfgs[4].Env.empty());
}

}  // namespace
