// A server's identity: how it is started or reached, its environment and its headers.
#include <gtest/gtest.h>

#include "configwriter/client_entries.hpp"

using corvd::configwriter::SameServer;

namespace {

corvd::db::Server Row(std::string env, std::string headers = "") {
  corvd::db::Server row;
  row.command = corvd::db::NullString::Of("npx");
  row.args = corvd::db::NullString::Of(R"(["-y","db-server"])");
  if (!env.empty()) row.env = corvd::db::NullString::Of(std::move(env));
  row.headers = std::move(headers);
  return row;
}

corvd::discovery::DiscoveredServer Found(std::map<std::string, std::string> env,
                                         std::map<std::string, std::string> headers = {}) {
  corvd::discovery::DiscoveredServer e;
  e.Command = "npx";
  e.Args = std::vector<std::string>{"-y", "db-server"};
  if (!env.empty()) e.Env = std::move(env);
  if (!headers.empty()) e.Headers = std::move(headers);
  return e;
}

TEST(SameServer, EnvironmentAndHeadersCount) {
  struct Case {
    const char* what;
    corvd::db::Server row;
    corvd::discovery::DiscoveredServer entry;
    bool same;
  };
  const Case cases[] = {
      {"no environment on either side", Row(""), Found({}), true},
      {"an empty object is none", Row("{}"), Found({}), true},
      {"the same environment", Row(R"({"DB":"one"})"), Found({{"DB", "one"}}), true},
      {"another value", Row(R"({"DB":"one"})"), Found({{"DB", "two"}}), false},
      {"another key", Row(R"({"DB":"one"})"), Found({{"DB", "one"}, {"X", "1"}}), false},
      {"environment only in the file", Row(""), Found({{"DB", "one"}}), false},
      // A reference the row holds stands for the credential it was made from.
      {"a row reference and the credential in clear", Row(R"({"T":"$CORVD_SECRET:t"})"), Found({{"T", "abc"}}), true},
      {"two references compared as written", Row(R"({"T":"$CORVD_SECRET:t"})"), Found({{"T", "$CORVD_SECRET:other"}}),
       false},
      {"a reference in the file only", Row(R"({"T":"abc"})"), Found({{"T", "$CORVD_SECRET:t"}}), false},
      {"other headers", Row("", R"({"Authorization":"Bearer a"})"), Found({}, {{"Authorization", "Bearer b"}}), false},
      {"the same headers", Row("", R"({"Authorization":"Bearer a"})"), Found({}, {{"Authorization", "Bearer a"}}),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(SameServer(c.row, c.entry), c.same) << c.what;

  auto other = Found({});
  other.Args = std::vector<std::string>{"-y", "other"};
  EXPECT_FALSE(SameServer(Row(""), other));
}

}  // namespace
