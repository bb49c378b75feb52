// Probes and diagnoses against small scripted servers, the fixture MCP server and a local
// HTTP server.
#include "probe/probe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>

#include "base/json.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "probe/classify.hpp"
#include "probe/diagnosis.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;
using namespace corvd::probe;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// A small shell-script server in a temporary folder.
class Scripts {
 public:
  // Returns the path of an executable shell script holding body. The stream is a temporary, closed
  // at the end of its statement, so the text is on disk and the file has no writer left when the
  // script is started; Linux refuses to execute a file still open for writing. A second call with
  // the same name overwrites the first script.
  std::string Make(const std::string& name, const std::string& body) {
    std::string path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

 private:
  // The returned paths lie in this folder, so a Scripts object has to outlive the probes that run
  // them.
  corvd::testing::TempDir dir_;
};

// A readOnlyHint decides first, whatever the name says: true gives read, false gives write.
// Without it the name prefix decides, and a name with no known prefix ends as needs_review.
TEST(ClassifyTool, AnnotationsThenNamePrefixes) {
  boost::json::object readOnly{{"readOnlyHint", true}};
  boost::json::object writable{{"readOnlyHint", false}};
  boost::json::object other{{"destructiveHint", true}};
  struct Case {
    const char* name;
    const boost::json::object* ann;
    const char* cls;
    const char* source;
  };
  // The prefix match ignores case ("GET_User" is read) but needs the underscore: "deleteUser" and
  // "list" stay unclassified. For "purge_cache" the annotations hold only destructiveHint, so the
  // source is still "heuristic".
  const Case cases[] = {
      {"GET_User", nullptr, "read", "heuristic"},     {"deleteUser", nullptr, "needs_review", "unclassified"},
      {"admin_reset", nullptr, "admin", "heuristic"}, {"delete_user", &readOnly, "read", "annotation"},
      {"get_user", &writable, "write", "annotation"}, {"purge_cache", &other, "write", "heuristic"},
      {"Configure_x", nullptr, "admin", "heuristic"}, {"list", nullptr, "needs_review", "unclassified"},
  };
  for (const auto& c : cases) {
    auto [cls, source] = ClassifyTool(c.name, c.ann);
    EXPECT_EQ(cls, c.cls) << c.name;
    EXPECT_EQ(source, c.source) << c.name;
  }
}

// Names come back once each, in order of first appearance. In the second case only X_SECRET
// passes: the others are glued to a small letter, written in small letters, or have nothing before
// the credential word.
TEST(ClassifyStderr, CredentialNamesAreWholeWordsInOrder) {
  struct Case {
    // A std::string and not a const char*, because the last case holds NUL bytes: the s suffix
    // keeps them, where a C string would end at the first. Its "\xff" is a literal of its own,
    // since the A of AWS would otherwise be read as a further hex digit.
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"GITHUB_TOKEN is not set; set API_KEY or GITHUB_TOKEN", {"GITHUB_TOKEN", "API_KEY"}},
      // Whole words of capitals only, with at least one capital before the credential word.
      {"xGITHUB_TOKEN MY_TOKENx db_password SECRET X_SECRET", {"X_SECRET"}},
      {"MY_APIKEY2=, DB_PASS.", {"MY_APIKEY2", "DB_PASS"}},
      {"PATH HOME _KEY 9_TOKEN", {}},
      // Bytes that are no UTF-8 and NUL bytes are word boundaries like any other non-word byte.
      {"\xff"
       "AWS_SECRET\xfe\0OPENAI_API_KEY\0"s,
       {"AWS_SECRET", "OPENAI_API_KEY"}},
  };
  for (const auto& c : cases) {
    // No exit status is passed, so the verdict rests on the text alone: a found name gives
    // missing_credentials, none gives process_crash.
    auto r = classifyStderr(c.text, std::nullopt);
    EXPECT_EQ(r.missing_secrets, c.names) << c.text;
    EXPECT_EQ(r.status, c.names.empty() ? "process_crash" : "missing_credentials") << c.text;
  }
  // A long run of capitals without a credential word, and one with it at the very end: found in
  // one linear pass either way.
  std::string run(1 << 20, 'A');
  // The run is 1 << 20 = 1,048,576 bytes long. A scan starting afresh at each byte would need
  // about 5.5e11 steps, which this test would show by hardly ever ending.
  EXPECT_TRUE(classifyStderr(run, std::nullopt).missing_secrets.empty());
  EXPECT_EQ(classifyStderr(run + "_TOKEN", std::nullopt).missing_secrets, std::vector<std::string>{run + "_TOKEN"});
}

TEST(Diagnosis, ProbeRequestBytes) {
  // The request is compared byte for byte, with its members in alphabetical order. The closing
  // newline belongs to it: over stdio a message ends at the line break, and a server reading by
  // line would wait on without it.
  EXPECT_EQ(ProbeRequest(),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"capabilities\":{},\"clientInfo\":"
            "{\"name\":\"corvd-probe\",\"version\":\"1.0\"},\"protocolVersion\":\"2025-06-18\"}}\n");
  // The third field, error_raw, is empty here and is therefore left out of the JSON instead of
  // being written as "".
  DiagnosisResult r{"missing_credentials", "d", "", {"A_TOKEN"}};
  EXPECT_EQ(base::json::Marshal(ToJson(r)),
            R"({"status":"missing_credentials","diagnosis":"d","missing_secrets":["A_TOKEN"]})");
}

class DiagnoseStdioTest : public ::testing::Test {
 protected:
  // Diagnoses one script without arguments. The limit is only an upper bound, so a script that
  // answers or exits at once does not wait for it. The context carries the deadline, which is why
  // cancel comes after the diagnosis.
  DiagnosisResult Run(const std::string& script, std::chrono::milliseconds limit = 10s,
                      std::vector<std::string> env = {}) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto r = DiagnoseStdio(ctx, script, {}, env);
    cancel();
    return r;
  }
  // Each test gets its own fixture object and so its own folder; script names need to differ only
  // within one test.
  Scripts scripts_;
};

TEST_F(DiagnoseStdioTest, Verdicts) {
  // The script reads a line before it answers, so it cannot exit before the request has reached
  // it.
  auto healthy = Run(scripts_.Make("ok", R"(read line; echo '{"jsonrpc":"2.0","id":1,"result":{}}')"));
  EXPECT_EQ(healthy.status, "healthy");
  EXPECT_EQ(healthy.diagnosis, "Connected successfully.");

  // The exit status of 1 alone would make this a process_crash; the text on stderr is judged
  // first. The raw error keeps both lines and drops the last newline.
  auto pkg =
      Run(scripts_.Make("pkg", "echo \"Error: Cannot find module '@x/y'\" >&2\necho '  at node:internal' >&2\nexit 1"));
  EXPECT_EQ(pkg.status, "wrong_package");
  EXPECT_EQ(pkg.diagnosis, "Package not found. Check that the package name is correct.");
  EXPECT_EQ(pkg.error_raw, "Error: Cannot find module '@x/y'\n  at node:internal");

  // GITHUB_TOKEN stands in both lines but is listed once, at its first place. The same order goes
  // into the diagnosis text.
  auto creds = Run(
      scripts_.Make("creds", "echo 'GITHUB_TOKEN is not set' >&2\necho 'set API_KEY and GITHUB_TOKEN' >&2\nexit 1"));
  EXPECT_EQ(creds.status, "missing_credentials");
  EXPECT_EQ(creds.missing_secrets, (std::vector<std::string>{"GITHUB_TOKEN", "API_KEY"}));
  EXPECT_EQ(creds.diagnosis, "Missing credentials: GITHUB_TOKEN, API_KEY. Configure them in the Vault.");

  // A well-formed answer with an error member is no success, yet no crash either, so it ends as
  // unknown. The rfind from position 0 tests for a prefix; the wording after it is left open.
  auto rpcError = Run(
      scripts_.Make("rpcerr", R"(read line; echo '{"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"bad"}}')"));
  EXPECT_EQ(rpcError.status, "unknown");
  EXPECT_EQ(rpcError.diagnosis, "Probe failed with an unexpected error.");
  EXPECT_EQ(rpcError.error_raw.rfind("initialize error: ", 0), 0u);

  // The line of 200 characters is quoted only up to 120, with an ellipsis to show the cut.
  std::string longLine(200, 'x');
  auto nonJSON = Run(scripts_.Make("nonjson", "echo " + longLine));
  EXPECT_EQ(nonJSON.status, "unknown");
  EXPECT_EQ(nonJSON.error_raw, "non-JSON stdout: " + std::string(120, 'x') + "…");

  // Seven lines go to stderr and the first five are kept. None of them names a package or a
  // credential, so the exit status of 3 decides.
  auto crash = Run(scripts_.Make("crash", "for i in 1 2 3 4 5 6 7; do echo \"line $i\" >&2; done\nexit 3"));
  EXPECT_EQ(crash.status, "process_crash");
  EXPECT_EQ(crash.diagnosis, "Process exited with an error. See the error detail below.");
  EXPECT_EQ(crash.error_raw, "line 1\nline 2\nline 3\nline 4\nline 5");

  // Without output and with exit status 0 nothing points to a cause: unknown with an empty raw
  // error, not process_crash.
  auto silent = Run(scripts_.Make("silent", "exit 0"));
  EXPECT_EQ(silent.status, "unknown");
  EXPECT_EQ(silent.error_raw, "");

  // The extra environment reaches the program.
  auto env =
      Run(scripts_.Make("env",
                        R"(read line; [ "$PROBE_X" = "yes" ] && echo '{"result":{}}' || echo 'PROBE_X missing' >&2)"),
          10s, {"PROBE_X=no", "PROBE_X=yes"});
  // PROBE_X is passed twice, and healthy shows that the later value "yes" won: with "no" the
  // script would only complain on stderr. The reply has neither jsonrpc nor id, so a result member
  // is enough for this verdict.
  EXPECT_EQ(env.status, "healthy");
}

TEST_F(DiagnoseStdioTest, TimeoutAndMissingCommand) {
  // With exec the shell becomes the sleep itself, so ending the process leaves no child behind
  // that could hold the output pipes open for 30 seconds.
  auto hang = Run(scripts_.Make("hang", "exec sleep 30"), 300ms);
  EXPECT_EQ(hang.status, "timeout");
  EXPECT_EQ(hang.diagnosis,
            "Server did not respond within the timeout. It may be hanging or waiting for required credentials.");
  // The raw error is that of the expired context, as the script wrote nothing of its own.
  EXPECT_EQ(hang.error_raw, "context deadline exceeded");

  // A bare name is looked up in PATH. The failed lookup has a verdict of its own, with the
  // command's name in both texts.
  auto missing = Run("corvd-no-such-runtime-xyz");
  EXPECT_EQ(missing.status, "runtime_missing");
  EXPECT_EQ(missing.diagnosis,
            "Command \"corvd-no-such-runtime-xyz\" not found in PATH. Install the required runtime (e.g. Node.js for "
            "npx, Python+uv for uvx, Go for any go-based server).");
  EXPECT_EQ(missing.error_raw, "exec: \"corvd-no-such-runtime-xyz\": executable file not found in $PATH");
}

// Runs DiagnoseHTTP against a server on the loopback address, with one POST route for each answer
// under test.
class DiagnoseHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int code : {200, 204, 401, 403, 500}) {
      // Each code has its path, such as "/401". The handler captures code by value, because it
      // runs long after the loop variable is gone.
      router_.Post("/" + std::to_string(code),
                   [code](http::ResponseWriter& w, http::Request&) { w.WriteHeader(code); });
    }
    // The headers are stored before the status is written, so the test can read them once Run has
    // returned.
    router_.Post("/auth", [this](http::ResponseWriter& w, http::Request& r) {
      seenAuth_ = std::string(r.headers.Get("Authorization"));
      seenAccept_ = std::string(r.headers.Get("Accept"));
      w.WriteHeader(204);
    });
    // Status 307 makes the client repeat the same method at the new address. The target "/204" is
    // registered for POST only, so a redirect turned into a GET would not find it.
    router_.Post("/moved", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Location", "/204");
      w.WriteHeader(307);
    });
    server_ = std::make_unique<http::Server>(router_.AsHandler());
    // Port 0 lets the system pick a free port; the one it chose comes back in l->port and goes
    // into base_. A fixed port could clash with another run.
    auto l = server_->ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(l);
    base_ = "http://127.0.0.1:" + std::to_string(l->port);
  }
  // After the Unreachable test this is the second Shutdown of the same server, and the result is
  // ignored.
  void TearDown() override { (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s); }
  DiagnosisResult Run(const std::string& url, std::map<std::string, std::string> headers = {}) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto r = DiagnoseHTTP(ctx, url, headers);
    cancel();
    return r;
  }
  // Members are destroyed in reverse order, so the server goes before the router whose handler it
  // was given.
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
  std::string seenAuth_, seenAccept_;
};

TEST_F(DiagnoseHTTPTest, StatusVerdicts) {
  struct Case {
    const char* path;
    const char* status;
    const char* diagnosis;
    const char* raw;
  };
  // 401 and 403 share one verdict and differ in the number quoted, while 500 is unknown but still
  // has a text naming the status. "/moved" is healthy only because the redirect to "/204" is
  // followed.
  const Case cases[] = {
      {"/204", "healthy", "Connected successfully.", ""},
      {"/200", "healthy", "Connected successfully.", ""},
      {"/moved", "healthy", "Connected successfully.", ""},
      {"/401", "http_auth_error", "Authentication rejected (HTTP 401). Update your API key or token in the Vault.",
       "HTTP 401"},
      {"/403", "http_auth_error", "Authentication rejected (HTTP 403). Update your API key or token in the Vault.",
       "HTTP 403"},
      {"/500", "unknown", "Server returned HTTP 500.", "HTTP 500"},
  };
  for (const auto& c : cases) {
    auto r = Run(base_ + c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.diagnosis, c.diagnosis) << c.path;
    EXPECT_EQ(r.error_raw, c.raw) << c.path;
  }
  // The Accept header given by the caller must arrive unchanged, even though the diagnosis could
  // set one itself.
  EXPECT_EQ(Run(base_ + "/auth", {{"Authorization", "Bearer t"}, {"Accept", "text/plain"}}).status, "healthy");
  EXPECT_EQ(seenAuth_, "Bearer t");
  EXPECT_EQ(seenAccept_, "text/plain");
}

TEST_F(DiagnoseHTTPTest, Unreachable) {
  // The address is taken while the server runs and used after it has stopped, so it is well formed
  // but nobody listens there.
  std::string url = base_ + "/204";
  (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s);
  auto r = Run(url);
  EXPECT_EQ(r.status, "http_unreachable");
  EXPECT_EQ(r.diagnosis, "Cannot reach " + url + ". Check that the service is running and the URL is correct.");
  EXPECT_FALSE(r.error_raw.empty());
  // This text fails before a connection is tried, so the verdict does not depend on the stopped
  // server.
  EXPECT_EQ(Run("not a url").diagnosis, "Failed to build HTTP request.");
}

// The macro has to expand to the path of the fixture program when the test is compiled.
std::string FixtureServer() {
  return CORVD_MCP_FIXTURE_SERVER;
}

TEST(ProbeServer, ConnectsAndListsTheFirstPage) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto r = ProbeServer(ctx, FixtureServer(), {"stdio"}, {});
  ASSERT_TRUE(r.Connected) << (r.Error ? r.Error->Message() : "");
  EXPECT_GE(r.Tools.size(), 4u);
  // With the extra argument "2" the fixture answers in pages of two. The probe asks for one page
  // only, so exactly 2 tools come back from a server that listed at least 4 above.
  auto paged = ProbeServer(ctx, FixtureServer(), {"stdio", "2"}, {});
  ASSERT_TRUE(paged.Connected);
  EXPECT_EQ(paged.Tools.size(), 2u);

  // A program that cannot be started is reported inside the output, with Connected false and an
  // error naming the step.
  auto missing = ProbeServer(ctx, "/nonexistent/server", {}, {});
  EXPECT_FALSE(missing.Connected);
  ASSERT_TRUE(missing.Error);
  EXPECT_EQ(missing.Error->Message().rfind("probe: start client: ", 0), 0u) << missing.Error->Message();
  cancel();
}

TEST(ProbeAll, KeepsInputOrderAndBoundsEachProbe) {
  Scripts scripts;
  std::string hang = scripts.Make("hang", "exec sleep 60");
  // The slowest server stands first and finishes last, so a result list in order of completion
  // would not match the checks below.
  std::vector<ServerProbeInput> inputs = {
      {"slow", hang, {}, {}},
      {"fixture", FixtureServer(), {"stdio"}, {{"SOME_VAR", "1"}}},
      {"gone", "/nonexistent/server", {}, {}},
  };
  auto start = std::chrono::steady_clock::now();
  // The limit of 1s holds for each probe by itself: "slow" uses it up while "fixture" still
  // connects.
  auto out = ProbeAll(base::Context::Background(), inputs, 1s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ServerID, "slow");
  EXPECT_FALSE(out[0].Connected);
  EXPECT_EQ(out[1].ServerID, "fixture");
  EXPECT_TRUE(out[1].Connected);
  EXPECT_FALSE(out[1].Tools.empty());
  EXPECT_EQ(out[2].ServerID, "gone");
  EXPECT_FALSE(out[2].Connected);
  // A hanging server costs its own time-out (and the close wait), not the whole run's.
  EXPECT_LT(elapsed, 30s);
  EXPECT_TRUE(ProbeAll(base::Context::Background(), {}, 1s).empty());
}

// At most maxParallel servers run at once (each script counts itself in and out of a folder and
// records the most it saw); every input gets its one output; a cancelled start probes nothing.
TEST(ProbeEach, BoundsHowManyRunAtOnceAndReportsEachOnce) {
  Scripts scripts;
  // This script is never run; making it is a way to get a path inside the temporary folder, from
  // which the other two names are derived.
  const std::string dir = scripts.Make("dir-marker", "true");
  const std::string running = dir + ".running";
  ASSERT_EQ(std::system(("mkdir -p " + running).c_str()), 0);
  // Each run leaves a file named after its process id, counts the files, notes the count and
  // removes its own after 0.3 seconds. The pause makes parallel runs overlap, so that they see
  // each other. Without an answer and with exit status 1, every probe ends unconnected.
  const std::string counted =
      scripts.Make("counted", "touch " + running + "/$$; n=$(ls " + running + " | wc -l); echo $n >> " + running +
                                  ".seen; sleep 0.3; rm -f " + running + "/$$; exit 1");
  std::vector<ServerProbeInput> inputs;
  for (int i = 0; i < 7; ++i) inputs.push_back({"s" + std::to_string(i), counted, {}, {}});
  // A multiset keeps repeats, so a server reported twice would show as a count of 2; a set would
  // hide it.
  std::multiset<std::string> reported;
  // The callback fills reported by reference and without a lock: it counts on calls that come one
  // at a time, and on ProbeEach returning only after the last of them.
  ProbeEach(base::Context::Background(), inputs, 10s, 2, [&](ProbeOutput o) {
    EXPECT_FALSE(o.Connected);
    reported.insert(o.ServerID);
  });
  EXPECT_EQ(reported.size(), 7u);
  for (const auto& in : inputs) EXPECT_EQ(reported.count(in.ID), 1u) << in.ID;
  std::ifstream seen(running + ".seen");
  int most = 0, lines = 0;
  for (int n; seen >> n; ++lines) most = std::max(most, n);
  // Seven lines prove that each script ran. Without this check an empty file would give most = 0
  // and pass the limit below.
  EXPECT_EQ(lines, 7);
  EXPECT_LE(most, 2);

  // The context is cancelled before the call, so the inputs are not even reported as failed: the
  // callback is not called at all.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  int calls = 0;
  ProbeEach(ctx, inputs, 10s, 2, [&](ProbeOutput) { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
