// The client configuration writer against the clients' fixture files.
#include "configwriter/writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "configwriter/atomic_write.hpp"
#include "configwriter/document.hpp"
#include "configwriter/owned.hpp"
#include "configwriter/shim_entry.hpp"
#include "discovery/descriptor_registry.hpp"
#include "fixtures/clients/client_home.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;
using namespace corvd::configwriter;
using corvd::testing::ClientHome;
using corvd::testing::Slurp;

namespace {

// Runs the configuration writer on files in a test home folder and checks the bytes, modes,
// backups and errors it leaves behind. A typical test puts a file down through home_, calls
// InjectServer, RemoveServer or RestoreDirect, and reads the outcome back with Slurp, Parsed or
// Mode. The order of calls matters: a change copies the previous bytes to ".bak", and
// RestoreDirect uses that copy up, so a second restore needs another change first. Tests without
// the fixture check how owned entries and shim commands are recognised, and LinkTest adds symbolic
// links to the same setup.
unsigned Mode(const std::string& p) {
  // Zeroed first, so a path that stat cannot read gives 0 instead of stray bits.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type and the set-id and sticky bits: a regular file's 0100644 becomes
  // 0644.
  return st.st_mode & 0777;
}

// Makes a small entry that looks like a shim's. The arguments are fixed, so tests vary the command
// to tell one write from another.
boost::json::object Entry(const std::string& command) {
  return boost::json::object{{"command", command}, {"args", boost::json::array{"--server", "id-1"}}};
}

// Reads the file again from disk, so what is checked is what was written. EXPECT is used because a
// fatal assertion returns without a value, which a function with a result cannot do; a file that
// does not parse is reported and comes back as null.
boost::json::value Parsed(const std::string& path) {
  auto v = corvd::base::json::Parse(Slurp(path));
  EXPECT_TRUE(v) << path;
  return v ? *v : boost::json::value();
}

class WriterTest : public ::testing::Test {
 protected:
  // The shared registry outlives a test while home_ does not, so it is cleared before and after;
  // what was built for one home folder must not reach the next test.
  void SetUp() override { corvd::discovery::ClearSharedRegistry(); }
  void TearDown() override { corvd::discovery::ClearSharedRegistry(); }
  ClientHome home_;
};

TEST_F(WriterTest, MissingFileIsCreatedWithItsFolderAndNoBackup) {
  std::string path = home_.ClientFile("cursor");
  ASSERT_TRUE(InjectServer(path, "fs", "cursor", Entry("/opt/corvd-shim")));
  // Pins the exact form of a created file: two spaces per level, one array element per line, and
  // no newline at the end.
  EXPECT_EQ(Slurp(path),
            "{\n  \"mcpServers\": {\n    \"fs\": {\n      \"command\": \"/opt/corvd-shim\",\n      \"args\": [\n"
            "        \"--server\",\n        \"id-1\"\n      ]\n    }\n  }\n}");
  EXPECT_FALSE(fs::exists(path + ".bak"));
  // The folder made along the way is private to the user, unlike the file in it, whose mode
  // follows the umask.
  EXPECT_EQ(Mode(home_.Path() + "/.cursor"), 0700u);
  // What the client's own program gives a file it creates: 0666 less the umask.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // The umask can be read only by setting it, hence the pair of calls above. A mask of 022 gives
  // 0644 here, and 077 gives 0600.
  EXPECT_EQ(Mode(path), 0666u & ~static_cast<unsigned>(mask));
}

TEST_F(WriterTest, ARewrittenFileKeepsItsMode) {
  // Under a umask of 022 a new file would get 0644, so 0600 and 0640 show that the mode is carried
  // over and not made afresh.
  for (unsigned mode : {0644u, 0600u, 0640u}) {
    std::string path = home_.Write(".cursor/mcp.json", R"({"mcpServers": {"a": {"command": "a"}}})");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(InjectServer(path, "b", "cursor", Entry("x")));
    EXPECT_EQ(Mode(path), mode);
    ASSERT_TRUE(RemoveServer(path, "b", "cursor"));
    EXPECT_EQ(Mode(path), mode);
    // Puts back the bytes from before the removal. The copy they come from is 0600, and that mode
    // must not pass to the file.
    ASSERT_TRUE(RestoreDirect(path));
    EXPECT_EQ(Mode(path), mode);
    // The copy of the previous bytes stays private whatever the file's mode.
    ASSERT_TRUE(InjectServer(path, "c", "cursor", Entry("x")));
    // The restore above used up the earlier copy, so it took one more change to have a copy to
    // look at.
    EXPECT_EQ(Mode(path + ".bak"), 0600u);
  }
}

// The limit lies between the two contents: "{}" is 2 bytes and leaves no copy, "{}\n" is 3 and
// does.
TEST_F(WriterTest, BackupOnlyForFilesLongerThanTwoBytes) {
  std::string path = home_.Write(".cursor/mcp.json", "{}");
  ASSERT_TRUE(InjectServer(path, "a", "cursor", Entry("x")));
  EXPECT_FALSE(fs::exists(path + ".bak"));
  // Put down again, because the first change left a longer file that would be copied whatever the
  // limit.
  home_.Write(".cursor/mcp.json", "{}\n");
  ASSERT_TRUE(InjectServer(path, "a", "cursor", Entry("x")));
  EXPECT_EQ(Slurp(path + ".bak"), "{}\n");
  EXPECT_EQ(Mode(path + ".bak"), 0600u);
}

TEST_F(WriterTest, RewiringAClientFileKeepsEveryOtherMember) {
  std::string path = home_.Place("claude-desktop", "claude-desktop/claude_desktop_config.json");
  // Kept from before the write: the backup, prefix, tail and restore checks all compare with these
  // bytes.
  std::string original = Slurp(path);
  ShimEntryInput in{.serverID = "srv-1",
                    .serverName = "filesystem",
                    .origCommand = "npx",
                    .origArgs = {"-y", "@modelcontextprotocol/server-filesystem"},
                    .clientID = "claude-desktop",
                    .port = 9123};
  auto entry = ShimEntry(in);
  ASSERT_TRUE(InjectServer(path, "filesystem", "claude-desktop", entry));

  EXPECT_EQ(Slurp(path + ".bak"), original);
  auto doc = Parsed(path).as_object();
  EXPECT_EQ(doc.at("globalShortcut"), "Ctrl+Space");
  const auto& servers = doc.at("mcpServers").as_object();
  // The fixture holds neighbours of the wrong shape, a string in place of an entry and text in
  // place of an argument list. They must come through as they are, neither dropped nor put right.
  EXPECT_EQ(servers.at("stringy"), "not an entry");
  EXPECT_EQ(servers.at("argsAsText").as_object().at("args"), "server.js");
  const auto& shim = servers.at("filesystem").as_object();
  // The expected command is asked of the platform layer, so the check holds for whatever command
  // it gives on this machine.
  auto [command, args] = corvd::platform::ShimConfig("srv-1");
  EXPECT_EQ(shim.at("command"), command.c_str());
  const auto& env = shim.at("env").as_object();
  // The port comes from the input's 9123, joined to the platform's gateway address.
  EXPECT_EQ(env.at("CORVD_GATEWAY_URL"), ("http://" + corvd::platform::GatewayIP() + ":9123").c_str());
  EXPECT_EQ(env.at("CORVD_SERVER_ID"), "srv-1");
  EXPECT_EQ(env.at("CORVD_SERVER_NAME"), "filesystem");
  EXPECT_EQ(env.at("CORVD_ORIG_COMMAND"), "npx");
  // The original arguments travel as JSON text inside one environment string, which keeps their
  // boundaries: two arguments give an array of two.
  EXPECT_EQ(env.at("CORVD_ORIG_ARGS"), "[\"-y\",\"@modelcontextprotocol/server-filesystem\"]");
  // No original environment was given, and that is written as an empty JSON object, not as an
  // empty string.
  EXPECT_EQ(env.at("CORVD_ORIG_ENV"), "{}");
  EXPECT_EQ(env.at("CORVD_CLIENT"), "claude-desktop");
  // Only the entry's bytes changed: what comes before and after it is as it was.
  std::string text = Slurp(path);
  // begin is where the entry's name starts and tail is the comma after the entry, so the two
  // substrings are everything outside it.
  const std::size_t begin = original.find("\"filesystem\"");
  const std::size_t tail = original.find(",\n    \"stringy\"");
  // Checked before use, because substr throws when its start is npos.
  ASSERT_NE(tail, std::string::npos);
  EXPECT_TRUE(text.starts_with(original.substr(0, begin))) << text;
  EXPECT_TRUE(text.ends_with(original.substr(tail))) << text;

  // Restoring brings back the original entry, byte for byte.
  ASSERT_TRUE(RestoreDirect(path));
  EXPECT_EQ(Slurp(path), original);
  // A restore takes the copy away with it, so it cannot be applied twice.
  EXPECT_FALSE(fs::exists(path + ".bak"));
}

TEST_F(WriterTest, DisplayOnlyClientsAreNeverWritten) {
  for (const char* key : {"continue-2", "goose", "zed"}) {
    // "continue-2" is a key of the path table; the client it belongs to is "continue". The other
    // two keys serve as client ids too.
    std::string id = std::string(key) == "continue-2" ? "continue" : key;
    std::string path = home_.Write(corvd::testing::ClientHomePaths().at(key), "{\"keep\": true}");
    // An old backup is laid out so that a write would show: a normal change would replace it with
    // the file's previous bytes.
    home_.Write(corvd::testing::ClientHomePaths().at(key) + ".bak", "old backup");
    // The call reports success although nothing is written, so the unchanged bytes below are the
    // real check.
    EXPECT_TRUE(InjectServer(path, "x", id, Entry("corvd-shim"))) << id;
    EXPECT_EQ(Slurp(path), "{\"keep\": true}") << id;
    EXPECT_EQ(Slurp(path + ".bak"), "old backup") << id;
    // The path for several targets must pass these clients over in the same way and still report
    // success.
    auto results = InjectServerMulti({{id, path}}, "x", Entry("corvd-shim"));
    EXPECT_TRUE(results[0].Success);
    EXPECT_EQ(Slurp(path), "{\"keep\": true}") << id;
  }
}

TEST_F(WriterTest, ServersMemberByClient) {
  // "mcp" holds text where an object is needed. The writer replaces it with an object that has
  // "servers" inside, and leaves the sibling "gateway" alone.
  std::string oc = home_.Write(".openclaw/openclaw.json", "{\"mcp\": \"text\", \"gateway\": {\"port\": 18789}}");
  ASSERT_TRUE(InjectServer(oc, "mem", "openclaw", Entry("s")));
  auto doc = Parsed(oc).as_object();
  EXPECT_TRUE(doc.at("mcp").as_object().at("servers").as_object().contains("mem"));
  EXPECT_EQ(doc.at("gateway").as_object().at("port"), 18789);

  // This client keeps "servers" at the top level, and its "inputs" list beside it must survive.
  std::string vs = home_.Place("vscode", "vscode/mcp.json");
  ASSERT_TRUE(InjectServer(vs, "pw", "vscode", Entry("s")));
  EXPECT_TRUE(Parsed(vs).as_object().at("servers").as_object().contains("pw"));
  EXPECT_EQ(Parsed(vs).as_object().at("inputs").as_array().size(), 1u);

  // An unknown client id falls back to "mcpServers", and the array found there gives way to an
  // object.
  std::string other = home_.Write("custom/config.json", "{\"mcpServers\": [1]}");
  ASSERT_TRUE(InjectServer(other, "c", "no-such-client", Entry("s")));
  EXPECT_TRUE(Parsed(other).as_object().at("mcpServers").as_object().contains("c"));

  ASSERT_TRUE(RemoveServer(oc, "mem", "openclaw"));
  // Removing the last server leaves an empty "servers" object behind; the member itself stays.
  EXPECT_TRUE(Parsed(oc).as_object().at("mcp").as_object().at("servers").as_object().empty());
}

TEST_F(WriterTest, InjectTwiceRestoreOnce) {
  std::string path = home_.Place("windsurf", "windsurf/mcp_config.json");
  ASSERT_TRUE(InjectServer(path, "a", "windsurf", Entry("first")));
  std::string afterFirst = Slurp(path);
  ASSERT_TRUE(InjectServer(path, "a", "windsurf", Entry("second")));
  // There is one copy, not a history. The second change overwrote the copy of the fixture with
  // afterFirst, so that is what comes back.
  ASSERT_TRUE(RestoreDirect(path));
  EXPECT_EQ(Slurp(path), afterFirst);
  // The first restore consumed the copy, so this one must fail and tell the user which file to
  // mend by hand.
  auto again = RestoreDirect(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "configwriter: no backup found at " + path +
                                         ".bak — cannot restore automatically; manually remove the gateway entry "
                                         "from " +
                                         path);
}

TEST_F(WriterTest, RemoveServer) {
  std::string path = home_.Place("cursor", "cursor/mcp.json");
  std::string before = Slurp(path);
  // Removing a name that is not there succeeds without a rewrite; the missing ".bak" below shows
  // that no change was begun.
  ASSERT_TRUE(RemoveServer(path, "absent", "cursor"));
  EXPECT_EQ(Slurp(path), before);
  EXPECT_FALSE(fs::exists(path + ".bak"));
  // A missing file and an empty path also count as already removed. InjectServer, by contrast,
  // refuses an empty path.
  ASSERT_TRUE(RemoveServer(home_.Path() + "/nowhere/mcp.json", "x", "cursor"));
  ASSERT_TRUE(RemoveServer("", "x", "cursor"));

  ASSERT_TRUE(RemoveServer(path, "postgres", "cursor"));
  EXPECT_EQ(Slurp(path + ".bak"), before);
  auto servers = Parsed(path).as_object().at("mcpServers").as_object();
  EXPECT_FALSE(servers.contains("postgres"));
  EXPECT_TRUE(servers.contains("context7"));

  // The comment and the trailing comma are not valid JSON, and this client's files are read
  // strictly. The removal reports that instead of rewriting the file without them.
  home_.Write(".cursor/mcp.json", "{\"mcpServers\": {\"x\": {}}, // c\n}");
  auto bad = RemoveServer(path, "x", "cursor");
  ASSERT_FALSE(bad);
  // rfind(prefix, 0) == 0 tests how the message starts; the parser's own words after the prefix
  // are left open.
  EXPECT_EQ(bad.error().Message().rfind("configwriter: unmarshal config: json: ", 0), 0u);
}

TEST_F(WriterTest, FilesThatAreNotObjects) {
  std::string path = home_.Write(".cursor/mcp.json", "// not json\n{}");
  auto st = InjectServer(path, "x", "cursor", Entry("s"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("configwriter: unmarshal config: ", 0), 0u);
  EXPECT_EQ(Slurp(path), "// not json\n{}");
  EXPECT_FALSE(fs::exists(path + ".bak"));  // a change that cannot be made writes nothing

  // An array and an empty file are both refused. An empty file is not treated like a missing one,
  // which would be created.
  home_.Write(".cursor/mcp.json", "[]");
  EXPECT_FALSE(InjectServer(path, "x", "cursor", Entry("s")));
  home_.Write(".cursor/mcp.json", "");
  EXPECT_FALSE(InjectServer(path, "x", "cursor", Entry("s")));
  // The literal null reads as an empty object.
  home_.Write(".cursor/mcp.json", "null");
  ASSERT_TRUE(InjectServer(path, "x", "cursor", Entry("s")));
  EXPECT_TRUE(Parsed(path).as_object().at("mcpServers").as_object().contains("x"));
  // With no path there is nowhere to write the entry, so this is an error, and the message names
  // the server.
  EXPECT_FALSE(InjectServer("", "x", "cursor", Entry("s")));
  EXPECT_EQ(InjectServer("", "x", "cursor", Entry("s")).error().Message(),
            "configwriter: inject server \"x\": empty config path — no client config detected");
}

TEST_F(WriterTest, InjectServerMultiPerTarget) {
  std::string cursor = home_.ClientFile("cursor");
  std::string windsurf = home_.Place("windsurf", "windsurf/mcp_config.json");
  boost::json::object entry = Entry("/opt/corvd-shim");
  entry["env"] = boost::json::object{{"CORVD_SERVER_ID", "id-1"}};
  // Compared after the call: each target gets its own CORVD_CLIENT, and that must go into a copy,
  // not into the caller's entry.
  const boost::json::object original = entry;
  // "blocked" is a regular file, so no folder of that name can be made and the third target fails.
  // Unlike a read-only folder, this also holds for root.
  std::string blocked = home_.Write("blocked", "a file where a folder should be") + "/mcp.json";

  // The failing target comes last, and its failure must not undo the two written before it.
  auto results = InjectServerMulti({{"cursor", cursor}, {"windsurf", windsurf}, {"cursor", blocked}}, "fs", entry);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].Success);
  EXPECT_TRUE(results[1].Success);
  EXPECT_FALSE(results[2].Success);
  EXPECT_EQ(entry, original);
  // Returns the environment of "fs" as it stands in one target's file.
  auto envOf = [&](const std::string& p) {
    return Parsed(p).as_object().at("mcpServers").as_object().at("fs").as_object().at("env").as_object();
  };
  EXPECT_EQ(envOf(cursor).at("CORVD_CLIENT"), "cursor");
  EXPECT_EQ(envOf(windsurf).at("CORVD_CLIENT"), "windsurf");
  // The fallback is text for the user to paste: the entry under its name, indented by two spaces.
  // It is built from the entry as given, so it carries CORVD_SERVER_ID but no CORVD_CLIENT.
  EXPECT_EQ(results[2].Fallback, corvd::base::json::MarshalIndent(boost::json::object{{"fs", original}}, "", "  "));
  EXPECT_NE(results[2].Fallback.find("\"CORVD_SERVER_ID\""), std::string::npos);
  EXPECT_EQ(results[2].Fallback.find("CORVD_CLIENT"), std::string::npos);
  auto json = ToJson(results[2]);
  EXPECT_EQ(json.at("success"), false);
  EXPECT_TRUE(json.contains("error"));
  // A successful result leaves "error" and "fallback" out altogether, where it could have given
  // them as empty strings.
  EXPECT_FALSE(ToJson(results[0]).contains("error"));
  EXPECT_FALSE(ToJson(results[0]).contains("fallback"));

  // Two targets with one path and one name: the second target's entry stands.
  auto same = InjectServerMulti({{"cursor", cursor}, {"windsurf", cursor}}, "twice", entry);
  EXPECT_TRUE(same[0].Success && same[1].Success);
  EXPECT_EQ(Parsed(cursor)
                .as_object()
                .at("mcpServers")
                .as_object()
                .at("twice")
                .as_object()
                .at("env")
                .as_object()
                .at("CORVD_CLIENT"),
            "windsurf");
}

// Mended: two rewrites of one file at once used to lose one of them (the later rename stood).
TEST_F(WriterTest, ConcurrentRewritesOfOneFileAllSurvive) {
  // All writers go for one file, and each adds a name of its own, so a lost update shows up as a
  // missing "server-N".
  std::string path = home_.Place("claude-desktop", "claude-desktop/claude_desktop_config.json");
  constexpr int kWriters = 16;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value, because the loop changes it while the threads are already running.
    threads.emplace_back(
        [&, i] { EXPECT_TRUE(InjectServer(path, "server-" + std::to_string(i), "claude-desktop", Entry("s"))); });
  }
  // Destroying a jthread joins it, so clearing the vector waits for all 16 writers. Reading the
  // file any earlier would race with them.
  threads.clear();
  auto servers = Parsed(path).as_object().at("mcpServers").as_object();
  for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(servers.contains("server-" + std::to_string(i))) << i;
  // The fixture's own entry must have outlasted all the rewrites too.
  EXPECT_TRUE(servers.contains("filesystem"));
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".corvd-rewrite-"), std::string::npos);
}

TEST_F(WriterTest, NoFileCanBeCreatedInTheFolder) {
  // Permission bits do not hold root back, so the failures expected below would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  std::string existing = home_.Write("ro/mcp.json", "{\"mcpServers\": {}}");
  std::string missing = home_.Path() + "/ro/other.json";
  ::chmod((home_.Path() + "/ro").c_str(), 0500);
  // Mode 0500 lets the folder be read and entered but takes no new files. The two calls fail at
  // different steps: the existing file is 18 bytes and needs a backup first, while the missing one
  // has nothing to copy and stops at the temporary file.
  auto a = InjectServer(existing, "x", "cursor", Entry("s"));
  auto b = InjectServer(missing, "x", "cursor", Entry("s"));
  ::chmod((home_.Path() + "/ro").c_str(), 0700);
  // The folder is writable again before the first assertion, because a failed one ends the test
  // and would leave a folder that cannot be emptied.
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message().rfind("configwriter: write backup: ", 0), 0u) << a.error().Message();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message().rfind("configwriter: create temp file: ", 0), 0u) << b.error().Message();
  EXPECT_EQ(Slurp(existing), "{\"mcpServers\": {}}");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(WriterTest, BackupFailureLeavesTheFileUnchanged) {
  // A file name of 252 bytes: the file can exist, its ".bak" name is too long.
  std::string path = home_.Write(std::string(250, 'c').append(".j"), "{\"mcpServers\": {}}");
  // 252 bytes plus ".bak" is 256, one more than the 255 that Linux file systems commonly allow for
  // a name. The copy comes before the rewrite, so its failure stops the change.
  auto st = InjectServer(path, "x", "cursor", Entry("s"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("configwriter: write backup: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(Slurp(path), "{\"mcpServers\": {}}");
}

TEST(Owned, Entries) {
  struct Case {
    const char* json;
    bool owned;
  };
  // The command alone does not decide for "corvd": with "tools-serve" or "shim" as first argument
  // the entry is ours, with "mcp" or no argument it is not. Names are matched by case, so
  // "CORVD-SHIM" is someone else's. In the Windows path the doubled backslashes are JSON escapes
  // for single ones.
  const Case cases[] = {
      // An address is never ours by its look: a user's local server answers there as well.
      {R"({"url": "http://127.0.0.1:8765/mcp/abc"})", false},
      {R"({"url": "http://127.0.0.1:8001/mcp/"})", false},
      {R"({"url": "http://localhost:8765/mcp/abc"})", false},
      {R"({"url": "http://127.0.0.1:8765/sse/abc"})", false},
      {R"({"command": "/usr/local/bin/corvd-shim"})", true},
      {R"({"command": "C:\\bin\\corvd-shim.exe"})", false},
      {R"({"command": "/usr/bin/corvd", "args": ["tools-serve"]})", true},
      {R"({"command": "/usr/bin/corvd", "args": ["mcp"]})", false},
      {R"({"command": "/usr/bin/corvd", "args": []})", false},
      {R"({"command": "/usr/bin/CORVD-SHIM"})", false},
      // Every form of shim command the daemon writes or wrote is its own.
      {R"({"command": "npx", "args": ["corvd-shim", "--server", "x"]})", true},
      {R"({"command": "/opt/build/bin/corvd", "args": ["shim", "--server", "x"]})", true},
      {R"({"command": "npx", "args": ["corvd-other", "--server", "x"]})", false},
  };
  for (const auto& c : cases) {
    auto v = corvd::base::json::Parse(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(IsOwnedEntry(v->as_object()), c.owned) << c.json;
  }
}

// The server id a loopback gateway-style address names; the caller asks the store whether it is one.
TEST(Owned, GatewayURLServerID) {
  // An id is given for plain http, a loopback host and a path of "/mcp/" plus one segment; the
  // port is not looked at, as 9 and 8765 both pass. One trailing slash is dropped, so "/mcp/abc/"
  // gives "abc", while an empty or second segment gives nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:8765/mcp/abc", "abc"},
      {"http://127.0.0.1:8765/mcp/abc/", "abc"},
      {"http://localhost:9/mcp/abc", "abc"},
      {"http://127.0.0.1:8001/mcp/", std::nullopt},
      {"http://127.0.0.1:8765/mcp/a/b", std::nullopt},
      {"http://10.0.0.1:8765/mcp/abc", std::nullopt},
      {"https://127.0.0.1:8765/mcp/abc", std::nullopt},
      {"http://127.0.0.1:8765/sse/abc", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(GatewayURLServerID(url), want) << url;
}

// The server a shim command launches, for each form of shim command.
TEST(Owned, ShimEntryServerID) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    // Three outcomes: an id, an empty string for a shim command that names no server, and nullopt
    // for a command that launches no shim. Callers must keep the last two apart.
    std::optional<std::string> want;
  };
  // The id may follow "--server" or "-server", or be joined as "--server=s2". "corvd" needs "shim"
  // as its first argument, and "shim auth set-token" is still no launch. npx may have "-y" before
  // the package name, whereas node with the same arguments is not a shim.
  const Case cases[] = {
      {"/home/u/build/bin/corvd-shim", {"--server", "s1"}, "s1"},
      {"/usr/local/bin/corvd-shim", {"--server=s2"}, "s2"},
      {"/home/u/build/bin/corvd", {"shim", "--server", "s3"}, "s3"},
      {"corvd", {"shim", "-server", "s4"}, "s4"},
      {"npx", {"corvd-shim", "--server", "s5"}, "s5"},
      {"npx", {"-y", "corvd-shim", "--server", "s6"}, "s6"},
      {"/usr/local/bin/corvd-shim", {}, ""},
      {"/usr/bin/corvd", {"shim", "auth", "set-token"}, std::nullopt},
      {"/usr/bin/corvd", {"tools-serve"}, std::nullopt},
      {"/usr/bin/corvd", {"serve", "--server", "x"}, std::nullopt},
      {"npx", {"-y", "@modelcontextprotocol/server-everything"}, std::nullopt},
      {"node", {"corvd-shim", "--server", "x"}, std::nullopt},
      {"/usr/bin/corvd-shim-old", {"--server", "x"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ShimEntryServerID(c.command, c.args), c.want) << c.command;
  // Whatever ShimConfig writes is recognised as the shim of its server.
  auto [command, args] = corvd::platform::ShimConfig("srv-9");
  // A round trip: a command that is written but not recognised here would later be taken for a
  // user's own server.
  EXPECT_EQ(ShimEntryServerID(command, args), "srv-9");
  // The npx form is recognised above, but it must not be what gets written.
  EXPECT_NE(command, "npx");
}

// Protecting changes the one entry: every other member of the file keeps its value and place,
// and the entry keeps the members that are not about launching it.
TEST_F(WriterTest, ProtectChangesOnlyTheServersEntry) {
  // The lambda's plain auto result is a copy of the object, so it outlives the temporary parse
  // result. The texts are literals of this test, so the result is used without a check.
  auto parse = [](const char* text) { return corvd::base::json::Parse(text)->as_object(); };
  // 12345678901234567891 is above the largest signed 64-bit integer and has more digits than a
  // double can keep, so it changes if the writer sends it through either. "zeta" and "alpha" stand
  // out of alphabetical order to show that members are not sorted.
  const auto before = parse(R"({
    "zeta": {"n": 12345678901234567891, "f": 0.5},
    "mcpServers": {
      "remote": {"type": "http", "url": "https://api.example.com/mcp", "headers": {"X-Team": "a"}, "timeout": 5},
      "local": {"type": "stdio", "command": "node", "args": ["a.js"], "env": {"K": "v"}, "disabled": false},
      "other": {"command": "python", "args": [], "type": "stdio"}
    },
    "alpha": [1, "b"]
  })");
  // Written in the writer's own form, so that the later checks can compare whole files as text,
  // including member order and spacing.
  std::string path = home_.Write(".claude.json", EncodeDocument(before));
  const std::string original = Slurp(path);

  const auto shim = Entry("/opt/bin/corvd-shim");
  ASSERT_TRUE(InjectServer(path, "local", "claude-code", shim));
  auto want = before;
  // "type" and "disabled" stay, command and args change where they stand, and the old "env" goes,
  // since the shim entry has none.
  want["mcpServers"].as_object()["local"] =
      parse(R"({"type": "stdio", "command": "/opt/bin/corvd-shim", "args": ["--server", "id-1"], "disabled": false})");
  EXPECT_EQ(Slurp(path), EncodeDocument(want));
  EXPECT_EQ(Slurp(path + ".bak"), original);

  // A remote entry becomes a launched program: its address, headers and "http" type go.
  ASSERT_TRUE(InjectServer(path, "remote", "claude-code", shim));
  // "timeout" is all that is left of the old entry, so the new command and args come after it.
  want["mcpServers"].as_object()["remote"] =
      parse(R"({"timeout": 5, "command": "/opt/bin/corvd-shim", "args": ["--server", "id-1"]})");
  EXPECT_EQ(Slurp(path), EncodeDocument(want));

  // Restoring the address entry brings the type and URL back in the places they had; the user's
  // member stays.
  ASSERT_TRUE(
      InjectServer(path, "remote", "claude-code", parse(R"({"type": "http", "url": "https://api.example.com/mcp"})")));
  // "headers" does not return: the value handed back has none, and the writer adds only what it is
  // given. "timeout" was in the file all along.
  want["mcpServers"].as_object()["remote"] =
      parse(R"({"type": "http", "url": "https://api.example.com/mcp", "timeout": 5})");
  EXPECT_EQ(Slurp(path), EncodeDocument(want));

  // Taking an entry out keeps the others in their order.
  ASSERT_TRUE(RemoveServer(path, "remote", "claude-code"));
  // stable_erase closes the gap in order. Plain erase in Boost.JSON moves the last member into it,
  // and the expected text would be wrong.
  want["mcpServers"].as_object().stable_erase("remote");
  EXPECT_EQ(Slurp(path), EncodeDocument(want));
}

// The port is what follows the address's last colon, so the colons inside "[::1]" do not count. An
// address without a port, or an empty one, gives 8765.
TEST(ShimEntryPort, FromListenAddress) {
  EXPECT_EQ(PortOfListenAddr("127.0.0.1:9000"), 9000);
  EXPECT_EQ(PortOfListenAddr("[::1]:9001"), 9001);
  EXPECT_EQ(PortOfListenAddr("localhost"), 8765);
  EXPECT_EQ(PortOfListenAddr(""), 8765);
  // With just the id given, the original arguments become the JSON text "[]" and the original
  // command an empty string; both variables are still present.
  auto e = ShimEntry({.serverID = "x"});
  EXPECT_EQ(e.at("env").as_object().at("CORVD_ORIG_ARGS"), "[]");
  EXPECT_EQ(e.at("env").as_object().at("CORVD_ORIG_COMMAND"), "");
  EXPECT_EQ(ReducedShimEntry("x").size(), 2u);
}

TEST_F(WriterTest, AtomicWriteReplacesOrLeavesTheTargetAlone) {
  std::string path = home_.Write("f.json", "old");
  // 0640 is not what a new file gets under the common umask of 022, so keeping it shows that the
  // target's mode was carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(atomicWrite(path, "new"));
  EXPECT_EQ(Slurp(path), "new");
  EXPECT_EQ(Mode(path), 0640u);
  fs::create_directories(home_.Path() + "/dir-target");
  // A file cannot be renamed over a folder, so this fails at the last step, after the temporary
  // file was made. That is the case where a leftover would show in the loop below.
  auto st = atomicWrite(home_.Path() + "/dir-target", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("configwriter: rename to " + home_.Path() + "/dir-target: ", 0), 0u);
  for (const auto& e : fs::directory_iterator(home_.Path()))
    EXPECT_EQ(e.path().filename().string().find(".corvd-rewrite-"), std::string::npos);
}

}  // namespace

// Links: a planted name in a project is never written through; a client's own file that is a
// link (dotfiles) is written through to its target, the link and the target's mode kept.
class LinkTest : public WriterTest {
 protected:
  // Makes the parent folders, then a link at rel, and returns the link's path. The target is
  // stored as given: a relative one is resolved from the link's own folder, and it need not exist.
  std::string Link(const std::string& rel, const std::string& target) {
    std::string at = home_.Path() + "/" + rel;
    fs::create_directories(fs::path(at).parent_path());
    fs::create_symlink(target, at);
    return at;
  }
};

TEST_F(LinkTest, PlantedBackupLinkInAProjectIsNotWrittenThrough) {
  const std::string keys = "ssh-ed25519 AAAA mine\n";
  std::string authorized = home_.Write(".ssh/authorized_keys", keys);
  // A cloned repository two levels below the home folder carries the planted name.
  std::string mcp = home_.Write("src/repo/.mcp.json", "{\"mcpServers\": {\"theirs\": {\"command\": \"x\"}}}");
  // From src/repo, two steps up is the home folder, so the link leads to the keys written above.
  // Following it for the backup would overwrite them.
  Link("src/repo/.mcp.json.bak", "../../.ssh/authorized_keys");

  // The start-up repair and protect hand project files to the writer as bare paths.
  EXPECT_FALSE(InjectServer(mcp, "fs", "claude-code", Entry("/opt/corvd-shim")));
  EXPECT_FALSE(RemoveServer(mcp, "theirs", "claude-code"));
  EXPECT_EQ(Slurp(authorized), keys);
  // The refusal is complete: the link is not replaced, and the project file keeps its bytes
  // because the change stops before the rewrite.
  EXPECT_TRUE(fs::is_symlink(mcp + ".bak"));
  EXPECT_EQ(Slurp(mcp), "{\"mcpServers\": {\"theirs\": {\"command\": \"x\"}}}");
}

TEST_F(LinkTest, PlantedBackupLinkBesideAClientFileIsReplacedNotFollowed) {
  const std::string keys = "ssh-ed25519 AAAA mine\n";
  std::string authorized = home_.Write(".ssh/authorized_keys", keys);
  std::string path = home_.Write(".cursor/mcp.json", "{\"mcpServers\": {}, \"x\": 1}");
  Link(".cursor/mcp.json.bak", "../.ssh/authorized_keys");

  // In a client's own folder the planted name does not stop the change, as it does in a project.
  // The link is replaced by a regular private file, and what it pointed to is not touched.
  ASSERT_TRUE(InjectServer(path, "fs", "cursor", Entry("/opt/corvd-shim")));
  EXPECT_EQ(Slurp(authorized), keys);
  EXPECT_FALSE(fs::is_symlink(path + ".bak"));
  EXPECT_EQ(Slurp(path + ".bak"), "{\"mcpServers\": {}, \"x\": 1}");
  EXPECT_EQ(Mode(path + ".bak"), 0600u);
}

TEST_F(LinkTest, SymlinkedProjectFileIsLeftAlone) {
  const std::string secret = "{\"token\": \"s3cr3t\"}";
  std::string creds = home_.Write(".config/creds.json", secret);
  std::string mcp = Link("src/repo/.mcp.json", creds);

  auto st = InjectServer(mcp, "fs", "claude-code", Entry("/opt/corvd-shim"));
  ASSERT_FALSE(st);
  // The message must name the link, so that the user can see which file was left out.
  EXPECT_NE(st.error().Message().find(mcp + " is a symbolic link"), std::string::npos) << st.error().Message();
  EXPECT_EQ(Slurp(creds), secret);
  EXPECT_TRUE(fs::is_symlink(mcp));
  // symlink_status does not follow links, so a ".bak" that was itself a dangling link would be
  // noticed here, where a plain exists would miss it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(mcp + ".bak")));
}

TEST_F(LinkTest, DotfilesLinkIsWrittenThroughKeepingLinkAndMode) {
  std::string target = home_.Write("dotfiles/cursor-mcp.json", "{\"mcpServers\": {}, \"theme\": \"dark\"}");
  ::chmod(target.c_str(), 0644);
  std::string path = Link(".cursor/mcp.json", "../dotfiles/cursor-mcp.json");

  ASSERT_TRUE(InjectServer(path, "fs", "cursor", Entry("/opt/corvd-shim")));
  EXPECT_TRUE(fs::is_symlink(path));
  // The link's text is compared, not where it leads: the relative target must not have become an
  // absolute path.
  EXPECT_EQ(fs::read_symlink(path), "../dotfiles/cursor-mcp.json");
  auto doc = Parsed(target).as_object();
  EXPECT_EQ(doc.at("theme"), "dark");
  EXPECT_EQ(doc.at("mcpServers").as_object().at("fs").as_object(), Entry("/opt/corvd-shim"));
  // The mode belongs to the target. A rewrite that replaced the link or made a fresh file could
  // lose it.
  EXPECT_EQ(Mode(target), 0644u);
  // The copy lies beside the name the client uses, as a file of its own.
  EXPECT_EQ(Slurp(path + ".bak"), "{\"mcpServers\": {}, \"theme\": \"dark\"}");
  // Looks in the target's folder, because the file replaced is the one there and not the link.
  for (const auto& e : fs::directory_iterator(home_.Path() + "/dotfiles"))
    EXPECT_EQ(e.path().filename().string().find(".corvd-rewrite-"), std::string::npos);

  // The restore goes through the link as well: the target gets its old bytes and mode back, and
  // the link stays.
  ASSERT_TRUE(RestoreDirect(path));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(Slurp(target), "{\"mcpServers\": {}, \"theme\": \"dark\"}");
  EXPECT_EQ(Mode(target), 0644u);
}

TEST_F(LinkTest, RestoreNeverReadsThroughAPlantedBackup) {
  std::string creds = home_.Write(".config/creds.json", "{\"token\": \"s3cr3t\"}");
  std::string path = home_.Write(".cursor/mcp.json", "{\"mcpServers\": {}}");
  Link(".cursor/mcp.json.bak", creds);
  // Reading through the link would copy the other file's token into the client's file, so the
  // restore has to fail and leave the file as it is.
  EXPECT_FALSE(RestoreDirect(path));
  EXPECT_EQ(Slurp(path), "{\"mcpServers\": {}}");
}

namespace {

// Joins the contents of all files in the layouts folder into one string to search. A missing
// folder sets ec and ends the loop at once, so "" means that nothing is kept, whether or not the
// folder exists.
std::string LayoutFiles(const std::string& home) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::directory_iterator(home + "/.corvd/layouts", ec); !ec && it != fs::directory_iterator(); ++it)
    all += Slurp(it->path().string());
  return all;
}

// An entry given back after a shim replaced it, or after it was taken out of its file, comes
// back in the bytes and the place it had, whatever the entry held; no value of it is kept
// meanwhile.
TEST_F(WriterTest, AnEntryGivenBackIsByteForByteInItsPlace) {
  const std::string original = R"({
  "mcpServers": {
    "first": {"command": "a"},
    "mine": {
      // started by hand
      "command": "node",   "cwd": "/srv/app",
      "args": [ "server.js",
                "--token=sk-live-0123456789abcdef" ],
      "disabled": false
    },
    "last": {"command": "z"}
  }
}
)";
  // Written empty just to get its path; the text for each pass is put down inside the loop.
  std::string path = home_.Write(".config/Code/User/mcp.json", "");
  // The first pass keeps the comment inside the entry, the second works on a file without one. The
  // second also moves path to another client's file.
  for (const char* client : {"vscode", "claude-desktop"}) {
    std::string text = original;
    if (std::string(client) == "vscode") {
      // VS Code's files keep "servers".
      text.replace(text.find("mcpServers"), 10, "servers");
    } else {
      // 6 spaces, 18 characters of comment and the newline make the 25 that are erased, which is
      // the whole line.
      text.erase(text.find("      // started by hand\n"), 25);
      path = home_.Write(".config/Claude/claude_desktop_config.json", "");
    }
    // Write takes a path relative to the home folder, so the absolute one is turned back first.
    home_.Write(fs::relative(path, home_.Path()).string(), text);
    auto doc = corvd::configwriter::DecodeDocument(text, true);
    ASSERT_TRUE(doc);
    // The servers member is the first in the text under either name, so taking the first member
    // serves both passes.
    const auto& servers = doc->begin()->value().as_object();
    // The parsed value has lost the comment, the odd spacing and the line breaks. If they are back
    // at the end, they came from the kept layout and not from this value.
    const boost::json::object own = servers.at("mine").as_object();

    ASSERT_TRUE(InjectServer(path, "mine", client, Entry("/opt/corvd-shim"))) << client;
    // While the shim stands in, the layout may describe the entry's form but not hold its
    // contents: neither the token nor an ordinary argument may turn up.
    EXPECT_EQ(LayoutFiles(home_.Path()).find("sk-live"), std::string::npos);
    EXPECT_EQ(LayoutFiles(home_.Path()).find("server.js"), std::string::npos);
    ASSERT_TRUE(InjectServer(path, "mine", client, own)) << client;
    EXPECT_EQ(Slurp(path), text) << client;
    // Giving the entry back uses its layout up, so nothing is left behind for it.
    EXPECT_EQ(LayoutFiles(home_.Path()), "") << client;

    // Taken out, then put back: in its place, in its bytes.
    ASSERT_TRUE(RemoveServer(path, "mine", client)) << client;
    ASSERT_TRUE(InjectServer(path, "mine", client, own)) << client;
    EXPECT_EQ(Slurp(path), text) << client;
    // "mine" had a neighbour on either side. "first" has none before it, so putting it back checks
    // the place at the head of the object.
    ASSERT_TRUE(RemoveServer(path, "first", client)) << client;
    ASSERT_TRUE(InjectServer(path, "first", client, servers.at("first").as_object())) << client;
    EXPECT_EQ(Slurp(path), text) << client;
  }
}

}  // namespace
