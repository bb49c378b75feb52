/*
 * Starts real child processes, mostly small shell scripts, and checks what the parent can observe
 * and control: output, exit status, environment, descriptors, groups, deadlines and signals. Shell
 * builds the options, Process::Start turns them into a handle, Communicate feeds and drains the
 * pipes, and Wait collects the status; RunShell does this whole round for scripts that end by
 * themselves. Tests of running children use the handle directly and end the child through it. Some
 * tests change the environment, the working folder or a signal handler of the test program itself
 * and put it back afterwards, since later children inherit them.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.hpp"
#include "support/temp_dir.hpp"

using namespace corvd::base;
using namespace std::chrono_literals;

namespace {

// All three streams are pipes, so a test can write input and read output and errors apart. The
// script sits in argv[2], where a test may replace it later.
ProcessOptions Shell(const std::string& script) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  o.stdinMode = Stdio::Pipe;
  o.stdoutMode = Stdio::Pipe;
  o.stderrMode = Stdio::Pipe;
  return o;
}

// Runs a script to its end and returns its output.
ProcessOutput RunShell(ProcessOptions o, ExitStatus* status = nullptr, std::string_view input = {}) {
  // A failed start is recorded as a test failure and then yields empty output, because the handle
  // must not be dereferenced without a value.
  auto p = Process::Start(o);
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  if (!p) return {};
  // The pipes are drained before the wait: a child blocked on a full pipe would not exit, and
  // waiting first would hang.
  auto out = (*p)->Communicate(input);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  auto st = (*p)->Wait();
  EXPECT_TRUE(st.has_value());
  if (status && st) *status = *st;
  return out ? *out : ProcessOutput{};
}

// True once pid is gone or a zombie waiting for its new parent.
bool ProcessEnded(pid_t pid) {
  // The end may come shortly after the kill, so it is polled for: 200 rounds of 10 ms, about 2
  // seconds.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    // The line reads like "123 (sleep) S 1 ...". The name in brackets may itself hold spaces or
    // brackets, so the search starts from the last ")"; the state letter is two characters further
    // on.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(Process, ExitStatusAndCapturedStreams) {
  ExitStatus st;
  // cat copies the input to the output and ends when the input is closed, so this also checks that
  // Communicate closes the pipe after writing.
  auto out = RunShell(Shell("cat; echo to-err >&2; exit 3"), &st, "hello\n");
  EXPECT_EQ(out.out, "hello\n");
  EXPECT_EQ(out.err, "to-err\n");
  EXPECT_EQ(st.code, 3);
  EXPECT_FALSE(st.Success());
  EXPECT_EQ(st.String(), "exit status 3");

  // $$ is the shell's own process id, so the shell dies from the signal rather than exiting with a
  // code.
  RunShell(Shell("kill -TERM $$"), &st);
  EXPECT_EQ(st.signal, SIGTERM);
  EXPECT_EQ(st.String(), "signal: terminated");
}

TEST(Process, LargeOutputDoesNotDeadlock) {
  // Both pipes fill past their buffers while input is still being written.
  std::string input(1 << 20, 'x');
  ExitStatus st;
  auto out = RunShell(Shell("cat; head -c 300000 /dev/zero >&2"), &st, input);
  // The input is 1 << 20 = 1048576 bytes and must come back whole, while 300000 bytes arrive on
  // the other pipe. Writing and reading have to take turns, or parent and child would each wait
  // for the other.
  EXPECT_EQ(out.out.size(), input.size());
  EXPECT_EQ(out.err.size(), 300000u);
  EXPECT_TRUE(st.Success());
}

TEST(Process, EnvironmentInheritedOrExact) {
  setenv("CORVD_TEST_INHERITED", "kept", 1);
  setenv("CORVD_TEST_REPLACED", "old", 1);
  ProcessOptions o = Shell("echo \"$CORVD_TEST_INHERITED:$CORVD_TEST_REPLACED:$CORVD_TEST_NEW\"");
  // With inheritance on, these entries are laid over the parent's environment: one replaces an
  // inherited value, the other adds a name, and the remaining variable passes through.
  o.env = {{"CORVD_TEST_REPLACED", "new"}, {"CORVD_TEST_NEW", "added"}};
  EXPECT_EQ(RunShell(o).out, "kept:new:added\n");

  o.inheritEnv = false;
  // The form ${NAME-unset} prints "unset" when the variable does not exist, which tells a missing
  // variable from an empty one. The count is 2 because just the two names in the option list reach
  // the child.
  o.argv[2] = "echo \"${CORVD_TEST_INHERITED-unset}:$CORVD_TEST_NEW\"; env | grep -c CORVD_TEST_";
  EXPECT_EQ(RunShell(o).out, "unset:added\n2\n");
  unsetenv("CORVD_TEST_INHERITED");
  unsetenv("CORVD_TEST_REPLACED");
}

TEST(Process, WorkingFolderAndOwnGroup) {
  corvd::testing::TempDir dir;
  // Field 5 of the stat line is the process group. $$ stays the shell's id even though cut runs as
  // a process of its own.
  ProcessOptions o = Shell("pwd; cut -d' ' -f5 /proc/$$/stat");
  o.dir = dir.Path();
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  auto out = (*p)->Communicate();
  ASSERT_TRUE(out.has_value());
  auto lines = Split(TrimSpace(out->out), "\n");
  ASSERT_EQ(lines.size(), 2u) << out->out;
  // The shell may report the folder with symbolic links resolved, so the expected path is resolved
  // as well.
  EXPECT_EQ(lines[0], std::filesystem::canonical(dir.Path()).string());
  EXPECT_EQ(std::string(TrimSpace(lines[1])), std::to_string((*p)->Pid()));  // leads its own group
  EXPECT_TRUE((*p)->Wait().has_value());
}

TEST(Process, SessionOfItsOwn) {
  // Fields 5 and 6 are the process group and the session. Both equal the child's own id when it
  // leads them.
  ProcessOptions o = Shell("cut -d' ' -f5,6 /proc/$$/stat");
  o.newSession = true;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  auto out = (*p)->Communicate();
  ASSERT_TRUE(out.has_value());
  std::string pid = std::to_string((*p)->Pid());
  EXPECT_EQ(std::string(TrimSpace(out->out)), pid + " " + pid);  // leads its group and its session
  EXPECT_TRUE((*p)->Wait().has_value());
}

TEST(Process, OnlyStandardStreamsReachTheChild) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  // A duplicate made by dup2 does not carry close-on-exec either. The number 77 lies far above the
  // standard streams, so closing just the next few descriptors would not be enough.
  int high = ::dup2(leaked, 77);
  ASSERT_EQ(high, 77);
  // SIGPIPE ignored here (as in main) must be back to default in the child.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  // The listing is of the shell's descriptors, not those of ls, which holds another one open for
  // the folder it reads.
  auto out = RunShell(Shell("grep SigIgn /proc/self/status; ls /proc/$$/fd"));
  std::signal(SIGPIPE, old);
  ::close(leaked);
  ::close(high);
  auto lines = Split(TrimSpace(out.out), "\n");
  ASSERT_GE(lines.size(), 2u) << out.out;
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1. SIGPIPE is 13 on Linux, so the
  // tested bit is 12, or 0x1000.
  unsigned long long ignored = std::stoull(std::string(TrimSpace(TrimPrefix(lines[0], "SigIgn:"))), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << lines[0];
  // With the mask line gone, the remaining lines are the descriptor numbers.
  lines.erase(lines.begin());
  EXPECT_EQ(lines, (std::vector<std::string>{"0", "1", "2"})) << "the child saw descriptors: " << out.out;
}

// A child ends with the program, not with the thread that happened to start it: request
// threads come and go while the upstreams they started live on.
TEST(Process, AChildOutlivesTheThreadThatStartedIt) {
  // The handle is kept outside the thread, so the end of the thread does not destroy it along with
  // the lambda's locals.
  std::unique_ptr<Process> p;
  std::thread([&] {
    auto started = Process::Start(Shell("sleep 600"));
    // A failed assertion here leaves just the lambda, which is why the handle is checked again
    // after the join.
    ASSERT_TRUE(started);
    p = std::move(*started);
  }).join();
  ASSERT_TRUE(p);
  // The thread has been joined by now. A child bound to it would be dead well within this second
  // and a half.
  auto st = p->WaitFor(std::chrono::milliseconds(1500));
  ASSERT_TRUE(st);
  // There are two layers: the outer result says that waiting worked, the inner optional is empty
  // while the child still runs.
  EXPECT_FALSE(st->has_value()) << "ended: " << (*st)->String();
  EXPECT_TRUE(p->Kill());
  EXPECT_TRUE(p->Wait());
}

TEST(Process, HandedOnDescriptorsArriveInOrderAndNothingElse) {
  // Handed on in the reverse of their numbers: the first pipes of a test program tend to sit at 3
  // and up, where moving one into place could close the other.
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  ::write(a[1], "first", 5);
  ::write(b[1], "second", 6);
  ::close(a[1]);
  ::close(b[1]);
  // Both write ends are closed by now; otherwise cat would wait for more input and not reach its
  // end.
  ProcessOptions o = Shell("cat <&3; echo; cat <&4; echo; ls /proc/$$/fd");
  o.stdoutMode = Stdio::Pipe;
  // The position in the list decides the number in the child: entry 0 becomes descriptor 3 and
  // entry 1 becomes 4. So "second" is read from 3 although its pipe was made later.
  o.extraFds = {b[0], a[0]};
  auto p = Process::Start(o);
  ASSERT_TRUE(p);
  auto out = (*p)->Communicate({});
  ASSERT_TRUE(out);
  EXPECT_TRUE((*p)->Wait().has_value());
  // The parent's copies stay open after the start and remain the caller's to close.
  for (int fd : {a[0], b[0]}) ::close(fd);
  EXPECT_EQ(out->out, "second\nfirst\n0\n1\n2\n3\n4\n");
}

TEST(Process, WaitForKillAndTerminate) {
  ProcessOptions o = Shell("sleep 30");
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value());
  // Running out of time is not an error here: the call succeeds with an empty optional.
  auto early = (*p)->WaitFor(20ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  EXPECT_FALSE((*p)->Exited().has_value());
  ASSERT_TRUE((*p)->Kill().has_value());
  auto st = (*p)->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_TRUE((*p)->Kill().has_value());  // after reaping: nothing to do, no error
  // The status is remembered after the child has been collected, so asking again still gives the
  // signal.
  EXPECT_EQ((*p)->Exited()->signal, SIGKILL);

  // exec replaces the shell with sleep, so the signal reaches the very process that the handle
  // stands for.
  auto q = Process::Start(Shell("exec sleep 30"));
  ASSERT_TRUE(q.has_value());
  ASSERT_TRUE((*q)->Terminate().has_value());
  EXPECT_EQ((*q)->Wait()->signal, SIGTERM);
}

TEST(Process, WaitWithContextStopsAtDeadline) {
  auto p = Process::Start(Shell("sleep 30"));
  ASSERT_TRUE(p.has_value());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto st = (*p)->Wait(ctx);
  ASSERT_FALSE(st.has_value());
  // Unlike WaitFor, waiting with a context reports the passed deadline as an error. It ends the
  // wait, not the child.
  EXPECT_TRUE(st.error().Is(ErrorKind::DeadlineExceeded));
  EXPECT_FALSE((*p)->Exited().has_value());  // still running until killed
  ASSERT_TRUE((*p)->Kill().has_value());
  EXPECT_EQ((*p)->Wait(Context::Background())->signal, SIGKILL);
}

TEST(Process, CloseWithTimeoutEndsAWillingChildAtOnce) {
  // The discarded output cannot block the child, and cat ends with its input. The code 4 then
  // shows that the shell went on to its last command instead of being killed.
  auto p = Process::Start(Shell("cat >/dev/null; exit 4"));
  ASSERT_TRUE(p.has_value());
  auto st = (*p)->CloseWithTimeout(10s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 4);  // ended on its own when its input closed
}

TEST(Process, CloseWithTimeoutKillsStubbornChildAndItsGroup) {
  // The shell ignores the end of its input and keeps a grandchild running.
  auto p = Process::Start(Shell("trap '' TERM; sleep 60 & echo $!; wait"));
  ASSERT_TRUE(p.has_value());
  // Reading this line gives the grandchild's id. It also proves that the trap is already set,
  // because the shell prints it afterwards.
  LineReader reader((*p)->StdoutFd());
  auto line = reader.ReadLine();
  ASSERT_TRUE(line.has_value() && line->has_value());
  pid_t grandchild = std::stoi(**line);

  auto started = std::chrono::steady_clock::now();
  // An ignored signal stays ignored in programs the shell starts, so sleep does not react to TERM
  // either. After 200 ms the kill has to reach the whole group.
  auto st = (*p)->CloseWithTimeout(200ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->signal, SIGKILL);
  // The lower bound shows that the child was given its full time before the kill.
  EXPECT_GE(took, 200ms);
  // The grandchild is not a child of this program and cannot be waited for, so its end is read
  // from /proc.
  EXPECT_TRUE(ProcessEnded(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST(Process, CloseWithAGraceAsksTheGroupToEndBeforeKillingIt) {
  // The two numbers exclude each other: a normal exit has signal 0, and an end by signal has code
  // -1.
  struct Case {
    const char* script;
    int code, signal;
  } cases[] = {
      // It finishes what it writes when asked to end.
      {"trap 'echo finished; exit 7' TERM; sleep 60 & wait", 7, 0},
      // It ignores the request: killed once the grace has passed.
      {"trap '' TERM; sleep 60 & wait", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    auto p = Process::Start(Shell(c.script));
    ASSERT_TRUE(p.has_value());
    std::this_thread::sleep_for(100ms);  // its trap is set
    // Neither outcome is the sleep's own end: the trap's code, or the kill after the grace.
    auto st = (*p)->CloseWithTimeout(100ms, 500ms);
    // The first time-out covers closing the input, which neither script reads, so both get as far
    // as the request to end. The first script then exits with 7 from its trap; the second uses up
    // the grace and is killed.
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(st->code, c.code) << c.script;
    EXPECT_EQ(st->signal, c.signal) << c.script;
  }
}

// These failures have to come out of Start itself, as messages, and not as the exit status of a
// child that could not run its program.
TEST(Process, StartErrors) {
  struct Case {
    ProcessOptions options;
    std::string want;
  };
  ProcessOptions missingDir = Shell("true");
  missingDir.dir = "/nonexistent-corvd-dir";
  // A bare name is searched for in PATH, while a name with a slash is taken as a path. That gives
  // the two different messages for a missing program.
  ProcessOptions notFound;
  notFound.argv = {"corvd-no-such-program"};
  ProcessOptions badPath;
  badPath.argv = {"/nonexistent-corvd/prog"};
  ProcessOptions empty;
  const Case cases[] = {
      {missingDir, "chdir /nonexistent-corvd-dir: no such file or directory"},
      {notFound, "exec: \"corvd-no-such-program\": executable file not found in $PATH"},
      {badPath, "exec: \"/nonexistent-corvd/prog\": stat /nonexistent-corvd/prog: no such file or directory"},
      {empty, "exec: no command"},
  };
  for (const auto& c : cases) {
    auto p = Process::Start(c.options);
    ASSERT_FALSE(p.has_value()) << c.want;
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST(Process, NullAndDescriptorStreams) {
  corvd::testing::TempDir dir;
  // The descriptor is marked close-on-exec, yet the child must still be able to write to it as its
  // standard output.
  int fd = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ProcessOptions o;
  o.argv = {"sh", "-c", "cat; echo written"};  // stdin is /dev/null: cat ends at once
  o.stdoutMode = Stdio::Fd;
  o.stdoutFd = fd;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // A stream without a pipe has no descriptor on the parent's side, which is reported as -1.
  EXPECT_EQ((*p)->StdinFd(), -1);
  EXPECT_EQ((*p)->StdoutFd(), -1);
  EXPECT_TRUE((*p)->Wait()->Success());
  ::close(fd);
  std::ifstream in(dir / "out.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "written\n");
}

TEST(LookPath, SearchesPath) {
  corvd::testing::TempDir dir;
  const std::string tool = dir / "corvd-test-tool";
  { std::ofstream(tool) << "#!/bin/sh\n"; }
  ::chmod(tool.c_str(), 0755);
  const std::string plain = dir / "not-executable";
  { std::ofstream(plain) << "x"; }

  // The value is copied because the calls to setenv below may invalidate the pointer that getenv
  // returned.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The first folder does not exist, so the search has to pass over it and go on.
  setenv("PATH", ("/nonexistent:" + dir.Path()).c_str(), 1);
  EXPECT_EQ(*LookPath("corvd-test-tool"), tool);
  EXPECT_FALSE(LookPath("not-executable").has_value());
  EXPECT_EQ(*LookPath(tool), tool);
  // A name with a slash skips the search, so the reason for the refusal can be told: the file is
  // there but may not be executed.
  EXPECT_EQ(LookPath(plain).error().Message(), "exec: " + Quote(plain) + ": permission denied");

  setenv("PATH", ".", 1);
  std::string oldCwd = std::filesystem::current_path();
  // The tool would be found through "." from here, and that is what must be refused. Folder and
  // PATH are restored before the assertions, so a failure does not leave them changed for later
  // tests.
  std::filesystem::current_path(dir.Path());
  auto rel = LookPath("corvd-test-tool");
  std::filesystem::current_path(oldCwd);
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().Message(),
            "exec: \"corvd-test-tool\": cannot run executable found relative to current directory");
  EXPECT_TRUE(LookPath("sh").has_value());
}

TEST(ExecutablePath, IsThisProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->ends_with("/base_test")) << *path;
}
