// The user's client files against the real daemon: read as their clients read them (a VS Code
// file with comments), changed only where an entry changes and given back byte for byte, and
// written all or nothing across files, also when the daemon is killed in the middle.
#include <signal.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "servers_harness.hpp"

using namespace corvd;
using namespace corvd::testing;
using namespace corvd::testing::servers;
using namespace std::chrono_literals;

namespace {

// Written by hand: inline arrays, an inline object, "&&" and "<" in arguments, a final newline.
const std::string kCursor = R"({
  "mcpServers": {
    "github": {
      "command": "/nonexistent/github-mcp",
      "args": ["--read-only", "--toolsets", "repos,issues"],
      "env": { "LOG_LEVEL": "warn" }
    },
    "shell": {
      "command": "/bin/sh",
      "args": ["-c", "cd /srv && ./serve < requests.txt"]
    }
  }
}
)";

// VS Code's own format: comments, tabs, trailing commas.
const std::string kVSCode = R"(// MCP servers for every workspace
{
	"servers": {
		// Files under my home folder.
		"files": {
			"type": "stdio",
			"command": "/nonexistent/files-mcp",
			"args": ["--root", "/home/me", "--deny", "*.key"], /* no keys */
		},
		"notes": { "command": "/nonexistent/notes-mcp", "args": [] },
	},
	"inputs": [],
}
)";

class ClientFiles : public ServersE2E {
 protected:
  std::string Cursor() const { return Home() + "/.cursor/mcp.json"; }
  std::string VSCode() const { return Home() + "/.config/Code/User/mcp.json"; }
  bool NoTemporaries(const std::vector<std::string>& files) {
    for (const auto& f : files)
      for (const auto& e : fs::directory_iterator(fs::path(f).parent_path()))
        if (e.path().filename().string().starts_with(".corvd-rewrite-")) {
          ADD_FAILURE() << "left behind: " << e.path();
          return false;
        }
    return true;
  }
  int Journals() {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator(home_.DataDir() + "/batches", ec); !ec && it != fs::directory_iterator();
         ++it)
      ++n;
    return n;
  }
  void Kill() {
    daemon_->Signal(SIGKILL);
    daemon_->WaitExit(std::chrono::seconds(30));
  }
};

TEST_F(ClientFiles, HandWrittenFilesComeBackByteForByte) {
  WriteText(Cursor(), kCursor);
  WriteText(VSCode(), kVSCode);
  ASSERT_EQ(::chmod(Cursor().c_str(), 0640), 0);
  Start();
  // The VS Code file with comments is found and its servers listed.
  const std::string files = IdOf("files"), notes = IdOf("notes"), shell = IdOf("shell");
  ASSERT_FALSE(files.empty()) << daemon_->Stderr();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(Column("files", "client"), "vscode");
  EXPECT_EQ(Column("files", "config_path"), VSCode());
  EXPECT_EQ(daemon_->Stderr().find("VS Code: no config found"), std::string::npos);

  ASSERT_EQ(Api("POST", "/api/servers/" + shell + "/protect").status, 200);
  ASSERT_EQ(Api("POST", "/api/servers/" + files + "/protect").status, 200);
  ASSERT_EQ(Api("POST", "/api/servers/" + notes + "/protect").status, 200);
  // Only the protected entries changed: the other entry, the layout and the final newline stay,
  // and nothing is written as \u003c.
  const std::string cursorNow = Slurp(Cursor());
  EXPECT_TRUE(cursorNow.starts_with(kCursor.substr(0, kCursor.find("    \"shell\"")))) << cursorNow;
  EXPECT_TRUE(cursorNow.ends_with("\n    }\n  }\n}\n")) << cursorNow;
  EXPECT_EQ(cursorNow.find("\\u00"), std::string::npos) << cursorNow;
  EXPECT_EQ(Text(Entries(Cursor()).at("shell").at("command")), ShimLink());
  const std::string vscodeNow = Slurp(VSCode());
  EXPECT_TRUE(
      vscodeNow.starts_with("// MCP servers for every workspace\n{\n\t\"servers\": {\n\t\t// Files under my home "
                            "folder.\n\t\t\"files\": {\n\t\t\t\"type\": \"stdio\",\n\t\t\t\"command\": "))
      << vscodeNow;
  EXPECT_NE(vscodeNow.find("/* no keys */"), std::string::npos) << vscodeNow;
  EXPECT_TRUE(vscodeNow.ends_with("},\n\t},\n\t\"inputs\": [],\n}\n")) << vscodeNow;

  // The server's Restore, and the client's.
  auto restored = Api("POST", "/api/servers/" + shell + "/proxy-restore");
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(Slurp(Cursor()), kCursor);
  EXPECT_EQ(Mode(Cursor()), 0640);
  auto ejected = ApiJSON("POST", "/api/clients/vscode/eject");
  EXPECT_EQ(ejected.at("ejected"), 2) << ejected;
  EXPECT_EQ(Slurp(VSCode()), kVSCode);
  EXPECT_TRUE(NoTemporaries({Cursor(), VSCode()}));
}

// A server listed in three clients' files, beside others. Each file is made large so that
// writing them takes long enough for kills to land between them.
class KilledInTheMiddle : public ClientFiles {
 protected:
  std::string ClaudeJSON() const { return Home() + "/.claude.json"; }
  std::string Windsurf() const { return Home() + "/.codeium/windsurf/mcp_config.json"; }
  std::vector<std::string> AllFiles() const { return {ClaudeJSON(), Windsurf(), Cursor()}; }

  void WriteFiles() {
    const std::string padding(3u << 20, 'p');
    WriteText(ClaudeJSON(), R"({"history": ")" + padding +
                                R"(", "mcpServers": {"alpha": {"command": "/nonexistent/alpha"}, "beta": {"command": )"
                                R"("/nonexistent/beta", "args": ["&&", "<"]}}})");
    WriteText(Windsurf(), R"({"mcpServers": {"gamma": {"command": "/nonexistent/gamma"}, "alpha": {"command": )"
                          R"("/nonexistent/alpha"}}, "notes": ")" +
                              padding + "\"}\n");
    WriteText(Cursor(), R"({"mcpServers": {"alpha": {"command": "/nonexistent/alpha"}}, "x": ")" + padding + "\"}");
  }

  // Where each entry stands: its file holds it as the user wrote it ("own"), as a shim entry
  // ("shim"), or not at all ("gone").
  std::string State(const std::string& file, const std::string& name) {
    auto entries = Entries(file);
    const auto* e = entries.if_contains(name);
    if (e == nullptr || !e->is_object()) return "gone";
    return Text(e->as_object().at("command")).starts_with("/nonexistent/") ? "own" : "shim";
  }

  // After a start: no entry is out of its file, each place's row says what its file holds, and
  // no temporary file or journal is left. With together, a server's entries agree with each
  // other (all its files written or none) and with its row.
  void ExpectSettled(const std::string& when, bool together = true) {
    const std::vector<std::pair<std::string, std::string>> places = {{ClaudeJSON(), "alpha"},
                                                                     {ClaudeJSON(), "beta"},
                                                                     {Windsurf(), "gamma"},
                                                                     {Windsurf(), "alpha"},
                                                                     {Cursor(), "alpha"}};
    std::map<std::string, std::set<std::string>> byServer;
    for (const auto& [file, name] : places) {
      const std::string st = State(file, name);
      EXPECT_NE(st, "gone") << when << ": " << name << " in " << file;
      const std::string routed =
          Query("SELECT routed FROM client_entries WHERE config_path='" + file + "' AND name='" + name + "'");
      EXPECT_EQ(st == "shim", routed == "1") << when << ": " << name << " in " << file << " routed " << routed;
      byServer[name].insert(st);
    }
    for (const auto& [name, states] : byServer) {
      if (!together) continue;
      EXPECT_EQ(states.size(), 1u) << when << ": " << name << " is half protected";
      const std::string route = Column(name, "route_status");
      if (states.size() == 1) {
        EXPECT_EQ(*states.begin() == "shim", route == "shim") << when << ": " << name << " row " << route;
      }
    }
    EXPECT_TRUE(NoTemporaries(AllFiles())) << when;
    EXPECT_EQ(Journals(), 0) << when;
  }
};

TEST_F(KilledInTheMiddle, ProtectAndBothRestoresSettleToBeforeOrAfter) {
  WriteFiles();
  Start();
  ASSERT_FALSE(IdOf("alpha").empty()) << daemon_->Stderr();
  std::mt19937 rng(81);
  int midway = 0;
  auto protect = [&](const std::string& name) { return Api("POST", "/api/servers/" + IdOf(name) + "/protect"); };
  auto timed = [](auto&& send) {
    const auto start = std::chrono::steady_clock::now();
    send();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  };
  // Each kill lands at a random moment of the operation's own time on this machine, most of them
  // in its second half, where its files are written.
  auto sweep = [&](const std::string& what, std::chrono::microseconds span, auto&& prepare, auto&& send, int kills,
                   bool together) {
    for (int i = 0; i < kills && !::testing::Test::HasFailure(); ++i) {
      prepare();
      const std::int64_t from = i % 4 == 0 ? 0 : span.count() * 4 / 10;
      const auto delay =
          std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(from, span.count() * 11 / 10)(rng));
      std::thread request(send);
      std::this_thread::sleep_for(delay);
      Kill();
      request.join();
      if (Journals() > 0) ++midway;
      Start();
      ExpectSettled(what + " killed after " + std::to_string(delay.count()) + "us", together);
    }
  };

  // Protect writes the three files of alpha in one change.
  const auto protectTime = timed([&] { ASSERT_EQ(protect("alpha").status, 200); });
  ExpectSettled("protected");
  auto unprotected = [&] {
    if (Column("alpha", "route_status") != "shim") return;
    daemon_->Signal(SIGTERM);
    daemon_->WaitExit(std::chrono::seconds(30));
    WriteFiles();
    ASSERT_TRUE(ExecSQL("UPDATE servers SET route_status = 'direct', orig_command = NULL WHERE name = 'alpha'"));
    ASSERT_TRUE(ExecSQL("UPDATE client_entries SET routed = 0, original = NULL WHERE name = 'alpha'"));
    Start();
  };
  sweep(
      "protect", protectTime, unprotected, [&] { protect("alpha"); }, 12, true);

  // The Restores: each writes what it gives back in one change (the row's own file, or each
  // file of the client).
  auto isProtected = [&] {
    for (const char* name : {"alpha", "beta"})
      if (Column(name, "route_status") != "shim") {
        ASSERT_EQ(protect(name).status, 200) << name;
      }
  };
  isProtected();
  const auto restoreTime = timed([&] { Api("POST", "/api/servers/" + IdOf("alpha") + "/proxy-restore"); });
  sweep(
      "server restore", restoreTime, isProtected,
      [&] { Api("POST", "/api/servers/" + IdOf("alpha") + "/proxy-restore"); }, 8, false);
  sweep(
      "client restore", restoreTime * 2, isProtected,
      [&] { Api("POST", "/api/clients/claude-code/eject", R"({"restore_config":true})"); }, 8, false);
  ExpectSettled("end", false);
  // Kills that landed while a change of several files was being written.
  RecordProperty("killed_midway", midway);
  std::cout << "kills while a batch was open: " << midway << "\n";
  EXPECT_GT(midway, 0) << "no kill landed while files were being written; the sweep proves little";
}

}  // namespace
