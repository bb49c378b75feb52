// A server's identity: how it is started or reached, its environment and its headers.
#include <gtest/gtest.h>

#include "configwriter/client_entries.hpp"

using corvd::configwriter::SameServer;

namespace {

// Checks when a stored server row and an entry found in a client's file count as one server. Row
// and Found build the two sides from one command and the same arguments, the row holding them as
// JSON text and the entry as a vector, so a case differs by the environment and headers it passes
// in. Both tests walk a table and compare SameServer's answer with the expected one. The first
// calls it without a resolver; the second also passes one that can turn a reference into its
// value.
corvd::db::Server Row(std::string env, std::string headers = "") {
  corvd::db::Server row;
  row.command = corvd::db::NullString::Of("npx");
  row.args = corvd::db::NullString::Of(R"(["-y","db-server"])");
  if (!env.empty()) row.env = corvd::db::NullString::Of(std::move(env));
  // Assigned even when empty, while env is left unset for an empty argument: a row without headers
  // holds "".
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
  // A row's "{}" must equal an unset environment, and one extra key is enough to differ: {DB: one}
  // against {DB: one, X: 1} is false.
  const Case cases[] = {
      {"no environment on either side", Row(""), Found({}), true},
      {"an empty object is none", Row("{}"), Found({}), true},
      {"the same environment", Row(R"({"DB":"one"})"), Found({{"DB", "one"}}), true},
      {"another value", Row(R"({"DB":"one"})"), Found({{"DB", "two"}}), false},
      {"another key", Row(R"({"DB":"one"})"), Found({{"DB", "one"}, {"X", "1"}}), false},
      {"environment only in the file", Row(""), Found({{"DB", "one"}}), false},
      {"two references compared as written", Row(R"({"T":"$CORVD_SECRET:t"})"), Found({{"T", "$CORVD_SECRET:other"}}),
       false},
      {"the same reference", Row(R"({"T":"$CORVD_SECRET:t"})"), Found({{"T", "$CORVD_SECRET:t"}}), true},
      {"a reference in the file only", Row(R"({"T":"abc"})"), Found({{"T", "$CORVD_SECRET:t"}}), false},
      {"other headers", Row("", R"({"Authorization":"Bearer a"})"), Found({}, {{"Authorization", "Bearer b"}}), false},
      {"the same headers", Row("", R"({"Authorization":"Bearer a"})"), Found({}, {{"Authorization", "Bearer a"}}),
       true},
  };
  // With no resolver a reference is plain text: "$CORVD_SECRET:t" matches itself, but not
  // "$CORVD_SECRET:other".
  for (const auto& c : cases) EXPECT_EQ(SameServer(c.row, c.entry), c.same) << c.what;

  // Other arguments make another server, even when neither side has an environment or headers.
  auto other = Found({});
  other.Args = std::vector<std::string>{"-y", "other"};
  EXPECT_FALSE(SameServer(Row(""), other));
}

// A reference the row holds stands for its own value: the credential it was made from is the same
// server, any other clear value (another account's key) another server, and so is every clear
// value when the reference cannot be resolved.
TEST(SameServer, AReferenceIsTheSameAsItsOwnValueOnly) {
  // Knows one environment value and one header value. It is handed the whole value, so the header
  // arrives with its "Bearer " prefix, and nullopt means the reference cannot be resolved.
  const corvd::configwriter::ResolveRef vault = [](bool header,
                                                   const std::string& value) -> std::optional<std::string> {
    if (!header && value == "$CORVD_SECRET:t") return "key-of-account-a";
    if (header && value == "Bearer $CORVD_SECRET:h") return "Bearer tok-a";
    return std::nullopt;
  };
  // Left default-constructed to stand for having no vault: the row and entry that match through
  // vault must then differ.
  const corvd::configwriter::ResolveRef none;
  struct Case {
    const char* what;
    corvd::db::Server row;
    corvd::discovery::DiscoveredServer entry;
    // A pointer, so the cases share the two resolvers above.
    const corvd::configwriter::ResolveRef* resolve;
    bool same;
  };
  const Case cases[] = {
      {"its own value", Row(R"({"T":"$CORVD_SECRET:t"})"), Found({{"T", "key-of-account-a"}}), &vault, true},
      {"another account's key", Row(R"({"T":"$CORVD_SECRET:t"})"), Found({{"T", "key-of-account-b"}}), &vault, false},
      {"no vault to resolve it", Row(R"({"T":"$CORVD_SECRET:t"})"), Found({{"T", "key-of-account-a"}}), &none, false},
      {"a secret the vault lacks", Row(R"({"T":"$CORVD_SECRET:gone"})"), Found({{"T", "key-of-account-a"}}), &vault,
       false},
      {"its own bearer", Row("", R"({"Authorization":"Bearer $CORVD_SECRET:h"})"),
       Found({}, {{"Authorization", "Bearer tok-a"}}), &vault, true},
      {"another bearer", Row("", R"({"Authorization":"Bearer $CORVD_SECRET:h"})"),
       Found({}, {{"Authorization", "Bearer tok-b"}}), &vault, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameServer(c.row, c.entry, *c.resolve), c.same) << c.what;
}

}  // namespace
