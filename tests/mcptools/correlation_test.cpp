// The correlation id and the hash of the clean arguments text.
#include "mcptools/correlation.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/json.hpp"

namespace corvd::mcptools {
namespace {

// Runs argument objects through Correlate and compares the extracted id and the hash of the
// normalised text that remains; a null pointer stands for a call without arguments. The last check
// pins ArgsHash of the empty text to a literal digest, so it does not depend on the Sha256Hex
// helper the table uses.
TEST(Correlation, Table) {
  struct Case {
    std::string args;  // "" for none
    std::string id;
    std::string clean;
  };
  // An id that is not a string, such as the number 5, gives an empty id but is still removed from
  // the hashed text.
  const std::vector<Case> cases = {
      {R"({"command":"ls","_corvd_correlation_id":"tu_1"})", "tu_1", R"({"command":"ls"})"},
      {R"({"command":"ls","_corvd_correlation_id":5})", "", R"({"command":"ls"})"},
      {R"({"path":"a","content":"<b>&"})", "", R"({"content":"\u003cb\u003e\u0026","path":"a"})"},
      {R"({"z":{"b":1,"a":[2.50,1e21,1e-7]},"a":true})", "", R"({"a":true,"z":{"a":[2.5,1e+21,1e-7],"b":1}})"},
      {R"({})", "", "{}"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Correlation r;
    if (c.args.empty()) {
      r = Correlate(nullptr);
    } else {
      auto v = base::json::Parse(c.args);
      ASSERT_TRUE(v) << c.args;
      r = Correlate(&*v);
    }
    EXPECT_EQ(r.toolUseId, c.id) << c.args;
    EXPECT_EQ(r.argsHash, "sha256:" + base::Sha256Hex(c.clean)) << c.args;
  }
  EXPECT_EQ(ArgsHash(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace corvd::mcptools
