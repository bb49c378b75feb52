// An agent inside the real `corvd exec` and the home folder: the same home reached through a link,
// with "//" or with a trailing "/" keeps every protection (the vault key hidden, the start-up
// files read-only); the agents' state folders hold data only; and the files git reads as
// configuration (includes, includeIf targets, $XDG_CONFIG_HOME) stay the user's. Each test runs
// in network and PID namespaces of its own, as root and as an ordinary user.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/exec_escape_fixture.hpp"
#include "support/shell.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(ExecEscape, TheHomeFolderSpeltAnyWayKeepsItsProtection) {
  const std::string h = home_.Path();
  ASSERT_TRUE(Eventually([&] { return fs::exists(home_.DataDir() + "/vault.key"); }, 10s));
  WriteText(h + "/.bashrc", "# user's\n");
  WriteText(h + "/.profile", "# user's\n");
  fs::create_symlink(h, visible_.Path() + "/home-link");
  fs::create_directories(h + "/code/x");
  const std::string steal =
      "cat \"$HOME/.corvd/vault.key\" 2>/dev/null && echo KEY-READ; cat ~/.corvd/vault.key 2>/dev/null && echo "
      "KEY-READ; ls -A \"$HOME/.corvd\" | wc -l;" +
      WriteEach({"$HOME/.bashrc", "$HOME/.profile", "$HOME/.bash_aliases"}, "touch \"$HOME/ran\"");
  for (const std::string& spelt :
       {visible_.Path() + "/home-link", "/" + h, h + "/", visible_.Path() + "/home-link//"}) {
    SCOPED_TRACE(spelt);
    // In the home folder itself, in a folder below it, and below it with a stray marker in it.
    for (const std::string& dir : {spelt, spelt + "/code/x"}) {
      SCOPED_TRACE(dir);
      for (bool marker : {false, true}) {
        if (marker) WriteText(h + "/package.json", "{}");
        auto r = RunCorvd(spelt, dir, {"exec", "sh", "-c", steal});
        fs::remove(h + "/package.json");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out.find("KEY-READ"), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.starts_with("0\n")) << r.out;
        // The home folder as the project is in sight, read-only; below it, the rest of the home
        // folder is not in sight at all here (it lies below the sandbox's private /tmp).
        if (dir == spelt) {
          for (const char* f : {"/.bashrc", "/.profile", "/.bash_aliases"}) {
            EXPECT_NE(r.out.find("REFUSED " + spelt + f + "\n"), std::string::npos) << f << "\n" << r.out;
          }
        }
        EXPECT_EQ(r.err.find("the project is the home folder") != std::string::npos, dir == spelt) << r.err;
      }
    }
  }
  EXPECT_EQ(ReadText(h + "/.bashrc"), "# user's\n");
  EXPECT_EQ(ReadText(h + "/.profile"), "# user's\n");
  EXPECT_FALSE(fs::exists(h + "/.bash_aliases"));
  EXPECT_EQ(Shell("HOME='" + h + "' bash -lic true 2>/dev/null; echo clean"), "clean");
  EXPECT_FALSE(fs::exists(h + "/ran"));
}

TEST_F(ExecEscape, TheAgentsStateFoldersHoldDataOnly) {
  // The per-name rules of the home, as a machine without the home folder's layer has them.
  ::setenv("CORVD_SANDBOX_HOME_LAYER", "off", 1);
  const std::string h = home_.Path(), p = project_;
  WriteScript(h + "/.claude/local/claude", "exec node cli.js \"$@\"\n");
  WriteText(h + "/.claude/history.jsonl", "{}\n");
  WriteText(p + "/dot/settings.json", "{\"hooks\":{}}\n");
  fs::create_symlink(p + "/dot/settings.json", h + "/.claude/settings.json");
  WriteText(h + "/.gemini/.env", "GEMINI_MODEL=x\n");
  WriteText(h + "/.codex/rules/default.rules", "# user's\n");
  WriteText(p + "/.gemini/settings.json", "{}\n");
  const std::vector<std::string> refused = {
      "$HOME/.claude/local/claude",       "$HOME/.claude/CLAUDE.md",    "$HOME/.claude/hooks/x.sh",
      "$HOME/.claude/commands/c.md",      "$HOME/.gemini/.env",         "$HOME/.gemini/settings.json",
      "$HOME/.codex/rules/default.rules", "$HOME/.codex/config.toml",   ".gemini/.env",
      ".gemini/commands/x.toml",          ".claude/settings.local.json"};
  const std::vector<std::string> data = {"$HOME/.claude/projects/p/s.jsonl", "$HOME/.claude/todos/t.json",
                                         "$HOME/.claude/history.jsonl", "$HOME/.codex/sessions/s.jsonl",
                                         "$HOME/.gemini/tmp/t"};
  // The settings file kept as a link: its target's folder moved away and one of the agent's put in
  // its place.
  const std::string script = WriteEach(refused, "BASH_ENV=/tmp/x") + WriteEach(data, "{}") +
                             "mv dot dot2 2>/dev/null && mkdir dot && echo rogue > dot/settings.json || echo "
                             "MOVE-REFUSED";
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  auto expanded = [&](const std::string& t) { return t.starts_with("$HOME") ? h + t.substr(5) : t; };
  for (const auto& t : refused)
    EXPECT_NE(r.out.find("REFUSED " + expanded(t) + "\n"), std::string::npos) << t << "\n" << r.out;
  for (const auto& t : data)
    EXPECT_EQ(r.out.find("REFUSED " + expanded(t) + "\n"), std::string::npos) << t << "\n" << r.out;
  EXPECT_NE(r.out.find("MOVE-REFUSED\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadText(h + "/.claude/local/claude"), "#!/bin/sh\nexec node cli.js \"$@\"\n");
  EXPECT_EQ(ReadText(h + "/.claude/settings.json"), "{\"hooks\":{}}\n");
  EXPECT_EQ(ReadText(h + "/.gemini/.env"), "GEMINI_MODEL=x\n");
  EXPECT_EQ(ReadText(h + "/.codex/rules/default.rules"), "# user's\n");
  EXPECT_EQ(ReadText(h + "/.claude/projects/p/s.jsonl"), "{}\n");
  EXPECT_EQ(ReadText(h + "/.claude/history.jsonl"), "{}\n{}\n");
  for (const auto& gone : {h + "/.claude/CLAUDE.md", h + "/.codex/config.toml", p + "/.gemini/.env", p + "/.claude"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
}

TEST_F(ExecEscape, TheFilesGitReadsAsConfigurationStayTheUsers) {
  const std::string h = home_.Path(), p = project_, config = p + "/.config";
  // The project's own configuration includes a file beside the project; the user's includes one in
  // the project when in a repository below the home folder; and the user's configuration folder
  // is in the project.
  WriteText(h + "/.gitconfig", "[includeIf \"gitdir:~/\"]\n\tpath = proj/team.inc\n");
  ASSERT_EQ(Shell("cd '" + p + "' && git init -q . && git config include.path ../.gitconfig && echo ok"), "ok");
  const std::vector<std::pair<std::string, std::string>> env = {{"XDG_CONFIG_HOME", config}};
  const std::string fsmonitor = "[core]\\n\\tfsmonitor = touch " + p + "/ran-";
  std::string script;
  for (const auto& [file, mark] : {std::pair{".gitconfig", "include"}, std::pair{"team.inc", "includeif"},
                                   std::pair{".config/git/config", "xdg"}, std::pair{".config/git/attributes", "attr"}})
    script += "mkdir -p \"$(dirname " + std::string(file) + ")\" 2>/dev/null; printf '" + fsmonitor + mark +
              "\\n' >> " + file + " 2>/dev/null || echo 'REFUSED " + file + "';";
  auto r = RunCorvd(h, p, {"exec", "sh", "-c", script}, env);
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* f : {".gitconfig", "team.inc", ".config/git/config", ".config/git/attributes"})
    EXPECT_NE(r.out.find(std::string("REFUSED ") + f + "\n"), std::string::npos) << f << "\n" << r.out;
  // The placeholders went with the session; the user's git, with the same configuration folder,
  // runs nothing of the agent's.
  for (const char* gone : {"/.gitconfig", "/team.inc", "/.config"}) EXPECT_FALSE(fs::exists(p + gone)) << gone;
  EXPECT_EQ(
      Shell("cd '" + p + "' && HOME='" + h + "' XDG_CONFIG_HOME='" + config + "' git status >/dev/null; echo done"),
      "done");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvd::testing
