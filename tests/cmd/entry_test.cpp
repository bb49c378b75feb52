// The corvd program's entry: faces, flags, exit statuses and the legacy folder copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cmd/corvd/commands.hpp"
#include "cmd/corvd/datadir.hpp"
#include "run_corvd.hpp"

namespace fs = std::filesystem;
using namespace corvd::testing;

TEST(Entry, VersionWithOneOrTwoDashes) {
  auto home = MakeHome("version");
  for (std::string args : {"--version", "-version", "serve -version", "-version -install-service", "-version=true"}) {
    auto r = RunCorvd(home, args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.err, "corvd 1.0.0\n") << args;
  }
  fs::remove_all(home);
}

TEST(Entry, FlagErrorsExitTwoAndHelpZero) {
  auto home = MakeHome("flags");
  auto r = RunCorvd(home, "--port abc");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid value \"abc\" for flag -port"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-bind-addr string"), std::string::npos) << r.err;
  r = RunCorvd(home, "serve --no-such-flag");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -no-such-flag"), std::string::npos);
  r = RunCorvd(home, "-h");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Port to listen on (default 8765)"), std::string::npos);
  fs::remove_all(home);
}

// Every command that reads flags ends a flag it cannot read as the daemon does: the parser's
// error and the flag list on standard error, status 2, nothing else done.
TEST(Entry, FlagErrorsExitTwoForEveryCommand) {
  auto home = MakeHome("flag-errors");
  for (std::string args :
       {"serve --no-such-flag", "guard --upstream http://127.0.0.1:9 --no-such-flag", "tools-serve --no-such-flag",
        "session diff --no-such-flag", "shim --no-such-flag", "status --no-such-flag", "doctor --no-such-flag",
        "logs --no-such-flag x", "audit verify --no-such-flag", "vault export-key --no-such-flag",
        "secrets export-key --no-such-flag", "service status --no-such-flag", "project init --no-such-flag"}) {
    auto r = RunCorvd(home, args, CorvdBinary(), 30);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.err;
    EXPECT_NE(r.err.find("flag provided but not defined: -no-such-flag\n"), std::string::npos) << args << "\n" << r.err;
    EXPECT_EQ(r.err.find("listening"), std::string::npos) << args << "\n" << r.err;
  }
  auto exec = RunCorvd(home, "exec --no-such-flag -- true", CorvdBinary(), 30);
  EXPECT_EQ(exec.status, 2) << exec.err;
  fs::remove_all(home);
}

// A port outside 0-65535 is a flag error that names the flag, for the daemon and the guard
// alike: nothing is bound, no port taken modulo 65536.
TEST(Entry, PortsOutsideTheRangeAreFlagErrors) {
  auto home = MakeHome("ports");
  struct Case {
    std::string args;
    int status;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"--port 99999", 2, "99999"},
      {"serve --port=65536", 2, "65536"},
      {"serve -port -1", 2, "-1"},
      {"guard --upstream http://127.0.0.1:9 --port 99999", 2, "99999"},
      {"guard --upstream http://127.0.0.1:9 --port=-1", 2, "-1"},
  };
  for (const auto& c : cases) {
    auto r = RunCorvd(home, c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find("invalid value \"" + c.value + "\" for flag -port: port out of range (0-65535)"),
              std::string::npos)
        << c.args << "\n"
        << r.err;
    EXPECT_EQ(r.err.find("listening"), std::string::npos) << c.args << "\n" << r.err;
  }
  EXPECT_FALSE(fs::exists(fs::path(home) / ".corvd" / "corvd.port"));
  fs::remove_all(home);
}

// The guard's help names every flag the guard reads: its own listing (printed when --upstream
// is missing) is the list, so a flag added later without its line fails here.
TEST(Entry, GuardHelpListsEveryFlagItTakes) {
  auto home = MakeHome("guard-help");
  auto listing = RunCorvd(home, "guard", CorvdBinary(), 60);
  EXPECT_EQ(listing.status, 1);
  auto help = RunCorvd(home, "guard --help", CorvdBinary(), 60);
  EXPECT_EQ(help.status, 0);
  std::vector<std::string> flags;
  std::istringstream lines(listing.err);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  -")) continue;
    flags.push_back(line.substr(3, line.find(' ', 3) - 3));
  }
  EXPECT_GE(flags.size(), 20u) << listing.err;
  for (const char* f : {"max-conns-per-ip", "allowed-host", "allowed-origin", "max-conns-per-proxy"})
    EXPECT_NE(std::find(flags.begin(), flags.end(), f), flags.end()) << f;
  for (const auto& f : flags) EXPECT_NE(help.out.find("--" + f + " "), std::string::npos) << f << "\n" << help.out;
  fs::remove_all(home);
}

TEST(Entry, CommandWordsAreCaseSensitiveAndPendingOnesSaySo) {
  auto home = MakeHome("words");
  auto r = RunCorvd(home, "audit");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: corvd audit <subcommand>\nsubcommands: verify\n");
  r = RunCorvd(home, "_sandbox-init x");
  EXPECT_EQ(r.status, 1);
  // "Serve" names no command: reported, with the word it resembles, and no daemon starts.
  r = RunCorvd(home, "Serve --port abc", CorvdBinary(), 60);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("corvd: unknown command \"Serve\"\nDid you mean \"serve\"?\n")) << r.err;
  fs::remove_all(home);
}

TEST(Entry, ShimAliasByProgramName) {
  auto home = MakeHome("alias");
  auto link = home / "quillmere-agent";
  fs::create_symlink(CorvdBinary(), link);
  // The shim face: without a daemon it reports that it cannot find the gateway.
  auto r = RunCorvd(home, "--server x", link.string());
  EXPECT_NE(r.err.find("CORVD_GATEWAY_URL is required"), std::string::npos) << r.err;
  auto withExt = home / "quillmere-agent.exe";
  fs::create_symlink(CorvdBinary(), withExt);
  r = RunCorvd(home, "--version", withExt.string());
  EXPECT_EQ(r.err, "corvd 1.0.0\n");  // not matched: dispatches normally
  fs::remove_all(home);
}

TEST(Entry, LegacyFolderCopiedOnceForAnyCommand) {
  auto home = MakeHome("legacy");
  fs::create_directories(home / ".quillmere" / "logs");
  std::ofstream(home / ".quillmere" / "quillmere.db") << "DB";
  std::ofstream(home / ".quillmere" / "quillmere.db-wal") << "WAL";
  std::ofstream(home / ".quillmere" / "logs" / "s.log") << "LOG";
  ::chmod((home / ".quillmere" / "quillmere.db").c_str(), 0600);
  ::chmod((home / ".quillmere" / "logs").c_str(), 0750);

  auto r = RunCorvd(home, "status");
  std::string legacy = (home / ".quillmere").string(), fresh = (home / ".corvd").string();
  EXPECT_NE(r.err.find("corvd: migrated data from " + legacy + " to " + fresh + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("corvd: old data preserved at " + legacy + " — delete when ready\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(home / ".corvd" / "corvd.db"));
  EXPECT_FALSE(fs::exists(home / ".corvd" / "quillmere.db"));
  EXPECT_TRUE(fs::exists(home / ".corvd" / "quillmere.db-wal"));  // companions keep their names
  EXPECT_TRUE(fs::exists(home / ".corvd" / "logs" / "s.log"));
  struct stat st {};
  ::stat((home / ".corvd" / "corvd.db").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat((home / ".corvd" / "logs").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ::stat((home / ".corvd").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(home / ".quillmere" / "quillmere.db"));

  r = RunCorvd(home, "status");
  EXPECT_EQ(r.err.find("migrated"), std::string::npos) << r.err;
  fs::remove_all(home);
}

TEST(Entry, FailedLegacyCopyRemovesThePartialFolder) {
  auto home = MakeHome("legacyfail");
  fs::create_directories(home / ".quillmere");
  std::ofstream(home / ".quillmere" / "a.txt") << "A";
  // Tests may run as root, who reads any file: a link to nowhere is an entry that cannot be read.
  fs::create_symlink(home / "missing", home / ".quillmere" / "b.link");
  auto r = RunCorvd(home, "status");
  EXPECT_NE(r.err.find("corvd: migration warning: copy failed: open src " + (home / ".quillmere" / "b.link").string()),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("— removing partial " + (home / ".corvd").string() + " for retry"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / ".corvd"));
  EXPECT_TRUE(fs::exists(home / ".quillmere" / "a.txt"));
  fs::remove_all(home);
}

TEST(Entry, SecondInstanceReportsThePortOrTheLock) {
  auto home = MakeHome("second");
  fs::create_directories(home / ".corvd");
  auto lock = corvd::cmd::acquireSingletonLock((home / ".corvd" / "corvd.lock").string());
  ASSERT_TRUE(lock.has_value());

  auto r = RunCorvd(home, "serve");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "corvd: another instance is already running (lock: " + (home / ".corvd" / "corvd.lock").string() + ")\n");

  std::ofstream(home / ".corvd" / "corvd.port") << " 43210\n";
  r = RunCorvd(home, "serve --port 0");
  EXPECT_EQ(r.status, 0);
  // One line, and no listening line for a daemon that does not listen.
  EXPECT_EQ(r.err, "corvd: already running on port 43210\n");
  EXPECT_FALSE(fs::exists(home / ".corvd" / "corvd.log"));  // the second instance touched no log
  (*lock)();
  fs::remove_all(home);
}

// Which face the first words choose. The daemon cases meet a held lock with a port file, so the
// daemon reports the running one and exits at once; everything else must end by itself, create
// no data folder and bind nothing (it returns before the daemon's start-up could).
TEST(Entry, DispatchTable) {
  auto running = MakeHome("dispatch-running");
  fs::create_directories(running / ".corvd");
  auto lock = corvd::cmd::acquireSingletonLock((running / ".corvd" / "corvd.lock").string());
  ASSERT_TRUE(lock.has_value());
  std::ofstream(running / ".corvd" / "corvd.port") << "4321";
  const std::string daemon = "corvd: already running on port 4321";
  const std::string usage = "Usage: corvd [command] [args...]\n";

  struct Case {
    std::string args;
    bool daemonFace;
    int status;
    std::string out;  // what standard output starts with
    std::string err;  // what standard error starts with (or, for the daemon, holds)
  };
  const std::vector<Case> cases = {
      {"", true, 0, "", daemon},
      {"serve", true, 0, "", daemon},
      {"--no-tray --no-browser", true, 0, "", daemon},
      {"-no-tray serve", true, 0, "", daemon},
      {"serve --no-tray --port 0", true, 0, "", daemon},
      {"help", false, 0, usage, ""},
      {"--help", false, 0, usage, ""},
      {"-h", false, 0, usage, ""},
      {"-help", false, 0, usage, ""},
      {"serve --help", false, 0, "Usage: corvd serve [flags]\n", ""},
      {"help status", false, 0, "Usage: corvd status [--json]\n", ""},
      {"help ruleset create", false, 0, "Usage: corvd ruleset create <name>\n", ""},
      {"statuss", false, 2, "", "corvd: unknown command \"statuss\"\nDid you mean \"status\"?\n\n" + usage},
      {"rulset list", false, 2, "", "corvd: unknown command \"rulset\"\nDid you mean \"ruleset\"?\n\n" + usage},
      {"frobnicate", false, 2, "", "corvd: unknown command \"frobnicate\"\n\n" + usage},
      {"--no-tray statuss", false, 2, "", "corvd: unknown command \"statuss\"\n"},
      {"help statuss", false, 2, "", "corvd: unknown command \"statuss\"\n"},
      // A control character in the word comes back escaped, not raw to the terminal.
      {"\"$(printf 'sta\\033tus')\"", false, 2, "", "corvd: unknown command \"sta\\x1btus\"\n"},
  };
  for (const auto& c : cases) {
    // A fresh home with a folder of the old name, which a face that uses the data would copy.
    auto home = MakeHome("dispatch");
    fs::create_directories(home / ".quillmere");
    auto r = RunCorvd(c.daemonFace ? running : home, c.args, CorvdBinary(), 60);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    if (c.daemonFace) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
      continue;
    }
    EXPECT_TRUE(r.out.starts_with(c.out)) << c.args << "\n" << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.args << "\n" << r.err;
    // Help and refusals name every command; they leave the home as it was.
    const std::string& text = c.status == 0 ? r.out : r.err;
    if (text.starts_with(usage) || text.find("\n\n" + usage) != std::string::npos) {
      for (const auto& cmd : corvd::cmd::CommandTable())
        EXPECT_NE(text.find("\n  " + cmd.word + " "), std::string::npos) << c.args << ": " << cmd.word;
      EXPECT_NE(text.find("-port int"), std::string::npos) << c.args;
    }
    EXPECT_FALSE(fs::exists(home / ".corvd")) << c.args;
    fs::remove_all(home);
  }
  (*lock)();
  fs::remove_all(running);
}

// Every name and bytes of every file below root, so a change anywhere shows.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? Slurp(e.path()) : "<dir>";
  return out;
}

// Every command at every depth of the table answers -h and --help with its usage on standard
// output, status 0, and does nothing else: the data folder (with a team configuration, a port
// file and a vault key in it) is left byte for byte, no daemon starts, no standard input is read.
// The flag is help wherever it stands, also after a command's own arguments.
TEST(Entry, EveryCommandAtEveryDepthAnswersHelp) {
  auto home = MakeHome("help-walk");
  fs::create_directories(home / ".corvd" / "logs");
  std::ofstream(home / ".corvd" / "team.json") << R"({"url":"https://acme.example","token":"t"})";
  std::ofstream(home / ".corvd" / "corvd.port") << "1";
  std::ofstream(home / ".corvd" / "vault.key") << "a2V5";
  std::ofstream(home / ".corvd" / "logs" / "x.log") << "line\n";
  const auto before = Snapshot(home);

  struct Ask {
    std::string words, head;
  };
  std::vector<Ask> asks;
  for (const auto& c : corvd::cmd::CommandTable()) {
    asks.push_back({c.word, "Usage: corvd " + c.word});
    for (const auto& s : c.subcommands) {
      const std::string two = c.word + " " + s.word;
      asks.push_back({two, "Usage: corvd " + two});
      for (const auto& leaf : s.subcommands)
        asks.push_back({two + " " + leaf.word, "Usage: corvd " + two + " " + leaf.word});
    }
  }
  int depthThree = 0;
  for (const auto& a : asks) depthThree += std::count(a.words.begin(), a.words.end(), ' ') == 2 ? 1 : 0;
  EXPECT_EQ(depthThree, 3);  // shim auth set-token, get-token, clear-token

  // Every command line first, then its runs several at a time: a sanitizer build takes a second
  // or more per start, and the runs change nothing.
  struct HelpLine {
    std::string line, head;
    bool flag;  // asked with a flag (nothing on standard error), not through `help`
  };
  std::vector<HelpLine> lines;
  for (const auto& [words, head] : asks) {
    // exec runs whatever follows its flags, so an argument before the flag is the program's own.
    std::vector<std::string> tails = {"--help", "-h"};
    if (!words.starts_with("exec")) tails.push_back("some-arg --help");
    for (const auto& tail : tails) lines.push_back({words + " " + tail, head, true});
    lines.push_back({"help " + words, head, false});
  }
  std::vector<RunResult> ran(lines.size());
  {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> runners;
    for (int t = 0; t < 8; ++t)
      runners.emplace_back([&] {
        for (std::size_t i; (i = next++) < lines.size();) ran[i] = RunCorvd(home, lines[i].line, CorvdBinary(), 60);
      });
    for (auto& t : runners) t.join();
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& [line, head, flag] = lines[i];
    const auto& r = ran[i];
    EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
    EXPECT_TRUE(r.out.starts_with(head)) << line << "\n" << r.out;
    if (flag) {
      EXPECT_EQ(r.err, "") << line;
    }
  }
  // Each usage lists the level below it, each on a line of its own.
  for (const auto& c : corvd::cmd::CommandTable()) {
    auto r = RunCorvd(home, c.word + " --help", CorvdBinary(), 60);
    for (const auto& s : c.subcommands) {
      EXPECT_NE(r.out.find("\n  " + s.word), std::string::npos) << c.word << " " << s.word << "\n" << r.out;
      auto deeper = RunCorvd(home, c.word + " " + s.word + " --help", CorvdBinary(), 60);
      for (const auto& leaf : s.subcommands)
        EXPECT_NE(deeper.out.find("\n  " + leaf.word), std::string::npos) << s.word << " " << leaf.word;
    }
  }
  EXPECT_EQ(Snapshot(home), before);
  fs::remove_all(home);
}
