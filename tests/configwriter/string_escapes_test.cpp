// An entry's strings given back with the escapes the user wrote, string by string, character
// by character, while no character is kept.
#include "configwriter/string_escapes.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "configwriter/document.hpp"
#include "configwriter/entry_layouts.hpp"

using namespace corvd::configwriter;

namespace {

TEST(StringEscapes, WrittenBackAsTheUserWroteThem) {
  const struct {
    const char* name;
    const char* user;      // as the user wrote it
    const char* rendered;  // as the writer renders the same value
  } cases[] = {
      {"mixed accents", R"({"args": ["caf\u00e9 déjà", "plain"]})", R"({"args": ["café déjà", "plain"]})"},
      {"upper-case digits", R"({"args": ["caf\u00E9"]})", R"({"args": ["café"]})"},
      {"ampersand both ways", R"({"env": {"Q": "a=1&b=2\u0026c=3"}})", R"({"env": {"Q": "a=1&b=2&c=3"}})"},
      {"escaped slash", R"({"url": "http:\/\/h/x"})", R"({"url": "http://h/x"})"},
      {"outside the plane", R"({"args": ["\ud83d\ude00 😀"]})", R"({"args": ["😀 😀"]})"},
      {"a comment between", R"({"args": [/* c */ "\u00e9", "é"]})", R"({"args": [/* c */ "é", "é"]})"},
      {"required escapes", R"({"args": ["a\"b\\c\n\u0022"]})", R"({"args": ["a\"b\\c\n\""]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string escapes = EscapesOf(c.user);
    EXPECT_EQ(WithEscapes(c.rendered, escapes), c.user);
    // Nothing of what the strings hold is kept.
    EXPECT_EQ(escapes.find("00e9"), std::string::npos) << escapes;
    EXPECT_EQ(escapes.find("caf"), std::string::npos) << escapes;
  }
}

TEST(StringEscapes, AValueOfAnotherShapeIsLeftAsRendered) {
  const std::string escapes = EscapesOf(R"({"args": ["\u00e9", "x"]})");
  EXPECT_EQ(WithEscapes(R"({"args": ["é"]})", escapes), R"({"args": ["é"]})");
  EXPECT_EQ(EscapesOf(R"({"args": ["é", "x"]})"), "");
  EXPECT_EQ(WithEscapes(R"({"args": ["é"]})", ""), R"({"args": ["é"]})");
}

// Through the document: an entry replaced by ours and given back in its layout.
TEST(StringEscapes, AnEntryGivenBackInItsLayoutKeepsItsEscapes) {
  const std::string own = R"({ "command": "x",  "args": [ "caf\u00e9", "déjà", "a\u0026b&c" ] })";
  const std::string text = "{\"mcpServers\": {\"a\": " + own + "}}\n";
  auto doc = Document::Parse(text, false);
  ASSERT_TRUE(doc);
  const EntryLayout layout = LayoutOf(own, "");
  auto value = corvd::base::json::Parse(own);
  ASSERT_TRUE(value);
  ASSERT_TRUE(doc->Set({"mcpServers"}, "a", boost::json::object{{"command", "shim"}}));
  MemberPlacement at{layout.after, layout.layout, layout.htmlEscapes, layout.asciiOnly, layout.escapes};
  ASSERT_TRUE(doc->Set({"mcpServers"}, "a", *value, at));
  EXPECT_EQ(doc->Text(), text);
}

}  // namespace
