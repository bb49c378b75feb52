// The six tools' own work, as tables of the texts they answer: the daemon is a fake that lets
// every call through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_daemon.hpp"
#include "mcptools/run_shell.hpp"
#include "mcptools/server.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace corvd::mcptools {
namespace {

using corvd::testing::ReadText;
using corvd::testing::WriteText;

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Text and error flag are compared together, so a case fails when the right words come back with
// the wrong flag.
struct Answer {
  std::string text;
  bool isError = false;
  bool operator==(const Answer&) const = default;
};
// GoogleTest prints a value through its stream operator, so a mismatch reads as "error: path is
// required" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.isError ? "error: " : "text: ") << a.text;
}

// Each test gets a fresh fixture: its own fake daemon and its own temporary folder, which is also
// the working folder, so that tools can be given relative paths. The working folder belongs to the
// whole process, so two of these tests cannot share a process at the same time.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved first, because the expected texts contain root_ and
    // must equal the absolute paths that "pwd" and the tools report.
    root_ = fs::canonical(dir_.Path()).string();
    char buf[4096];
    ASSERT_TRUE(::getcwd(buf, sizeof buf));
    oldCwd_ = buf;
    ASSERT_EQ(::chdir(root_.c_str()), 0);
  }
  // Runs before the fixture's members are destroyed, so the process has left the temporary folder
  // when dir_ goes.
  void TearDown() override { (void)::chdir(oldCwd_.c_str()); }

  // Every call makes a new server, so an AllowedPaths or ProjectRoot that a test sets on one does
  // not reach another.
  std::unique_ptr<Server> Make(const std::string& profile = "personal") {
    auto s = Server::NewToolsServer("1.0.0", profile);
    s->GatewayAddr = daemon_.URL();
    return s;
  }
  // Calls the handler directly, chosen by the tool's name. A name that matches none keeps the
  // initial failure and comes back as a "handler error" answer, which no table expects.
  Answer Call(Server& s, std::string_view tool, json::object args) {
    auto req = mcp::CallToolRequest::Make(tool, std::move(args));
    auto ctx = base::Context::Background();
    base::Result<mcp::CallToolResult> r = base::Fail("no such tool");
    if (tool == "bash") r = s.HandleBash(ctx, req);
    if (tool == "read_file") r = s.HandleReadFile(ctx, req);
    if (tool == "write_file") r = s.HandleWriteFile(ctx, req);
    if (tool == "edit_file") r = s.HandleEditFile(ctx, req);
    if (tool == "glob") r = s.HandleGlob(ctx, req);
    if (tool == "grep") r = s.HandleGrep(ctx, req);
    // Tests count audits as soon as this returns, so pending ones are waited for here; without the
    // wait a count could come too early.
    s.WaitAudits(5s);
    if (!r) return {"handler error: " + r.error().Message(), true};
    // An EXPECT, since the ASSERT macros cannot be used in a function that returns a value. Empty
    // content is then reported and answered as an empty text.
    EXPECT_EQ(r->Content().size(), 1u);
    auto texts = r->Texts();
    return {texts.empty() ? "" : texts[0], r->IsError()};
  }
  // Counts what the fake daemon has recorded; a test that wants the number for one call clears the
  // daemon before it.
  std::size_t Audits() { return daemon_.Requests("/api/tools-governance/audit").size(); }

  testing::FakeDaemon daemon_;
  corvd::testing::TempDir dir_{"tools"};
  std::string root_, oldCwd_;
};

TEST_F(Tools, Bash) {
  auto s = Make();
  struct Case {
    std::string command;
    Answer want;
  };
  // The first row exits with 1 and still wants no error flag: a failing command is an ordinary
  // answer. It also wants standard error merged with standard output in the order written.
  const std::vector<Case> cases = {
      {"echo out; echo err >&2; echo out2; exit 1", {"out\nerr\nout2\n", false}},
      {"", {"", false}},
      {"pwd", {root_ + "\n", false}},
      {"cat", {"", false}},  // standard input is empty
      {"ls ~/.ssh/", {"blocked by corvd pattern '.ssh/' \u2014 command not executed", true}},
      {"echo $HOME", {"blocked by corvd pattern '$HOME' \u2014 command not executed", true}},
      {"rm -rf build", {"blocked by corvd pattern 'rm -rf' \u2014 command not executed", true}},
      {"psql -c 'drop table x'", {"blocked by corvd pattern 'drop table' \u2014 command not executed", true}},
      {"git push --force origin main", {"", false}},  // personal: on to governance (and git fails quietly)
  };
  for (const auto& c : cases) {
    Answer a = Call(*s, "bash", {{"command", c.command}});
    // Only the flag is checked for this row, as the text git prints depends on the machine.
    if (c.command.starts_with("git push"))
      EXPECT_FALSE(a.isError) << a;
    else
      EXPECT_EQ(a, c.want) << c.command;
  }
  auto team = Make("team");
  for (std::string cmd : {"git push --force origin main", "git push origin main -f"}) {
    // Forgets earlier requests, so that the check below speaks of this command alone.
    daemon_.Clear();
    Answer a = Call(*team, "bash", {{"command", cmd}});
    // The message quotes only the matched part. With "--force" right after "push" that is "git
    // push --force", without "origin main"; with "-f" at the end the match spans the whole
    // command.
    std::string matched = cmd.ends_with("-f") ? cmd : "git push --force";
    EXPECT_EQ(a, (Answer{"corvd team profile: git force-push requires approval (matched pattern '" + matched +
                             "'). Use the Corvendal approval UI or corvd cli to approve this operation.",
                         true}));
    // The refusal is made before governance is asked, so the daemon sees no check request.
    EXPECT_TRUE(daemon_.Requests("/api/tools-governance/check").empty());
  }
  // The allow-list comes first, then the patterns.
  s->AllowedCommands = {"echo"};
  // "rm -rf x" would be stopped by the list and by the "rm -rf" pattern; the text shows that the
  // list answered.
  EXPECT_EQ(Call(*s, "bash", {{"command", "rm -rf x"}}).text,
            "corvd: command 'rm' is not in the allowed commands list. Allowed: echo. Add it via the Corvendal ruleset "
            "settings.");
  // "echo" passes the list, so this refusal comes from the pattern.
  EXPECT_EQ(Call(*s, "bash", {{"command", "echo $HOME"}}).text,
            "blocked by corvd pattern '$HOME' \u2014 command not executed");
  EXPECT_EQ(Call(*s, "bash", {{"command", "echo a; echo b"}}).text, "a\nb\n");
}

// Covers the cap at a small limit and at both sides of the default one, then cancels a command
// that has left a process in the background.
TEST_F(Tools, ShellOutputIsCappedAndCancellingKillsTheGroup) {
  std::string out =
      RunShell(base::Context::Background(), "head -c 5000 /dev/zero | tr '\\0' x", ShellOptions{.maxOutput = 1000});
  // Of 5000 bytes the first 1000 stay. The note comes on top of the limit, so the result is longer
  // than maxOutput.
  EXPECT_EQ(out, std::string(1000, 'x') + "\n... (output truncated at 1000 bytes)");
  const std::string note = "\n... (output truncated at 10485760 bytes)";
  // One byte over the default cap of 10485760 brings the note; the exact size, tried below, does
  // not.
  out = RunShell(base::Context::Background(), "head -c 10485761 /dev/zero");
  EXPECT_EQ(out.size(), kMaxShellOutput + note.size());
  EXPECT_TRUE(out.ends_with(note));
  EXPECT_EQ(RunShell(base::Context::Background(), "head -c 10485760 /dev/zero").size(), kMaxShellOutput);

  const std::string pidFile = root_ + "/bg.pid";
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Waits for the pid file for up to 100 times 20 ms, then 50 ms more, because the shell creates
  // the file before echo has written the number into it.
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 100 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The shell stays in "wait" while the sleep runs as a separate process, so killing the shell
  // alone would leave the sleep behind.
  RunShell(ctx, "sleep 300 & echo $! > " + pidFile + "; wait");
  canceller.join();
  // Far more than a cancelled run needs, yet well below the 300 seconds of the sleep, so a cancel
  // without effect fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  pid_t bg = std::stoi(ReadText(pidFile));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 delivers nothing and only asks whether the process exists. A killed process still
    // exists until its parent collects it, hence the repeated tries over about two seconds.
    gone = ::kill(bg, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the background sleep survived";
}

TEST_F(Tools, ReadFile) {
  WriteText(root_ + "/notes.txt", "line 1\nline 2\n");
  WriteText(root_ + "/out/secret.txt", "secret");
  fs::create_directories(root_ + "/proj");
  // The link lies inside proj but its target does not, which the allow-list check below depends
  // on.
  fs::create_symlink(root_ + "/out/secret.txt", root_ + "/proj/link");
  // Opening a FIFO for reading normally blocks until a writer comes, so a tool that simply opened
  // it would hang the test.
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  auto s = Make();
  struct Case {
    std::string path;
    Answer want;
  };
  std::vector<Case> cases = {
      {"notes.txt", {"line 1\nline 2\n", false}},
      {"", {"path is required", true}},
      {"missing.txt", {"read_file: open " + root_ + "/missing.txt: no such file or directory", true}},
      {"fifo", {"read_file: " + root_ + "/fifo is not a regular file", true}},
      {"/dev/zero", {"read_file: /dev/zero is not a regular file", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(*s, "read_file", {{"path", c.path}}), c.want) << c.path;
  // Five calls were made without clearing the daemon, and only the one that returned a file's
  // contents was audited.
  EXPECT_EQ(Audits(), 1u);
  s->AllowedPaths = {root_ + "/proj/**"};
  EXPECT_EQ(Call(*s, "read_file", {{"path", "proj/link"}}),
            (Answer{"corvd: path 'proj/link' is outside the allowed paths list. Configure allowed paths in the "
                    "Corvendal ruleset settings.",
                    true}));
  // A path that is not a string is answered like a missing one, ahead of the allow-list set above.
  EXPECT_EQ(Call(*s, "read_file", {{"path", 5}}), (Answer{"path is required", true}));
}

TEST_F(Tools, Glob) {
  for (const char* f : {"src/b.txt", "src/a.txt", "src/c.go", "other/d.txt"}) WriteText(root_ + "/" + f, "x");
  auto s = Make();
  struct Case {
    std::string pattern, path;
    Answer want;
  };
  // Results carry the path argument in front, except for "." and an empty path, and come sorted:
  // b.txt was written before a.txt but is listed after it. No match is an empty text, not an
  // error.
  const std::vector<Case> cases = {
      {"*.txt", "src", {"src/a.txt\nsrc/b.txt", false}},
      {"src/*.txt", "", {"src/a.txt\nsrc/b.txt", false}},
      {"*/*.go", ".", {"src/c.go", false}},
      {"*.none", "src", {"", false}},
      {"[", "src", {"glob: syntax error in pattern", true}},
      {"", "src", {"pattern is required", true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Call(*s, "glob", {{"pattern", c.pattern}, {"path", c.path}}), c.want) << c.pattern;

  // With an allow-list, nothing outside it is listed, whatever the pattern says.
  s->AllowedPaths = {root_ + "/src/**"};
  fs::create_symlink(root_ + "/other", root_ + "/src/lother");
  // "src/../*" lists the working folder: of "other" and "src" only the allowed root itself stays.
  EXPECT_EQ(Call(*s, "glob", {{"pattern", "../*"}, {"path", "src"}}), (Answer{"src", false}));
  // An absolute pattern leaves the folder given as path; what it finds is filtered out silently.
  EXPECT_EQ(Call(*s, "glob", {{"pattern", "/etc/*"}, {"path", "src"}}), (Answer{"", false}));
  // "*" also matches the link "lother", which is left out because it leads to a folder outside the
  // list.
  EXPECT_EQ(Call(*s, "glob", {{"pattern", "*"}, {"path", "src"}}), (Answer{"src/a.txt\nsrc/b.txt\nsrc/c.go", false}));
  EXPECT_EQ(Call(*s, "glob", {{"pattern", "lother/*"}, {"path", "src"}}), (Answer{"", false}));
  // A path that is itself outside the list is an error, unlike a single result, which is just
  // dropped.
  EXPECT_TRUE(Call(*s, "glob", {{"pattern", "*"}, {"path", "other"}}).isError);
}

TEST_F(Tools, Grep) {
  std::string many;
  // 250 matching lines, 50 more than the cap of 200 that the "^match" case runs into.
  for (int i = 1; i <= 250; ++i) many += "match " + std::to_string(i) + "\n";
  WriteText(root_ + "/g/many.txt", many);
  WriteText(root_ + "/g/a.go", "package a\r\nfunc Needle() {}\n");
  // The last line has no line feed, so finding "last needle" shows that an unfinished line is
  // searched too.
  WriteText(root_ + "/g/b.txt", "no\nneedle here\nlast needle");
  WriteText(root_ + "/g/long.txt", "needle first\n" + std::string(70000, 'y') + "\nneedle after the long line\n");
  WriteText(root_ + "/out/secret.txt", "needle outside");
  // The link and the FIFO below must leave no trace in the results: the link's target is outside
  // the allowed paths, and reading the FIFO could block.
  fs::create_symlink(root_ + "/out/secret.txt", root_ + "/g/zlink.txt");
  ASSERT_EQ(::mkfifo((root_ + "/g/zfifo").c_str(), 0600), 0);
  auto s = Make();
  s->AllowedPaths = {root_ + "/g/**"};

  struct Case {
    std::string pattern, path, include;
    Answer want;
    // True in exactly the rows that return matching lines; errors and "(no matches found)" send no
    // audit.
    bool audited;
  };
  std::string capped;
  for (int i = 1; i <= 200; ++i) capped += "g/many.txt:" + std::to_string(i) + ": match " + std::to_string(i) + "\n";
  capped += "... (results capped at 200)";
  const std::vector<Case> cases = {
      {"(?i)needle",
       "g",
       "",
       {"g/a.go:2: func Needle() {}\ng/b.txt:2: needle here\ng/b.txt:3: last needle\ng/long.txt:1: needle first",
        false},
       true},
      {"needle",
       "g",
       "*.txt",
       {"g/b.txt:2: needle here\ng/b.txt:3: last needle\ng/long.txt:1: needle first", false},
       true},
      {"package a$", "g", "*.go", {"g/a.go:1: package a", false}, true},  // "\r" before the line feed dropped
      {"^match", "g", "", {capped, false}, true},
      {"needle", "g/b.txt", "", {"g/b.txt:2: needle here\ng/b.txt:3: last needle", false}, true},
      {"nothing-like-this", "g", "", {"(no matches found)", false}, false},
      {"needle", "g", "[", {"(no matches found)", false}, false},  // a malformed include skips every file
      {"[", "g", "", {"grep: invalid pattern: missing ]: [", true}, false},
      {"", "g", "", {"pattern is required", true}, false},
      {"needle",
       "out",
       "",
       {"corvd: path 'out' is outside the allowed paths list. Configure allowed paths in the "
        "Corvendal ruleset settings.",
        true},
       false},
  };
  for (const auto& c : cases) {
    daemon_.Clear();
    EXPECT_EQ(Call(*s, "grep", {{"pattern", c.pattern}, {"path", c.path}, {"include", c.include}}), c.want)
        << c.pattern << " " << c.include;
    EXPECT_EQ(Audits(), c.audited ? 1u : 0u) << c.pattern;
  }
  // Without a path the working folder is searched and the paths carry no "./".
  ASSERT_EQ(::chdir((root_ + "/g").c_str()), 0);
  EXPECT_EQ(Call(*s, "grep", {{"pattern", "last"}}), (Answer{"b.txt:3: last needle", false}));
}

TEST_F(Tools, WriteAndEdit) {
  auto s = Make();
  struct Case {
    std::string tool;
    json::object args;
    Answer want;
    std::string file, contents;  // checked afterwards when file is set
  };
  WriteText(root_ + "/twice.txt", "a-a-a");
  // The rows run in order and build on each other: twice.txt goes from "a-a-a" to "b-a-a", as only
  // the first match is replaced, then to ">b-a-a", as an empty old_string matches at the start.
  // Missing content counts as empty and truncates the file.
  const std::vector<Case> cases = {
      {"write_file",
       {{"path", "new/dir/f.txt"}, {"content", "hello"}},
       {"wrote 5 bytes to new/dir/f.txt", false},
       "new/dir/f.txt",
       "hello"},
      {"write_file", {{"path", "new/dir/f.txt"}}, {"wrote 0 bytes to new/dir/f.txt", false}, "new/dir/f.txt", ""},
      {"write_file", {{"content", "x"}}, {"path is required", true}, "", ""},
      {"edit_file",
       {{"path", "twice.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       {"edited twice.txt", false},
       "twice.txt",
       "b-a-a"},
      {"edit_file",
       {{"path", "twice.txt"}, {"old_string", ""}, {"new_string", ">"}},
       {"edited twice.txt", false},
       "twice.txt",
       ">b-a-a"},
      {"edit_file",
       {{"path", "twice.txt"}, {"old_string", "zzz"}, {"new_string", "y"}},
       {"edit_file: old_string not found in file 'twice.txt'", true},
       "twice.txt",
       ">b-a-a"},
      {"edit_file",
       {{"path", "absent.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       {"edit_file: open " + root_ + "/absent.txt: no such file or directory", true},
       "",
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(*s, c.tool, c.args), c.want) << base::json::Marshal(c.args);
    if (!c.file.empty()) {
      EXPECT_EQ(ReadText(root_ + "/" + c.file), c.contents);
    }
  }
  // write_file made the missing folders itself; the mask keeps the permission bits and drops the
  // file type.
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/new/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Tools, ProjectBoundaryOfTheStrictProfiles) {
  fs::create_directories(root_ + "/p");
  fs::create_directories(root_ + "/q");
  fs::create_symlink(root_ + "/q", root_ + "/p/lq");
  // The text begins with the project root but leads to q, so a plain comparison of prefixes would
  // let it through.
  const std::string outside = root_ + "/p/../q/x";
  for (std::string profile : {"team", "enterprise-compliance"}) {
    auto s = Make(profile);
    s->ProjectRoot = root_ + "/p";
    EXPECT_EQ(Call(*s, "write_file", {{"path", outside}, {"content", "x"}}),
              (Answer{"corvd " + profile + " profile: write to '" + outside + "' is outside project root '" + root_ +
                          "/p' and requires approval. Use the Corvendal approval UI to authorize this write.",
                      true}));
    // Here a link leads out of the project. The file does not exist, yet the answer is about the
    // boundary, so that check comes before the file is opened.
    EXPECT_EQ(Call(*s, "edit_file", {{"path", "p/lq/y"}, {"old_string", ""}, {"new_string", "x"}}),
              (Answer{"corvd " + profile + " profile: edit to 'p/lq/y' is outside project root '" + root_ +
                          "/p' and requires approval. Use the Corvendal approval UI to authorize this edit.",
                      true}));
    EXPECT_EQ(Call(*s, "write_file", {{"path", "p/in.txt"}, {"content", "in"}}).text, "wrote 2 bytes to p/in.txt");
  }
  EXPECT_FALSE(fs::exists(root_ + "/q/x"));
  auto personal = Make("personal");
  personal->ProjectRoot = root_ + "/p";
  // The very path refused twice above is written under the personal profile, which has no such
  // boundary.
  EXPECT_EQ(Call(*personal, "write_file", {{"path", outside}, {"content", "x"}}).text, "wrote 1 bytes to " + outside);
  EXPECT_EQ(ReadText(root_ + "/q/x"), "x");

  // A project below a linked folder is the same project.
  fs::create_symlink(root_ + "/p", root_ + "/plink");
  auto team = Make("team");
  team->ProjectRoot = root_ + "/plink";
  // The root is given through the link and the file by its real path; they agree only once both
  // are resolved.
  EXPECT_EQ(Call(*team, "write_file", {{"path", root_ + "/p/b.txt"}, {"content", "b"}}).text,
            "wrote 1 bytes to " + root_ + "/p/b.txt");
}

TEST_F(Tools, ShadowStaging) {
  WriteText(root_ + "/p/src/main.txt", "one two three");
  fs::create_directories(root_ + "/shadow");
  for (std::string profile : {"personal", "team"}) {
    // Each profile starts without a shadow folder, so the first staged write has to create it.
    fs::remove_all(root_ + "/shadow");
    auto s = Make(profile);
    s->ProjectRoot = root_ + "/p";
    s->ShadowRoot = root_ + "/shadow";
    // Inside the project: staged; the project file stays as it was.
    EXPECT_EQ(Call(*s, "write_file", {{"path", "p/new/file.txt"}, {"content", "staged"}}).text,
              "wrote 6 bytes to p/new/file.txt");
    // The place in the shadow folder is relative to the project root: p/new/file.txt becomes
    // new/file.txt.
    EXPECT_EQ(ReadText(root_ + "/shadow/new/file.txt"), "staged");
    EXPECT_FALSE(fs::exists(root_ + "/p/new/file.txt"));
    // Two edits of one file: the second builds on the staged first.
    EXPECT_EQ(Call(*s, "edit_file", {{"path", "p/src/main.txt"}, {"old_string", "one"}, {"new_string", "1"}}).text,
              "edited p/src/main.txt");
    EXPECT_EQ(Call(*s, "edit_file", {{"path", "p/src/main.txt"}, {"old_string", "two"}, {"new_string", "2"}}).text,
              "edited p/src/main.txt");
    // Had the second edit started from the project's file, this would read "one 2 three".
    EXPECT_EQ(ReadText(root_ + "/shadow/src/main.txt"), "1 2 three");
    EXPECT_EQ(ReadText(root_ + "/p/src/main.txt"), "one two three");
    // The file at the path is read also in a shadow session.
    EXPECT_EQ(Call(*s, "read_file", {{"path", "p/src/main.txt"}}).text, "one two three");
  }
  // Outside the project (personal): written in place.
  auto s = Make("personal");
  s->ProjectRoot = root_ + "/p";
  s->ShadowRoot = root_ + "/shadow";
  // The file has no place relative to the project root, so it goes straight to its path and the
  // shadow folder gets nothing.
  EXPECT_EQ(Call(*s, "write_file", {{"path", "elsewhere.txt"}, {"content", "here"}}).text,
            "wrote 4 bytes to elsewhere.txt");
  EXPECT_EQ(ReadText(root_ + "/elsewhere.txt"), "here");
  EXPECT_FALSE(fs::exists(root_ + "/shadow/elsewhere.txt"));
}

}  // namespace
}  // namespace corvd::mcptools
