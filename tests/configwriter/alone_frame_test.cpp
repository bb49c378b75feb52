// An entry that was the only one of its object, taken out of its file and put back later (a move
// and its return, in two writes and perhaps two starts), comes back with what framed it: a
// trailing comma after it, a comment before it, its spacing.
#include <gtest/gtest.h>

#include "configwriter/place_edits.hpp"
#include "discovery/client_json.hpp"
#include "fixtures/clients/client_home.hpp"

using namespace corvd::configwriter;
using corvd::testing::ClientHome;
using corvd::testing::Slurp;

namespace {

TEST(AloneFrame, TheOnlyEntryComesBackFramedAsItWas) {
  ClientHome home;
  struct Case {
    std::string before, entry, after;
  };
  const Case cases[] = {
      {"{\n\t\"servers\": {\n\t\t\"v1\": ", R"({"command": "x", "args": ["a",],})", ",\n\t},\n}\n"},
      {"{\n\t\"servers\": { // mine\n\t\t\"v1\": ", R"({"command": "x"})", "\n\t}\n}\n"},
  };
  for (const auto& c : cases) {
    const std::string text = c.before + c.entry + c.after;
    const std::string file = home.Write(".config/Code/User/mcp.json", text);
    PlaceEdits out;
    out.Remove("vscode", file, "v1");
    ASSERT_TRUE(out.Apply());
    out.Finish();
    ASSERT_EQ(Slurp(file).find("v1"), std::string::npos) << Slurp(file);

    auto value = corvd::discovery::ParseClientJSON(c.entry, true);
    ASSERT_TRUE(value);
    PlaceEdits back;
    back.PutBack("vscode", file, "v1", *value, std::string(), c.entry);
    ASSERT_TRUE(back.Apply());
    back.Finish();
    EXPECT_EQ(Slurp(file), text);
  }
}

}  // namespace
