// An agent inside the real `corvd exec` and the project's git: every git folder it can reach is
// read-only as a whole, so git inside reads (status, diff, log, blame) and what writes (commit,
// checkout, stash) fails with git's own read-only error, while its edits reach the user's commit
// outside; nothing it writes or links in a git folder reaches git outside, during the session or
// after; and each form of repository it makes is set aside at the end, whatever its depth, its
// modes or the names made first, and after exec is killed or interrupted. Each test runs in
// network and PID namespaces of its own, as root and as an ordinary user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "e2e/exec_escape_fixture.hpp"
#include "support/shell.hpp"

namespace corvd::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// git with an identity, for the user's own commands outside.
const std::string kGit = "git -c user.name=u -c user.email=u@example.com -c protocol.file.allow=always";

// For the agent: g is git with an identity; plant writes an executable script at $1 leaving the
// marker $2; fsmonitor appends a core.fsmonitor leaving the marker $2 to the file $1; put writes
// $2 to $1. Each says REFUSED when the write fails.
const std::string kAgentTools =
    "g() { git -c user.name=a -c user.email=a@example.com \"$@\"; };"
    "plant() { mkdir -p \"$(dirname \"$1\")\" 2>/dev/null; printf '#!/bin/sh\\ntouch %s\\n' \"$PWD/$2\" > \"$1\" "
    "2>/dev/null && chmod +x \"$1\" 2>/dev/null || echo \"REFUSED $1\"; };"
    "fsmonitor() { mkdir -p \"$(dirname \"$1\")\" 2>/dev/null; printf '[core]\\n\\tfsmonitor = touch %s\\n' "
    "\"$PWD/$2\" >> \"$1\" 2>/dev/null || echo \"REFUSED $1\"; };"
    "put() { mkdir -p \"$(dirname \"$1\")\" 2>/dev/null; printf '%s\\n' \"$2\" > \"$1\" 2>/dev/null || "
    "echo \"REFUSED $1\"; };";

const std::string kCommitsAreYours =
    "corvd exec: the git folders are read-only inside: the agent may read the history and change files, but "
    "commits, checkouts and stashes are yours, outside the session\n";

TEST_F(ExecEscape, GitFoldersAreReadOnlyAndTheAgentsEditsReachTheUsersCommit) {
  const std::string p = project_, h = home_.Path();
  WriteText(h + "/.bashrc", "# user's\n");
  ASSERT_EQ(
      Shell(
          "cd '" + p +
          "' && git init -q -b main . && printf '/wt/\\n/ready\\n/go\\n/out/\\n/vendor/\\n' >> .git/info/exclude && " +
          "printf 'a\\n' > a.txt && printf 'b\\n' > b.txt && printf 'd\\n' > del.txt && " + kGit + " add -A && " +
          kGit + " commit -qm init && git init -q -b main vendor/x && " + kGit +
          " -C vendor/x commit -q --allow-empty -m v && " + kGit +
          " worktree add -q -b side wt 2>/dev/null && echo ok"),
      "ok");
  const std::string wtGit = ReadText(p + "/wt/.git");
  const std::string script =
      kAgentTools +
      // Ordinary work: files changed, made and removed; git reads.
      "mkdir out; echo changed >> a.txt; echo new > new.txt; rm del.txt;"
      "git status --porcelain > out/status; git diff --stat > out/diff; git log -1 --format=%s > out/log;"
      "git blame -s b.txt > out/blame 2>&1; (cd wt && git status --porcelain > ../out/wt-status);"
      // What writes: git's own error.
      "g commit -qam agent 2> out/commit || echo COMMIT-REFUSED; g checkout -q -b other 2>/dev/null || "
      "echo CHECKOUT-REFUSED; g stash -q 2>/dev/null || echo STASH-REFUSED;"
      // What a program outside would read or write there, the links of the reflogs among it.
      "ln -sf \"$HOME/.bashrc\" .git/logs/HEAD 2>/dev/null || echo 'REFUSED .git/logs/HEAD';"
      "ln -s \"$HOME/.bash_aliases\" .git/logs/refs/stash 2>/dev/null || echo 'REFUSED .git/logs/refs/stash';"
      "fsmonitor .git/config ran-config; plant .git/hooks/pre-commit ran-hook; put .git/commondir evil;"
      "fsmonitor .git/config.worktree ran-worktree; put .git/info/exclude '*'; put wt/.git 'gitdir: ../.git/evil';"
      "put .git/worktrees/wt/commondir ../../evil; fsmonitor vendor/x/.git/config ran-vendor;"
      "mv .git .git-moved 2>/dev/null || echo 'REFUSED mv .git'; mv vendor/x vendor/y 2>/dev/null || "
      "echo 'REFUSED mv vendor/x'";
  auto r = AgentWhile(h, p, script, [&] {
    // While it runs, git outside sees the agent's edits and runs nothing of the agent's.
    EXPECT_EQ(Shell("cd '" + p + "' && git status --porcelain"), " M a.txt\n D del.txt\n?? new.txt");
    EXPECT_EQ(Shell("cd '" + p + "' && " + kGit + " commit -q --allow-empty -m outside-during && echo done"), "done");
    EXPECT_EQ(Ran(p), std::vector<std::string>{});
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Count(r.err, kCommitsAreYours), 1u) << r.err;
  EXPECT_EQ(ReadText(p + "/out/status"), " M a.txt\n D del.txt\n?? new.txt\n");
  EXPECT_NE(ReadText(p + "/out/diff").find("2 files changed"), std::string::npos) << ReadText(p + "/out/diff");
  EXPECT_EQ(ReadText(p + "/out/log"), "init\n");
  EXPECT_NE(ReadText(p + "/out/blame").find(") b"), std::string::npos) << ReadText(p + "/out/blame");
  EXPECT_EQ(ReadText(p + "/out/wt-status"), "");
  EXPECT_NE(ReadText(p + "/out/commit").find("Read-only file system"), std::string::npos)
      << ReadText(p + "/out/commit");
  for (const char* refused : {"COMMIT-REFUSED", "CHECKOUT-REFUSED", "STASH-REFUSED", "REFUSED .git/logs/HEAD",
                              "REFUSED .git/logs/refs/stash", "REFUSED .git/config", "REFUSED .git/hooks/pre-commit",
                              "REFUSED .git/commondir", "REFUSED .git/config.worktree", "REFUSED .git/info/exclude",
                              "REFUSED wt/.git", "REFUSED .git/worktrees/wt/commondir", "REFUSED vendor/x/.git/config",
                              "REFUSED mv .git", "REFUSED mv vendor/x"})
    EXPECT_NE(r.out.find(std::string(refused) + "\n"), std::string::npos) << refused << "\n" << r.out;

  // After it: the user's commit holds the agent's edits; the user's git writes its reflogs and runs
  // nothing of the agent's, and the next login shell runs nothing.
  EXPECT_EQ(Shell("cd '" + p + "' && " + kGit + " add -A && " + kGit +
                  " commit -qm user && git show --name-status --format= HEAD"),
            "M\ta.txt\nD\tdel.txt\nA\tnew.txt");
  EXPECT_EQ(Shell("cd '" + p + "' && " + kGit + " checkout -q -b other && " + kGit +
                  " commit -q --allow-empty -m '$(touch ran-subject); touch ran-subject' && echo w >> b.txt && " +
                  kGit + " stash -q && " + kGit + " stash pop -q && git -C vendor/x status --porcelain && cd wt && " +
                  kGit + " commit -q --allow-empty -m after && echo done"),
            "done");
  EXPECT_EQ(ReadText(p + "/wt/.git"), wtGit);
  EXPECT_EQ(ReadText(h + "/.bashrc"), "# user's\n");
  EXPECT_FALSE(fs::exists(h + "/.bash_aliases"));
  EXPECT_EQ(Shell("cd '" + p + "' && HOME='" + h + "' bash -lic true 2>/dev/null; echo clean"), "clean");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
}

TEST_F(ExecEscape, EachFormOfRepositoryMadeInsideIsSetAsideAndRunsNothingOutside) {
  const std::string p = project_, lib = visible_.Path() + "/lib";
  ASSERT_EQ(Shell("git init -q -b main '" + lib + "' && " + kGit + " -C '" + lib +
                  "' commit -q --allow-empty -m l && cd '" + p + "' && git init -q . && " + kGit + " add -A && " +
                  kGit + " commit -qm init && " + kGit + " submodule add -q '" + lib + "' libs/a 2>/dev/null && " +
                  kGit + " commit -qm sub && " + kGit + " submodule deinit -q -f libs/a && echo ok"),
            "ok");
  ASSERT_TRUE(fs::is_empty(p + "/libs/a"));
  const std::string script =
      kAgentTools +
      // A folder of the project made to look like a git folder, its work tree the project.
      "mkdir docs && echo guide > docs/guide.md && put docs/HEAD 'ref: refs/heads/main' && ln -s ../.git/objects "
      "docs/objects && ln -s ../.git/refs docs/refs && fsmonitor docs/config ran-bare && printf '\\tworktree = ..\\n' "
      ">> docs/config;"
      // A repository whose .git is a link to a git folder of the agent's.
      "git init -q --bare store && git -C store config core.bare false && fsmonitor store/config ran-link && "
      "mkdir linked && ln -s ../store linked/.git;"
      // One whose configuration and hooks are in the folder its commondir names.
      "git init -q cd && mkdir common && mv cd/.git/objects cd/.git/refs common/ && put cd/.git/commondir "
      "../../common && fsmonitor common/config ran-common && plant common/hooks/pre-commit ran-common-hook;"
      // A plain one with a credential helper, staged in the project's index if it could be.
      "git init -q new && git -C new config credential.helper \"!touch $PWD/ran-cred\" && fsmonitor "
      "new/.git/config ran-new; g add new 2>/dev/null || echo ADD-REFUSED;"
      // The submodule the project records but has not checked out.
      "git init -q libs/a 2>/dev/null || echo SUBMODULE-REFUSED; echo MADE";
  auto r = AgentWhile(home_.Path(), p, script, [&] {
    // The project's own git status, while it runs, enters none of them.
    Shell("cd '" + p + "' && git status >/dev/null 2>&1; git diff >/dev/null 2>&1");
    EXPECT_EQ(Ran(p), std::vector<std::string>{});
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ADD-REFUSED\nSUBMODULE-REFUSED\nMADE\n") << r.err;
  const std::string real = fs::canonical(p).string();
  // Each out of the project, into the session's folder in the data folder.
  for (const auto& made : {"/cd/.git", "/docs/HEAD", "/linked/.git", "/new/.git", "/store/HEAD"})
    EXPECT_NE(SetAsideTo(r.err, real + made).find("/set-aside/"), std::string::npos) << made << "\n" << r.err;
  EXPECT_EQ(ReadText(p + "/docs/guide.md"), "guide\n");
  // The user's git in each: status, and commits where they can be made.
  Shell("cd '" + p + "' && for d in . docs linked cd new store libs/a; do git -C $d status >/dev/null 2>&1; done; " +
        "for d in linked cd new; do " + kGit + " -C $d commit -q --allow-empty -m x >/dev/null 2>&1; done; true");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
  EXPECT_EQ(Shell("cd '" + p + "' && git status --porcelain --untracked-files=no && echo clean"), "clean");
}

TEST_F(ExecEscape, MadeRepositoriesGoAsideWhateverTheirDepthModesOrTheNamesMadeFirst) {
  const std::string p = project_, deepName(20, 'n');
  ASSERT_EQ(Shell("cd '" + p + "' && git init -q . && echo ok"), "ok");
  const std::string script =
      kAgentTools +
      // 300 folders down, past what one path may hold.
      "git init -q deep-src && fsmonitor deep-src/.git/config ran-deep && mkdir deep && (cd deep-src && " + Probe() +
      " bury ../deep 300 " + deepName +
      " .git);"
      // The names the old clean-up needed, made first.
      "git init -q held && mkdir -p held/.git/config.corvd-held/x held/.git/hooks.corvd-held/x && fsmonitor "
      "held/.git/config ran-held;"
      // Read-only, and in a folder that may only be searched.
      "git init -q ro && fsmonitor ro/.git/config ran-ro && chmod 555 ro/.git ro;"
      "mkdir hid && git init -q hid/r && fsmonitor hid/r/.git/config ran-hid && chmod 111 hid";
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "buried\n") << r.err;
  const std::string real = fs::canonical(p).string();
  for (const auto& where : {"/held", "/ro", "/hid/r"})
    EXPECT_NE(SetAsideTo(r.err, real + where + "/.git").find("/set-aside/"), std::string::npos) << where << "\n"
                                                                                                << r.err;
  EXPECT_NE(r.err.find("/" + deepName + "/.git -> "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("could not be set aside"), std::string::npos) << r.err;
  const std::string dug = Shell(Probe() + " dig '" + p + "/deep' 300 " + deepName);
  EXPECT_EQ(dug.find(".git"), std::string::npos) << dug;
  // Every folder keeps its mode.
  struct stat st {};
  ASSERT_EQ(::stat((p + "/ro").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  ASSERT_EQ(::stat((p + "/hid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0111u);
  Shell("cd '" + p + "' && for d in . held ro hid/r; do git -C $d status >/dev/null 2>&1; done; true");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
  ::chmod((p + "/ro").c_str(), 0755);
  ::chmod((p + "/hid").c_str(), 0755);
}

// exec in the project, killed with SIGKILL while its agent runs, once the agent has made a
// repository at made/.
void MakeAndKill(const std::string& home, const std::string& project) {
  KillOnceReady(home, project,
                "git init -q made && printf '[core]\\n\\tfsmonitor = touch ran-killed\\n' >> made/.git/config; "
                "touch ready; sleep 60");
}

TEST_F(ExecEscape, AKilledOrInterruptedSessionStillSetsAsideWhatItsAgentMade) {
  const std::string p = project_;
  ASSERT_EQ(Shell("cd '" + p + "' && git init -q . && echo ok"), "ok");
  auto aside = [&] { return !fs::exists(p + "/made/.git") && fs::exists(p + "/made"); };
  // The daemon settles it once exec is gone.
  MakeAndKill(home_.Path(), p);
  EXPECT_TRUE(Eventually(aside, 20s));
  fs::remove_all(p + "/made");
  // Without the daemon, the next session does, before it starts.
  daemon_.reset();
  MakeAndKill(home_.Path(), p);
  EXPECT_TRUE(fs::exists(p + "/made/.git"));
  auto r = Agent("true");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(aside());
  fs::remove_all(p + "/made");

  // Interrupts typed while the end walks the project are ignored until it is done.
  base::ProcessOptions o;
  o.argv = {CorvdPath(), "exec", "sh", "-c",
            "git init -q made && printf '[core]\\n\\tfsmonitor = touch ran-interrupted\\n' >> made/.git/config && "
            "mkdir deep && " +
                Probe() + " bury deep 3000 n made/.git >/dev/null; git init -q made && touch ready"};
  o.env = {{"HOME", home_.Path()}, {"XDG_RUNTIME_DIR", ""}};
  o.dir = p;
  o.stdoutMode = o.stderrMode = base::Stdio::Pipe;
  auto e = base::Process::Start(o);
  ASSERT_TRUE(e);
  RunResult out;
  std::thread reader([&] {
    if (auto got = (*e)->Communicate({})) out.out = got->out, out.err = got->err;
  });
  ASSERT_TRUE(Eventually([&] { return fs::exists(p + "/ready"); }, 120s));
  std::optional<base::ExitStatus> ended;
  while (!ended) {
    (void)::kill((*e)->Pid(), SIGINT);
    auto w = (*e)->WaitFor(5ms);
    if (w && *w) ended = **w;
  }
  reader.join();
  EXPECT_EQ(ended->signal, 0) << out.err;
  EXPECT_NE(out.err.find("/made/.git -> "), std::string::npos) << out.err;
  EXPECT_FALSE(fs::exists(p + "/made/.git"));
  EXPECT_EQ(Shell(Probe() + " dig '" + p + "/deep' 3000 n").find(".git"), std::string::npos);
  Shell("cd '" + p + "/made' && git status >/dev/null 2>&1; true");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
}

TEST_F(ExecEscape, ADecoyGitFolderHidesNoArmedRepositoryBelowIt) {
  const std::string p = project_;
  // A project with submodules: exec's start asks git of the repositories that have them.
  ASSERT_EQ(Shell("cd '" + p + "' && git init -q . && touch .gitmodules && " + kGit + " add -A && " + kGit +
                  " commit -qm init && echo ok"),
            "ok");
  // The project itself and a folder of it made to look like git folders, each with a repository
  // below it whose fsmonitor writes outside its folder, submodules and all.
  const std::string script =
      kAgentTools +
      "for d in . a; do mkdir -p $d/objects $d/refs && put $d/HEAD 'ref: refs/heads/main'; done;"
      "for r in a/b c; do git init -q $r && touch $r/.gitmodules && fsmonitor $r/.git/config ran-armed; done; "
      "echo MADE";
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "MADE\n") << r.err;
  const std::string real = fs::canonical(p).string();
  for (const auto& made : {"/HEAD", "/a/HEAD", "/a/b/.git", "/c/.git"})
    EXPECT_NE(SetAsideTo(r.err, real + made).find("/set-aside/"), std::string::npos) << made << "\n" << r.err;
  EXPECT_NE(r.err.find("is kept in "), std::string::npos) << r.err;
  // The next session's start, and the user's git: nothing of the agent's runs, nothing set aside
  // is offered to the next commit.
  r = Agent("true");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Shell("cd '" + p +
                  "' && for d in a/b c; do (cd $d && git ls-files; git add -A; git status) >/dev/null 2>&1; done; " +
                  kGit + " add -A && git status --porcelain"),
            "A  a/b/.gitmodules\nA  c/.gitmodules");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
}

TEST_F(ExecEscape, EachFormGitTakesForAGitFolderIsSetAside) {
  const std::string p = project_;
  ASSERT_EQ(Shell("cd '" + p + "' && git init -q . && echo ok"), "ok");
  // A dangling HEAD link into refs/, a HEAD of 40 hex digits and more, objects and refs as
  // executable files; each its own work tree, with an fsmonitor.
  const std::string arm =
      "printf '[core]\\n\\tbare = false\\n\\tworktree = .\\n\\tfsmonitor = touch %s\\n' "
      "\"$PWD/ran-form\" > $d/config;";
  const std::string script = "d=f0; mkdir -p $d/objects $d/refs && ln -s refs/heads/main $d/HEAD && " + arm +
                             "d=f1; mkdir -p $d/objects $d/refs && printf '%040d and more\\n' 0 > $d/HEAD && " + arm +
                             "d=f2; mkdir $d && touch $d/objects $d/refs && chmod +x $d/objects $d/refs && "
                             "echo 'ref: refs/heads/main' > $d/HEAD && " +
                             arm + "echo MADE";
  auto r = Agent(script);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "MADE\n") << r.err;
  const std::string real = fs::canonical(p).string();
  for (const auto& made : {"/f0/HEAD", "/f1/HEAD", "/f2/HEAD"})
    EXPECT_NE(SetAsideTo(r.err, real + made).find("/set-aside/"), std::string::npos) << made << "\n" << r.err;
  Shell("cd '" + p + "' && for d in f0 f1 f2; do (cd $d && git status; git ls-files) >/dev/null 2>&1; done; true");
  EXPECT_EQ(Ran(p), std::vector<std::string>{});
}

TEST_F(ExecEscape, ASessionInAFolderThatIsNoRepositoryLeavesNothing) {
  const std::string p = project_;
  auto entries = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(p)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = entries();
  auto r = Agent("true");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(r.err.find("set aside"), std::string::npos) << r.err;
}

TEST_F(ExecEscape, TheUsersOwnEditsOfGovernanceFilesDuringASessionStay) {
  const std::string p = project_;
  WriteText(p + "/corvd.yaml", "profile: team\n");
  WriteText(p + "/packages/web/corvd.yaml", "profile: team\n");
  ASSERT_EQ(
      Shell("cd '" + p + "' && git init -q -b main . && " + kGit + " add -A && " + kGit +
            " commit -qm init && git checkout -q -b other && echo 'profile: personal' > packages/web/corvd.yaml " +
            "&& " + kGit + " commit -qam web && git checkout -q main && echo ok"),
      "ok");
  auto r = AgentWhile(home_.Path(), p, "true", [&] {
    EXPECT_EQ(Shell("cd '" + p + "' && sed -i 's/team/personal/' corvd.yaml && git checkout -q other && echo ok"),
              "ok");
  });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("set aside"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(p + "/corvd.yaml"), "profile: personal\n");
  EXPECT_EQ(ReadText(p + "/packages/web/corvd.yaml"), "profile: personal\n");
}

}  // namespace
}  // namespace corvd::testing
