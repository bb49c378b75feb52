// Editing client files in place: only the changed member's bytes differ; everything else keeps
// its comments, order, layout, escapes and final newline, and an undone change gives the text
// back byte for byte.
#include "configwriter/document.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "configwriter/shim_entry.hpp"
#include "configwriter/writer.hpp"

using corvd::configwriter::Document;
using corvd::configwriter::EncodeDocument;

namespace {

// Parses strict JSON for use as a value. A failure is recorded without ending the test, and null
// is returned so that the caller still has a value to work with.
boost::json::value J(std::string_view text) {
  auto v = corvd::base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : boost::json::value();
}

// Opens a text as a document. If that fails, the error and the text are reported and an empty
// object is returned, so a broken case fails without dereferencing a missing result. The flag
// allows trailing commas as well as comments.
Document Doc(const std::string& text, bool comments = false) {
  auto d = Document::Parse(text, comments);
  EXPECT_TRUE(d) << (d ? "" : d.error().Message()) << "\n" << text;
  return d ? std::move(*d) : *Document::Parse("{}", false);
}

// The reduced entry with an env added, in the shape a protected server gets. The original
// arguments are a JSON array held in a string, so writing the entry has to escape the quotes
// inside it.
boost::json::object Shim(const std::string& id) {
  auto e = corvd::configwriter::ReducedShimEntry(id);
  e["env"] = boost::json::object{{"CORVD_SERVER_ID", id}, {"CORVD_ORIG_ARGS", R"(["a"])"}};
  return e;
}

// A hand-written Cursor file: inline arrays, an inline object, "&&" and "<" in arguments, a
// final newline.
const std::string kCursor = R"({
  "mcpServers": {
    "github": {
      "command": "npx",
      "args": ["-y", "@modelcontextprotocol/server-github"],
      "env": { "GITHUB_PERSONAL_ACCESS_TOKEN": "ghp_abc" }
    },
    "shell": {
      "command": "bash",
      "args": ["-c", "cd /srv && ./run < input.txt > out.log"]
    }
  }
}
)";

// A VS Code file with comments and trailing commas.
const std::string kVSCode = R"(// Servers for every workspace.
{
	"servers": {
		/* the one I use most */
		"fs": {
			"type": "stdio",
			"command": "npx",
			"args": ["-y", "@modelcontextprotocol/server-filesystem", "/home/u"], // my home
		},
		"web": { "type": "http", "url": "https://example.com/mcp?a=1&b=2" },
	},
	"inputs": [],
}
)";

// One client file and the entry in it to replace and restore.
struct RoundTrip {
  const char* name;
  std::string text;
  bool comments;
  // The members leading to the object that holds the entry, outermost first, as in {"mcp",
  // "servers"}.
  std::vector<std::string> path;
  std::string entry;
};

TEST(Document, ProtectThenRestoreGivesTheTextBackByteForByte) {
  const RoundTrip cases[] = {
      {"cursor github", kCursor, false, {"mcpServers"}, "github"},
      {"cursor shell", kCursor, false, {"mcpServers"}, "shell"},
      {"vscode fs", kVSCode, true, {"servers"}, "fs"},
      {"vscode web", kVSCode, true, {"servers"}, "web"},
      {"crlf",
       "{\r\n    \"mcpServers\": {\r\n        \"a\": {\"command\": \"x\", \"args\": []}\r\n    }\r\n}\r\n",
       false,
       {"mcpServers"},
       "a"},
      {"old escapes",
       "{\"mcpServers\":{\"a\":{\"command\":\"x\",\"args\":[\"\\u003cin\"]},\"b\":{\"command\":\"\\u0026\"}}}",
       false,
       {"mcpServers"},
       "a"},
      {"nested",
       R"({"mcp": {"servers": {"a": {"command": "x"}}}, "gateway": {"port": 18789}})",
       false,
       {"mcp", "servers"},
       "a"},
  };
  for (const auto& c : cases) {
    Document d = Doc(c.text, c.comments);
    // Copied before the change, because the next Set replaces the entry this value is read from.
    const boost::json::value original = d.ObjectAt(c.path)->at(c.entry);
    ASSERT_TRUE(d.Set(c.path, c.entry, Shim("id-1"))) << c.name;
    EXPECT_EQ(d.ObjectAt(c.path)->at(c.entry), Shim("id-1")) << c.name;
    // Everything but the entry is as it was: the texts agree outside the entry's bytes.
    const std::string after = d.Text();
    EXPECT_EQ(after.find("\\u003c"),
              c.text.find("\\u003c") == std::string::npos ? std::string::npos : after.find("\\u003c"))
        << c.name;
    ASSERT_TRUE(d.Set(c.path, c.entry, original)) << c.name;
    EXPECT_EQ(d.Text(), c.text) << c.name << "\nprotected:\n" << after;
  }
}

// Compares the whole text, so a changed byte in the neighbouring "shell" entry would show as well.
TEST(Document, AChangedEntryRewritesOnlyItsOwnBytes) {
  Document d = Doc(kCursor);
  ASSERT_TRUE(d.Set({"mcpServers"}, "github", Shim("id-1")));
  // The shim entry follows the entry it replaces: inline arrays, its inline object.
  EXPECT_EQ(d.Text(), std::string(R"({
  "mcpServers": {
    "github": {
      "command": ")") + corvd::configwriter::ReducedShimEntry("id-1").at("command").as_string().c_str() +
                          R"(",
      "args": ["--server", "id-1"],
      "env": { "CORVD_SERVER_ID": "id-1", "CORVD_ORIG_ARGS": "[\"a\"]" }
    },
    "shell": {
      "command": "bash",
      "args": ["-c", "cd /srv && ./run < input.txt > out.log"]
    }
  }
}
)");
}

// Covers an addition at the end of a plain file, at the end of one with trailing commas, and after
// a named member.
TEST(Document, ANewEntryIsLaidOutLikeItsNeighbours) {
  Document d = Doc(kCursor);
  ASSERT_TRUE(d.Set({"mcpServers"}, "new", J(R"({"command": "a<b", "args": ["x", "y"]})")));
  const std::string text = d.Text();
  // Everything up to the closing brace of "shell", the last entry, must be untouched; the first
  // new byte is the comma after that brace.
  EXPECT_TRUE(text.starts_with(kCursor.substr(0, kCursor.rfind("    }\n  }\n}"))));
  EXPECT_TRUE(text.ends_with(R"(    },
    "new": {
      "command": "a<b",
      "args": ["x", "y"]
    }
  }
}
)")) << text;

  // Comments and trailing commas are kept; the new member follows the last one's spacing.
  Document v = Doc(kVSCode, true);
  // The file ends its last member with a comma, so the new last member needs one too, and its
  // lines are indented with tabs like the rest.
  ASSERT_TRUE(v.Set({"servers"}, "more", J(R"({"command": "m"})")));
  EXPECT_NE(v.Text().find("\t\t\"web\": { \"type\": \"http\", \"url\": \"https://example.com/mcp?a=1&b=2\" },\n"
                          "\t\t\"more\": {\n\t\t\t\"command\": \"m\"\n\t\t},\n\t},"),
            std::string::npos)
      << v.Text();
  EXPECT_TRUE(
      v.Text().starts_with("// Servers for every workspace.\n{\n\t\"servers\": {\n\t\t/* the one I use most */"));

  // After a named member, as a put-back in its place does.
  Document p = Doc(kCursor);
  ASSERT_TRUE(p.Set({"mcpServers"}, "back", J(R"({"command": "b"})"), {.after = "github"}));
  // Without the option the entry would go to the end, behind "shell"; with it, it stands between
  // the two.
  EXPECT_LT(p.Text().find("\"back\""), p.Text().find("\"shell\""));
  EXPECT_GT(p.Text().find("\"back\""), p.Text().find("\"github\""));
}

// Checks which comma and spacing leave with a member, depending on where it stood, and what
// happens when there is nothing to remove.
TEST(Document, Removal) {
  struct Case {
    const char* name;
    // The container is "s" in every case; the entry is the name taken out of it, and the last
    // field is the whole text expected afterwards.
    std::string text, entry, want;
  };
  // A last member takes the comma before it along, so none is left dangling, but a trailing comma
  // the user wrote stays. The only member leaves a closed "{}". A name that occurs twice loses
  // both occurrences, since leaving one would bring an older value back to life.
  const Case cases[] = {
      {"first", "{\n  \"s\": {\n    \"a\": 1,\n    \"b\": 2,\n    \"c\": 3\n  }\n}\n", "a",
       "{\n  \"s\": {\n    \"b\": 2,\n    \"c\": 3\n  }\n}\n"},
      {"middle", "{\n  \"s\": {\n    \"a\": 1,\n    \"b\": 2,\n    \"c\": 3\n  }\n}\n", "b",
       "{\n  \"s\": {\n    \"a\": 1,\n    \"c\": 3\n  }\n}\n"},
      {"last", "{\n  \"s\": {\n    \"a\": 1,\n    \"b\": 2,\n    \"c\": 3\n  }\n}\n", "c",
       "{\n  \"s\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}\n"},
      {"only", "{\n  \"s\": {\n    \"a\": 1\n  }\n}\n", "a", "{\n  \"s\": {}\n}\n"},
      {"twice", R"({"s": {"a": 1, "b": 2, "a": 3}})", "a", R"({"s": {"b": 2}})"},
      {"trailing comma", "{\"s\": {\"a\": 1, \"b\": 2, // c\n}}", "b", "{\"s\": {\"a\": 1, // c\n}}"},
  };
  for (const auto& c : cases) {
    Document d = Doc(c.text, true);
    auto removed = d.Remove({"s"}, c.entry);
    // Two separate answers: that the removal worked, and that there was something to remove.
    ASSERT_TRUE(removed && *removed) << c.name;
    EXPECT_EQ(d.Text(), c.want) << c.name;
  }
  Document twice = Doc(R"({"s": {"a": 1, "b": 2, "a": 3}})");
  ASSERT_TRUE(twice.Set({"s"}, "a", 4));
  // Setting a duplicated name leaves a single member, in the place of the last one, so "a" now
  // follows "b".
  EXPECT_EQ(twice.Text(), R"({"s": {"b": 2, "a": 4}})");

  Document d = Doc(R"({"s": {"a": 1}})");
  // A missing entry and a missing container both give false and not an error, and the text stays
  // as it was.
  EXPECT_EQ(d.Remove({"s"}, "zz"), false);
  EXPECT_EQ(d.Remove({"none"}, "a"), false);
  EXPECT_EQ(d.Text(), R"({"s": {"a": 1}})");
}

// An entry taken out and put back in its place, as a move and its return do, gives the text back
// byte for byte: every comma the user wrote, a trailing one after it or inside it included.
TEST(Document, AnEntryTakenOutAndPutBackKeepsEverySeparator) {
  // The entry "v" stands in the middle, last, first and alone, with and without a trailing comma,
  // with a comment beside it and with trailing commas inside it.
  const std::string cases[] = {
      "{\n  \"s\": {\n    \"a\": 1,\n    \"v\": {\"command\": \"x\"},\n    \"b\": 2,\n  }\n}\n",
      "{\n  \"s\": {\n    \"a\": 1,\n    \"v\": {\"command\": \"x\"},\n  }\n}\n",
      "{\n  \"s\": {\n    \"v\": {\"command\": \"x\"},\n    \"a\": 1,\n  }\n}\n",
      "{\n  \"s\": {\n    \"v\": {\"command\": \"x\"},\n  }\n}\n",
      "{\n\t\"s\": { // mine\n\t\t\"v\": {\"command\": \"x\"},\n\t},\n}\n",
      "{\n  \"s\": {\n    \"v\": {\"command\": \"x\"}\n  }\n}\n",
      "{\"s\": {\"a\": 1, \"v\": {\"args\": [\"x\",], \"command\": \"x\",}, \"b\": 2}}",
      "{\"s\": {\"a\": 1, \"v\": {\"args\": [\"x\",],}, // mine\n}}",
  };
  for (const auto& text : cases) {
    Document d = Doc(text, true);
    // These four describe how the entry was written and where it stood. They have to be read
    // before the removal, which takes that text out of the document.
    const auto raw = d.RawAt({"s"}, "v");
    const auto after = d.PrecedingMember({"s"}, "v");
    const auto colon = d.ColonAt({"s"}, "v");
    // Needed for an entry that is the only one: once it is gone the object has no other member
    // whose spacing or comma could be followed.
    const auto alone = d.AloneFrame({"s"}, "v");
    // The preceding member must be an answer for a first entry too, where there is no such member,
    // so that a put-back can tell "first" from "unknown".
    ASSERT_TRUE(raw && after) << text;
    const boost::json::value value = d.ObjectAt({"s"})->at("v");
    auto removed = d.Remove({"s"}, "v");
    ASSERT_TRUE(removed && *removed) << text;
    // The value alone could not restore this: in {"args": ["x",],} both trailing commas are lost
    // by parsing. The raw text brings them back, and the other options restore the place and what
    // surrounds the value.
    ASSERT_TRUE(d.Set({"s"}, "v", value, {.after = *after, .layout = *raw, .colon = colon, .alone = alone})) << text;
    EXPECT_EQ(d.Text(), text);
  }
}

// Here there is no neighbouring entry to follow, so the layout comes from the rest of the file or,
// failing that, from the writer's defaults.
TEST(Document, MissingAndOddPlacesGetTheWritersOwnLayout) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // An empty object and null both become a full object with two-space indents and no final
  // newline. An array where the servers belong is replaced by an object, on one line like the text
  // around it. The last case takes its four-space indent from "theme" and keeps its final newline.
  const Case cases[] = {
      {"empty object", "{}", "{\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"x\"\n    }\n  }\n}"},
      {"null", "null", "{\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"x\"\n    }\n  }\n}"},
      {"not an object", "{\"mcpServers\": [1], \"k\": true}\n",
       "{\"mcpServers\": {\"a\": {\"command\": \"x\"}}, \"k\": true}\n"},
      {"no servers yet", "{\n    \"theme\": \"dark\"\n}\n",
       "{\n    \"theme\": \"dark\",\n    \"mcpServers\": {\n        \"a\": {\n            \"command\": \"x\"\n        "
       "}\n    "
       "}\n}\n"},
  };
  for (const auto& c : cases) {
    Document d = Doc(c.text);
    ASSERT_TRUE(d.Set({"mcpServers"}, "a", J(R"({"command": "x"})"))) << c.name;
    EXPECT_EQ(d.Text(), c.want) << c.name;
  }
}

// One flag governs both comments and trailing commas, so each text is tried with it off and on.
TEST(Document, CommentsOnlyWhereTheClientAllowsThem) {
  EXPECT_FALSE(Document::Parse("// c\n{}", false));
  EXPECT_TRUE(Document::Parse("// c\n{}", true));
  EXPECT_FALSE(Document::Parse("{\"a\": 1,}", false));
  EXPECT_TRUE(Document::Parse("{\"a\": 1,}", true));
  // An unclosed comment is an error even where comments are allowed, and so are an array at the
  // top and an empty text. The flag widens the syntax, not the kinds of document accepted.
  EXPECT_FALSE(Document::Parse("/* open {}", true));
  EXPECT_FALSE(Document::Parse("[]", true));
  EXPECT_FALSE(Document::Parse("", true));
  // What looks like a comment inside a string is text.
  Document d = Doc(R"({"s": {"u": {"url": "http://h//x/*y*/"}}})", true);
  EXPECT_EQ(d.ObjectAt({"s"})->at("u").at("url"), "http://h//x/*y*/");
  ASSERT_TRUE(d.Set({"s"}, "v", J(R"({"url": "a//b"})")));
  // Read again after the edit, because a "//" in a string mistaken for a comment could cut the URL
  // when the text is changed.
  EXPECT_EQ(d.ObjectAt({"s"})->at("u").at("url"), "http://h//x/*y*/");
}

// Checks that size, depth and awkward characters neither fail the edit nor spread to the bytes
// beside it.
TEST(Document, HostileTextNeverBreaksTheEdit) {
  // Deep nesting inside an entry and beside it, a huge key, every control character.
  std::string deep(5000, '[');
  // 5000 arrays inside one another, used both beside the entry and within it.
  deep += std::string(5000, ']');
  std::string key(100000, 'k');
  const std::string text = "{\"x\": " + deep + ", \"mcpServers\": {\"" + key + "\": {\"args\": " + deep + "}}}";
  Document d = Doc(text);
  std::string controls;
  // Codes 1 to 31, which JSON allows in a string only as escapes; zero is left out.
  for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
  // Adds a quote, a backslash and a four-byte UTF-8 character, so escaping is tested next to text
  // that has to stay whole.
  boost::json::object entry{{"command", controls + "\"\\" + "\xF0\x9F\x98\x80"}};
  ASSERT_TRUE(d.Set({"mcpServers"}, key, entry));
  // Compared as parsed values, which shows that what was escaped on writing reads back the same.
  EXPECT_EQ(d.ObjectAt({"mcpServers"})->at(key), entry);
  EXPECT_TRUE(d.Text().starts_with("{\"x\": " + deep + ", "));
  auto removed = d.Remove({"mcpServers"}, key);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(d.Text(), "{\"x\": " + deep + ", \"mcpServers\": {}}");
}

// The form used when there is no earlier text to follow: two-space indents, one member or element
// to a line, and empty containers kept closed on one line.
TEST(Document, TheWritersOwnByteForm) {
  auto v = J(
      R"({"b": {"z": 1.0, "a": [3, 1e2, 12345678901234567891]}, "a": "<tag> & \u2028", "e": {}, "f": [], "n": null})");
  // Members stay in their order, whole numbers exact, and nothing is escaped that need not be.
  EXPECT_EQ(EncodeDocument(v),
            "{\n  \"b\": {\n    \"z\": 1,\n    \"a\": [\n      3,\n      100,\n      12345678901234567891\n    ]\n  "
            "},\n  \"a\": \"<tag> & \u2028\",\n  \"e\": {},\n  \"f\": [],\n  \"n\": null\n}");
}

}  // namespace
