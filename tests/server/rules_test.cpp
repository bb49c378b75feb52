// The ruleset, project, pointer-file and exec-session routes over a real store, policy engine
// and resolver: exact failure texts, reply shapes and what the engines see afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/json.hpp"
#include "configwriter/project_sync.hpp"
#include "db/test_store.hpp"
#include "gateway/gateway.hpp"
#include "http/response_writer.hpp"
#include "policy/engine.hpp"
#include "policy/resolver.hpp"
#include "registry/registry.hpp"
#include "server/server.hpp"
#include "support/temp_dir.hpp"

using namespace corvd;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The id of the ruleset named "default". The resolver answers it whenever no folder, binding,
// project or client default leads to another one, so many checks below use it to mean "nothing
// applies any more".
constexpr const char* kDefault = "00000000-0000-0000-0000-000000000000";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJSON = "application/json";

// What Do keeps of a response. The status is already normalised, so 200 also stands for a handler
// that set none.
struct Reply {
  int status = 0;
  std::string body;
  std::string contentType;
};

// Returns the bytes unchanged. A file that cannot be opened gives an empty string, the same as an
// empty file, so callers compare with a non-empty text to prove the file is there.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A folder of its own for each guard, made on construction and removed with its contents on
// leaving the scope, also when an ASSERT returns early.
struct TempDirGuard {
  std::string path = corvd::testing::MakeTempDir("rules").string();
  ~TempDirGuard() {
    // The error_code form reports a failed removal instead of throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Sets up a store, a policy engine, a resolver, a gateway and a REST server that work on the same
// objects. Tests send requests through Do or J, then ask policy_ and resolver_ directly, or the
// store through Int and Text, whether the change arrived there too.
class Rules : public corvd::testing::StoreTest {
 protected:
  // The base class comes first because it provides db_ and ctx_. The two servers are stored next,
  // so that mode rows can name "s1" and "s2"; "ghost" in the tests is an id without such a row.
  void SetUp() override {
    StoreTest::SetUp();
    AddServer("s1", "one");
    AddServer("s2", "two");
    // A failure here skips the test body, but TearDown still runs; it copes with members not yet
    // set, as resetting an empty unique_ptr does nothing.
    ASSERT_TRUE(resolver_.LoadFromDB(ctx_, db_->Read()));
    gw_ = std::make_unique<gateway::Gateway>(gateway::Dependencies{.policy = policy_,
                                                                   .resolver = resolver_,
                                                                   .dbWrite = db_->Write(),
                                                                   .logger = [](std::string_view) {},
                                                                   .version = "test",
                                                                   .execSessions = execSessions_});
    Build(gw_.get());
  }
  // Takes things down against the order of building: router and server first, as they were given
  // raw pointers to the gateway and the database, then the gateway, and the store last. Closing
  // the store earlier would leave those pointers dangling while their users still exist.
  void TearDown() override {
    router_.reset();
    srv_.reset();
    gw_.reset();
    StoreTest::TearDown();
  }
  // Replaces the router and server; the store, the engine and the resolver stay. With nullptr it
  // makes a server without a gateway, and then the exec-session registry, policy engine and
  // resolver are not passed either. A test may call it again halfway, as the exec-session test
  // does.
  void Build(gateway::Gateway* gw) {
    router_.reset();
    srv_.reset();
    server::Deps deps;
    deps.version = "1.0.0";
    deps.database = db_.get();
    deps.gateway = gw;
    // The callback mounts nothing and only makes the server count as one with a gateway. The
    // pointers lead to the fixture's own objects, which is why a test can see the effect of a
    // request in policy_ and resolver_.
    if (gw) {
      deps.mountGatewayRoutes = [](http::Router&) {};
      deps.execSessions = *execSessions_;
      deps.policy = &policy_;
      deps.resolver = &resolver_;
    }
    deps.registry = std::make_shared<registry::Registry>(*db_, nullptr);
    auto [router, srv] = server::New(std::move(deps));
    router_ = std::move(router);
    srv_ = std::move(srv);
  }
  // Sends one request through the router in the same thread and returns when the handler is done,
  // without a socket. There is no connection to take them from, so host and peer are filled in by
  // hand as for a local caller.
  Reply Do(const std::string& method, const std::string& target, std::string body = {}) {
    auto req = http::NewRequest(method, target, std::move(body));
    // EXPECT is used because ASSERT can only stand in a function that returns void.
    EXPECT_TRUE(req);
    req->host = "localhost";
    req->peer.remoteAddr = "127.0.0.1:1";
    http::ResponseRecorder rec;
    router_->ServeHTTP(rec, *req);
    return {rec.status == 0 ? 200 : rec.status, rec.body, std::string(rec.headers.Get("Content-Type"))};
  }
  // For replies that must be JSON. It does not check the status, which appears only in the message
  // of a failed parse. A body that is not JSON gives a null value, on which the callers' at() or
  // as_array() then throws and fails the test.
  boost::json::value J(const std::string& method, const std::string& target, std::string body = {}) {
    auto r = Do(method, target, std::move(body));
    auto v = base::json::Parse(r.body);
    EXPECT_TRUE(v) << r.status << " " << r.body;
    return v ? *v : boost::json::value();
  }
  // Returns the new id. The name is pasted into the JSON as it is, so it must not hold quotes or
  // backslashes. A refused request answers an object without "id", and at("id") then throws, so a
  // wrong setup does not go on with an empty id.
  std::string CreateRuleset(const std::string& name) {
    auto v = J("POST", "/api/rulesets", R"({"name":")" + name + R"("})");
    return v.is_object() ? std::string(v.at("id").as_string()) : std::string();
  }

  // The engine and the resolver are declared before the gateway and the server that use them, so
  // they are also destroyed after them.
  policy::PolicyEngine policy_;
  policy::RulesetResolver resolver_;
  // Shared by the gateway and the REST server, as the daemon shares it.
  std::shared_ptr<gateway::ExecSessionRegistry> execSessions_ = std::make_shared<gateway::ExecSessionRegistry>();
  std::unique_ptr<gateway::Gateway> gw_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<server::Server> srv_;
};

// One refused request and its exact answer. Status, body and content type are compared in full, so
// a reworded message fails too.
struct FailureCase {
  const char* method;
  std::string target;
  std::string body;
  int status;
  std::string text;  // the exact body, without its line feed
  // Holds for the rows with a JSON object as body as well: none of them overrides it, so those
  // errors are also expected as plain text.
  const char* contentType = kText;
};

TEST_F(Rules, FailureRowsAnswerWithTheirStatusTypeAndText) {
  // The ruleset the table refers to. That it exists is what makes a second "p" answer 409, and it
  // lets the mode rows fail on their value or server instead of on an unknown ruleset.
  const std::string p = CreateRuleset("p");
  // Rows leave no state behind, so their order is free. Several pin the order of checks: a project
  // body without a path is told about the path first, and a missing folder is reported before an
  // unknown ruleset. Bad input is also refused before an unknown project is looked up. Mode names
  // are matched exactly, hence "Full-Access" and "no_access" fail. Removing a ruleset from the
  // unknown project "nope" answers 400, not 404, since it has no second ruleset left to fall back
  // on.
  const std::vector<FailureCase> cases = {
      // Ruleset records.
      {"POST", "/api/rulesets", "nope", 400, R"({"error":"invalid request body"})"},
      {"POST", "/api/rulesets", "{}", 400, R"({"error":"profile name is required"})"},
      {"POST", "/api/rulesets", R"({"name":"default"})", 400, R"({"error":"profile name 'default' is reserved"})"},
      {"POST", "/api/rulesets", R"({"name":"p"})", 409, R"({"error":"a profile with that name already exists"})"},
      {"GET", "/api/rulesets/nope", "", 404, R"({"error":"profile not found"})"},
      {"PUT", "/api/rulesets/nope", R"({"name":"x"})", 404, R"({"error":"profile not found"})"},
      {"PUT", "/api/rulesets/" + p, R"({"name":""})", 400, R"({"error":"profile name is required"})"},
      {"PUT", std::string("/api/rulesets/") + kDefault, R"({"name":"other"})", 400,
       R"({"error":"cannot rename the default profile"})"},
      {"PUT", "/api/rulesets/" + p, R"({"name":"default"})", 409,
       R"({"error":"a profile with that name already exists"})"},
      {"DELETE", std::string("/api/rulesets/") + kDefault, "", 400, R"({"error":"cannot delete the default profile"})"},
      {"DELETE", "/api/rulesets/nope", "", 404, R"({"error":"profile not found"})"},
      {"POST", "/api/rulesets/nope/clone", R"({"name":"c"})", 404, R"({"error":"source profile not found"})"},
      {"POST", "/api/rulesets/" + p + "/clone", R"({"name":"default"})", 400,
       R"({"error":"profile name 'default' is reserved"})"},
      {"POST", "/api/rulesets/" + p + "/clone", R"({"name":"p"})", 409,
       R"({"error":"a profile with that name already exists"})"},
      // Modes.
      {"PUT", "/api/rulesets/" + p + "/servers/s1/mode", R"({"access_mode":"Full-Access"})", 400,
       R"({"error":"invalid access_mode; valid values: full-access, read-write, read-only, no-access"})"},
      {"PUT", "/api/rulesets/" + p + "/servers/s1/mode", R"({"access_mode":"no_access"})", 400,
       R"({"error":"invalid access_mode; valid values: full-access, read-write, read-only, no-access"})"},
      {"PUT", "/api/rulesets/" + p + "/servers/s1/mode", R"({"access_mode":""})", 400,
       R"({"error":"invalid access_mode; valid values: full-access, read-write, read-only, no-access"})"},
      {"PUT", "/api/rulesets/nope/servers/s1/mode", R"({"access_mode":"no-access"})", 404,
       R"({"error":"profile not found"})"},
      {"PUT", "/api/rulesets/" + p + "/servers/ghost/mode", R"({"access_mode":"no-access"})", 500,
       R"({"error":"failed to set profile server mode"})"},
      {"PUT", "/api/rulesets/" + p + "/servers/s1/mode", "[", 400, R"({"error":"invalid request body"})"},
      {"PUT", "/api/rulesets/" + p + "/servers/s1/tools/t/mode", R"({"mode":"DISABLED"})", 400,
       R"({"error":"invalid mode; valid values: enabled, approval, disabled"})"},
      {"PUT", "/api/rulesets/nope/servers/s1/tools/t/mode", R"({"mode":"disabled"})", 404,
       R"({"error":"profile not found"})"},
      {"PUT", "/api/rulesets/" + p + "/servers/ghost/tools/t/mode", R"({"mode":"disabled"})", 500,
       R"({"error":"failed to set tool override"})"},
      {"PUT", "/api/rulesets/" + p + "/servers/s1/bulk-mode", R"({"mode":"off"})", 400, R"({"error":"invalid mode"})"},
      {"PUT", "/api/rulesets/nope/servers/s1/bulk-mode", R"({"mode":"disabled"})", 500,
       R"({"error":"failed to set bulk mode"})"},
      // Client defaults.
      {"GET", "/api/clients/cursor/ruleset", "", 404, R"({"error":"no default profile set for this client"})"},
      {"PUT", "/api/clients/cursor/ruleset", "x", 400, R"({"error":"invalid request body"})"},
      {"PUT", "/api/clients/cursor/ruleset", "{}", 400, R"({"error":"ruleset_id is required"})"},
      {"PUT", "/api/clients/cursor/ruleset", R"({"ruleset_id":"nope"})", 404, R"({"error":"profile not found"})"},
      // Access mode.
      {"PUT", "/api/servers/s1/access-mode", "x", 400, R"({"error":"invalid request body"})"},
      {"PUT", "/api/servers/s1/access-mode", R"({"access_mode":"none"})", 400,
       R"({"error":"invalid access_mode; valid values: full-access, read-write, read-only, no-access"})"},
      {"PUT", "/api/servers/ghost/access-mode", R"({"access_mode":"no-access"})", 404,
       R"({"error":"server not found"})"},
      // Projects.
      {"POST", "/api/projects", "{", 400, R"({"error":"invalid JSON body"})"},
      {"POST", "/api/projects", R"({"ruleset_id":"x"})", 400, R"({"error":"path is required"})"},
      {"POST", "/api/projects", R"({"path":"rel/dir"})", 400, R"({"error":"path must be absolute"})"},
      {"POST", "/api/projects", R"({"path":"/tmp"})", 400, R"({"error":"ruleset_id is required"})"},
      {"POST", "/api/projects", R"({"path":"/no/such/dir/here","ruleset_id":"x"})", 400,
       R"({"error":"path does not exist on disk"})"},
      {"POST", "/api/projects", R"({"path":"/tmp","ruleset_id":"nope"})", 500,
       R"({"error":"failed to create project"})"},
      {"PUT", "/api/projects/nope", "{", 400, R"({"error":"invalid JSON body"})"},
      {"PUT", "/api/projects/nope", "{}", 400, R"({"error":"ruleset_id is required"})"},
      {"PUT", "/api/projects/nope", R"({"ruleset_id":"x"})", 404, R"({"error":"project not found"})"},
      {"POST", "/api/projects/nope/confirm", "", 404, R"({"error":"project not found"})"},
      {"DELETE", "/api/projects/00000000-0000-0000-0000-000000000001", "", 400,
       R"({"error":"cannot delete Global Default project"})"},
      {"POST", "/api/projects/00000000-0000-0000-0000-000000000001/reject", "", 400,
       R"({"error":"cannot reject Global Default project"})"},
      {"POST", "/api/projects/nope/rulesets", "{", 400, R"({"error":"invalid JSON body"})"},
      {"POST", "/api/projects/nope/rulesets", "{}", 400, R"({"error":"ruleset_id is required"})"},
      {"POST", "/api/projects/nope/rulesets", R"({"ruleset_id":"x"})", 404, R"({"error":"project not found"})"},
      {"DELETE", "/api/projects/nope/rulesets/x", "", 400,
       R"({"error":"cannot remove the only profile from a project"})"},
      {"PUT", "/api/projects/nope/rulesets/x/set-default", "", 404, R"({"error":"project not found"})"},
      // Folder groups and settings: both styles.
      {"PUT", "/api/folder-groups", "{", 400, R"({"error":"folder_path and display_name required"})"},
      {"PUT", "/api/folder-groups", R"({"folder_path":"/a"})", 400,
       R"({"error":"folder_path and display_name required"})"},
      {"PUT", "/api/settings/notify-new-projects", "{", 400, R"({"error":"invalid JSON body"})"},
      {"PUT", "/api/settings/project-grouping-mode", "{", 400, "invalid request body"},
      {"PUT", "/api/settings/project-grouping-mode", R"({"mode":"Manual"})", 400, R"(mode must be "auto" or "manual")"},
      {"PUT", "/api/settings/project-grouping-mode", "{}", 400, R"(mode must be "auto" or "manual")"},
      // Pointer files.
      {"POST", "/api/project-pointers/write", "{", 400, R"({"error":"invalid JSON body"})"},
      {"POST", "/api/project-pointers/write", R"({"ruleset_id":"x"})", 400, R"({"error":"directory is required"})"},
      {"POST", "/api/project-pointers/write", R"({"directory":"/tmp"})", 400, R"({"error":"ruleset_id is required"})"},
      {"POST", "/api/project-pointers/write", R"({"directory":"tmp","ruleset_id":"x"})", 400,
       R"({"error":"directory must be absolute"})"},
      {"POST", "/api/project-pointers/write", R"({"directory":"/no/such/dir","ruleset_id":"x"})", 400,
       R"({"error":"directory does not exist"})"},
      {"POST", "/api/project-pointers/write", R"({"directory":"/tmp","ruleset_id":"nope"})", 404,
       R"({"error":"ruleset not found"})"},
      {"POST", "/api/project-pointers/load", "{", 400, R"({"error":"invalid JSON body"})"},
      {"POST", "/api/project-pointers/load", "{}", 400, R"({"error":"path is required"})"},
      {"POST", "/api/project-pointers/load", R"({"path":"x"})", 400, R"({"error":"path must be absolute"})"},
      {"POST", "/api/project-pointers/load", R"({"path":"/no/such/dir"})", 400,
       R"({"error":"path does not exist or is not a directory"})"},
      {"POST", "/api/project-pointers/load", R"({"path":"/tmp","contents":{}})", 400,
       R"({"error":"ruleset field is required in .corvd"})"},
      {"POST", "/api/project-pointers/load", R"({"path":"/tmp","contents":{"ruleset":"p","version_policy":"loose"}})",
       400, R"({"error":"version_policy must be 'strict' or 'flexible'"})"},
      {"POST", "/api/project-pointers/load", R"({"path":"/tmp","contents":{"ruleset":"a \"quoted\" name"}})", 404,
       R"({"error":"ruleset not found: a \"quoted\" name"})"},
      {"GET", "/api/project-pointers/nope/wizard-state", "", 404, R"({"error":"binding not found"})"},
      // Exec sessions.
      {"POST", "/api/exec-sessions", "{}", 400, "id is required"},
  };
  for (const auto& c : cases) {
    // Names the row in each failure message; without it the line numbers would be the same for the
    // whole table.
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    auto r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    // The table leaves out the line feed that ends each of these bodies.
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(r.contentType, c.contentType);
  }
  // Kept out of the table because the text after the prefix comes from the parser and is not
  // pinned.
  auto bad = Do("POST", "/api/exec-sessions", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("invalid request body: ")) << bad.body;
  // The refusals above changed nothing: no tool mode, no project, no binding.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_tool_overrides WHERE ruleset_id IN (?, 'nope')", p), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_server_modes WHERE ruleset_id IN (?, 'nope')", p), 0);
  // The count is 0 although requests for the Global Default project were refused above: they are
  // turned down by the id alone, without a row of that id in this table.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_paths"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_ruleset_bindings"), 0);
  // The tool request for "ghost" failed in the store with 500. "enabled" is the engine's answer
  // when it has no entry, so the failed write was not mirrored.
  EXPECT_EQ(policy_.GetToolMode(p, "ghost", "t"), "enabled");
}

TEST_F(Rules, RulesetRecordsListCreateRenameCloneDelete) {
  auto list = J("GET", "/api/rulesets");
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.as_array()[0].at("id").as_string(), kDefault);
  // The reserved name is compared with its case: "default" is refused in the table above,
  // "Default" is an ordinary name.
  const std::string upper = CreateRuleset("Default");
  EXPECT_FALSE(upper.empty());
  auto created = Do("POST", "/api/rulesets", R"({"name":"alpha"})");
  EXPECT_EQ(created.status, 201);
  auto alpha = base::json::Parse(created.body);
  const std::string id(alpha->at("id").as_string());
  // The id and the two times differ from run to run, so they are taken from the reply and put back
  // into the expected text. That leaves the order of the keys and the null of "tool_overrides"
  // pinned; the list below gives an array in that place.
  EXPECT_EQ(created.body,
            R"({"id":")" + id +
                R"(","name":"alpha","is_default":0,"source":"local","migrated_from":null,"created_at":")" +
                std::string(alpha->at("created_at").as_string()) + R"(","updated_at":")" +
                std::string(alpha->at("updated_at").as_string()) +
                R"(","token_optimizer_policy_id":null,"server_modes":[],"tool_overrides":null})" + "\n");
  // The default first, then by name; every list present.
  list = J("GET", "/api/rulesets");
  std::vector<std::string> names;
  for (const auto& r : list.as_array()) {
    names.emplace_back(r.at("name").as_string());
    EXPECT_TRUE(r.at("server_modes").is_array());
    EXPECT_TRUE(r.at("tool_overrides").is_array());
  }
  // Sorted by bytes, upper case comes before lower case, so "alpha" is last; "default" would come
  // after it if it were not put first. "Corvendal Default" is not created here but comes with the
  // new store.
  EXPECT_EQ(names, (std::vector<std::string>{"default", "Corvendal Default", "Default", "alpha"}));
  // Renames: the default keeps its name, another takes a new one, which alone resolves.
  EXPECT_EQ(Do("PUT", std::string("/api/rulesets/") + kDefault, R"({"name":"default"})").status, 200);
  // A .corvd folder with a file "ruleset" in it selects a ruleset by name. It serves here to see
  // which names the resolver knows at each moment.
  TempDirGuard marked;
  fs::create_directories(marked.path + "/.corvd");
  std::ofstream(marked.path + "/.corvd/ruleset") << "alpha\n";
  EXPECT_EQ(resolver_.Resolve(marked.path, ""), id);
  auto renamed = Do("PUT", "/api/rulesets/" + id, R"({"name":"beta"})");
  EXPECT_EQ(renamed.body, R"({"id":")" + id +
                              R"(","name":"beta"})"
                              "\n");
  // The marker still says "alpha", a name that no longer exists, so the default applies. Once the
  // file says "beta" the same id is found again, without reloading the resolver from the store.
  EXPECT_EQ(resolver_.Resolve(marked.path, ""), kDefault);
  std::ofstream(marked.path + "/.corvd/ruleset") << "beta\n";
  EXPECT_EQ(resolver_.Resolve(marked.path, ""), id);
  // Clone: every tool row, the whole-server row included, under new ids; the reply lists none.
  ASSERT_EQ(Do("PUT", "/api/rulesets/" + id + "/servers/s1/tools/echo/mode", R"({"mode":"approval"})").status, 200);
  // A bulk mode is stored as a row with an empty tool name. Together with the row for "echo" there
  // are now two rows for the clone to copy.
  ASSERT_EQ(Do("PUT", "/api/rulesets/" + id + "/servers/s2/bulk-mode", R"({"mode":"disabled"})").status, 200);
  auto clone = Do("POST", "/api/rulesets/" + id + "/clone", R"({"name":"gamma"})");
  EXPECT_EQ(clone.status, 201);
  auto cloned = base::json::Parse(clone.body);
  const std::string cid(cloned->at("id").as_string());
  // The clone's reply shows neither modes nor overrides even though rows were copied, so they have
  // to be fetched with a second request.
  EXPECT_TRUE(cloned->at("tool_overrides").is_null());
  EXPECT_EQ(cloned->at("server_modes").as_array().size(), 0u);
  auto rows = J("GET", "/api/rulesets/" + cid + "/tool-overrides").as_array();
  ASSERT_EQ(rows.size(), 2u);
  // The checks by index rely on the rows coming in the order of the server ids: "s1" with its tool
  // first, then the whole-server row of "s2".
  EXPECT_EQ(rows[0].at("server_id").as_string(), "s1");
  EXPECT_EQ(rows[1].at("tool_name").as_string(), "");
  EXPECT_NE(rows[0].at("id"), J("GET", "/api/rulesets/" + id + "/tool-overrides").as_array()[0].at("id"));
  EXPECT_EQ(rows[0].at("id").as_string().size(), 36u);
  // "anything" has no row of its own; the whole-server row decides for each tool of "s2". The
  // answer also shows that cloning filled the engine and not just the store.
  EXPECT_EQ(policy_.GetToolMode(cid, "s2", "anything"), "disabled");
  EXPECT_EQ(policy_.GetToolMode(cid, "s1", "echo"), "approval");
  // Delete: refused while a client default names it (500, nothing changed), then allowed.
  ASSERT_EQ(Do("PUT", "/api/clients/cursor/ruleset", R"({"ruleset_id":")" + cid + R"("})").status, 200);
  auto refused = Do("DELETE", "/api/rulesets/" + cid);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"failed to delete profile"})"
                          "\n");
  // After the failed delete the clone's modes still apply, so the engine is not cleared ahead of a
  // store delete that may be refused.
  EXPECT_EQ(policy_.GetToolMode(cid, "s2", "x"), "disabled");
  EXPECT_EQ(Do("DELETE", "/api/clients/cursor/ruleset").status, 204);
  // The binding is made from "contents" in the request, so no .corvd file is needed in this
  // folder.
  TempDirGuard bound;
  ASSERT_EQ(
      Do("POST", "/api/project-pointers/load", R"({"path":")" + bound.path + R"(","contents":{"ruleset":"gamma"}})")
          .status,
      201);
  EXPECT_EQ(resolver_.Resolve(bound.path, ""), cid);
  EXPECT_EQ(Do("DELETE", "/api/rulesets/" + cid).status, 204);
  // With the ruleset gone the engine has no entry for it and falls back to "enabled".
  EXPECT_EQ(policy_.GetToolMode(cid, "s2", "x"), "enabled");
  // Its binding went with it, in the store and in the resolver.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_ruleset_bindings"), 0);
  EXPECT_EQ(resolver_.Resolve(bound.path, ""), kDefault);
  // The ruleset that comes with the store can be deleted like one of the user's; the refusal is
  // for the default alone.
  EXPECT_EQ(Do("DELETE", "/api/rulesets/corvendal-default").status, 204);
}

// Goes through the three levels that decide a tool's mode: the ruleset's mode for a server, the
// server's own mode, and the tool rows with the bulk row among them. Each step builds on the one
// before, so moving a step changes what later checks see.
TEST_F(Rules, ModesAreStoredThenMirroredIntoTheEngine) {
  const std::string p = CreateRuleset("p");
  const std::string base = "/api/rulesets/" + p + "/servers/";
  // A server access mode: "no-access" disables every tool under the ruleset; deleting it lets
  // the server's own mode decide again.
  auto set = Do("PUT", base + "s1/mode", R"({"access_mode":"no-access"})");
  // The whole body is compared, so the order of the keys is part of what is checked.
  EXPECT_EQ(set.body, R"({"access_mode":"no-access","ruleset_id":")" + p +
                          R"(","server_id":"s1"})"
                          "\n");
  EXPECT_EQ(policy_.GetToolMode(p, "s1", "echo"), "disabled");
  // The mode belongs to one ruleset: the same tool under the default ruleset is untouched.
  EXPECT_EQ(policy_.GetToolMode(kDefault, "s1", "echo"), "enabled");
  auto got = J("GET", "/api/rulesets/" + p);
  EXPECT_EQ(base::json::Marshal(got.at("server_modes")),
            R"([{"server_id":"s1","server_name":"one","access_mode":"no-access"}])");
  // For a single ruleset without overrides this is null, whereas the list of rulesets gives an
  // empty array.
  EXPECT_TRUE(got.at("tool_overrides").is_null());
  EXPECT_EQ(Do("DELETE", base + "s1/mode").status, 204);
  EXPECT_EQ(policy_.GetToolMode(p, "s1", "echo"), "enabled");
  EXPECT_EQ(Do("DELETE", base + "s1/mode").status, 204);  // none left: still 204
  // A server's own "no-access" applies where the ruleset gives none; a ruleset's own goes first.
  EXPECT_EQ(Do("PUT", "/api/servers/s2/access-mode", R"({"access_mode":"no-access"})").body,
            R"({"id":"s2","access_mode":"no-access"})"
            "\n");
  EXPECT_EQ(Text("SELECT access_mode FROM servers WHERE id = 's2'"), "no-access");
  // "p" holds no mode for "s2" at this point, so the server's own "no-access" decides.
  EXPECT_EQ(policy_.GetToolMode(p, "s2", "x"), "disabled");
  EXPECT_EQ(Do("PUT", base + "s2/mode", R"({"access_mode":"read-only"})").status, 200);
  // "read-only" in the ruleset replaces the server's "no-access". GetToolMode answers "enabled"
  // for it: of the access modes tried here, "no-access" alone turns a tool into "disabled".
  EXPECT_EQ(policy_.GetToolMode(p, "s2", "x"), "enabled");
  EXPECT_EQ(Do("PUT", "/api/servers/s2/access-mode", R"({"access_mode":"read-write"})").status, 200);
  // Tool modes.
  auto tool = Do("PUT", base + "s1/tools/echo/mode", R"({"mode":"approval"})");
  EXPECT_EQ(tool.body, R"({"mode":"approval","ruleset_id":")" + p +
                           R"(","server_id":"s1","tool_name":"echo"})"
                           "\n");
  EXPECT_EQ(policy_.GetToolMode(p, "s1", "echo"), "approval");
  // A second tool row, so that the bulk request has two rows to replace by one.
  ASSERT_EQ(Do("PUT", base + "s1/tools/add/mode", R"({"mode":"enabled"})").status, 200);
  // Bulk mode: the per-tool rows go, one whole-server row stays, the server joins the ruleset.
  auto bulk = Do("PUT", base + "s1/bulk-mode", R"({"mode":"disabled"})");
  EXPECT_EQ(bulk.body, R"({"mode":"disabled","ruleset_id":")" + p +
                           R"(","server_id":"s1","tool_name":""})"
                           "\n");
  // Two rows, "echo" and "add", have become one with an empty tool name. Had the row for "echo"
  // stayed, its "approval" would compete with the bulk mode.
  auto rows = J("GET", "/api/rulesets/" + p + "/tool-overrides").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("tool_name").as_string(), "");
  EXPECT_EQ(rows[0].at("mode").as_string(), "disabled");
  EXPECT_EQ(policy_.GetToolMode(p, "s1", "echo"), "disabled");
  // The mode row of "s1" was deleted earlier in this test, so this one was written by the bulk
  // request itself, with full access.
  EXPECT_EQ(Text("SELECT access_mode FROM ruleset_server_modes WHERE ruleset_id = ? AND server_id = 's1'", p),
            "full-access");
  // Deleting it leaves the membership and no tool rows: every tool enabled.
  EXPECT_EQ(Do("DELETE", base + "s1/bulk-mode").status, 204);
  EXPECT_EQ(J("GET", "/api/rulesets/" + p + "/tool-overrides"), boost::json::array());
  EXPECT_EQ(policy_.GetToolMode(p, "s1", "echo"), "enabled");
  // Deleting a bulk mode is not the same as removing the server: the row in ruleset_server_modes
  // stays and the server remains in the ruleset.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_server_modes WHERE ruleset_id = ? AND server_id = 's1'", p), 1);
  // Bulk over "no-access" leaves the server at full access.
  ASSERT_EQ(Do("PUT", base + "s1/mode", R"({"access_mode":"no-access"})").status, 200);
  ASSERT_EQ(Do("PUT", base + "s1/bulk-mode", R"({"mode":"enabled"})").status, 200);
  // With "no-access" still in force this would be "disabled", whatever the tool rows say. The bulk
  // request must therefore have changed the access mode as well.
  EXPECT_EQ(policy_.GetToolMode(p, "s1", "echo"), "enabled");
  // Removing the server drops every row of it and the engine's entries.
  ASSERT_EQ(Do("PUT", base + "s1/tools/echo/mode", R"({"mode":"disabled"})").status, 200);
  // There are tool rows and a mode row to remove at this point. The counts check the store and the
  // call after them checks the engine, since either could keep an entry the other has dropped.
  EXPECT_EQ(Do("DELETE", base + "s1").status, 204);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_tool_overrides WHERE ruleset_id = ?", p), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ruleset_server_modes WHERE ruleset_id = ? AND server_id = 's1'", p), 0);
  EXPECT_EQ(policy_.GetToolMode(p, "s1", "echo"), "enabled");
  // Deleting an override that does not exist is not an error, and the list for an unknown ruleset
  // is empty instead of a 404.
  EXPECT_EQ(Do("DELETE", base + "s1/tools/none/mode").status, 204);
  EXPECT_EQ(Do("GET", "/api/rulesets/nope/tool-overrides").body, "[]\n");
}

TEST_F(Rules, ClientDefaultsAndTheOverride) {
  const std::string p = CreateRuleset("p");
  const std::string q = CreateRuleset("q");
  EXPECT_EQ(Do("GET", "/api/clients/defaults").body, "[]\n");
  // The client name is free text: a name that belongs to no known client is stored and resolved
  // like any other.
  EXPECT_EQ(Do("PUT", "/api/clients/no-such-client/ruleset", R"({"ruleset_id":")" + p + R"("})").body,
            R"({"client":"no-such-client","ruleset_id":")" + p +
                R"("})"
                "\n");
  EXPECT_EQ(resolver_.Resolve("", "no-such-client"), p);
  // A second PUT for the same client replaces its row. The count stays at 1, and the resolver
  // follows at once.
  ASSERT_EQ(Do("PUT", "/api/clients/no-such-client/ruleset", R"({"ruleset_id":")" + q + R"("})").status, 200);
  EXPECT_EQ(resolver_.Resolve("/somewhere", "no-such-client"), q);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM client_default_rulesets"), 1);
  auto one = J("GET", "/api/clients/no-such-client/ruleset");
  EXPECT_EQ(one.at("ruleset_name").as_string(), "q");
  auto list = J("GET", "/api/clients/defaults").as_array();
  ASSERT_EQ(list.size(), 1u);
  // find() returning 0 means the text starts this way. The ruleset id and the fields after it are
  // left open.
  EXPECT_EQ(base::json::Marshal(list[0]).find(R"({"client":"no-such-client","ruleset_id":")"), 0u);
  EXPECT_EQ(Do("DELETE", "/api/clients/no-such-client/ruleset").status, 204);
  EXPECT_EQ(resolver_.Resolve("", "no-such-client"), kDefault);
  EXPECT_EQ(Do("DELETE", "/api/clients/no-such-client/ruleset").status, 204);
  // The override: memory only, the reply the same whatever it was.
  EXPECT_EQ(Do("GET", "/api/override").body, R"({"override":"none"})"
                                             "\n");
  EXPECT_EQ(Do("POST", "/api/override/lockdown").body, R"({"override":"lockdown"})"
                                                       "\n");
  // The override applies to a tool without any row. The same question is answered "disabled" under
  // lockdown, "approval" under safe and "enabled" once the override is cleared.
  EXPECT_EQ(policy_.GetToolMode(p, "s1", "x"), "disabled");
  EXPECT_EQ(Do("POST", "/api/override/safe").body, R"({"override":"safe"})"
                                                   "\n");
  EXPECT_EQ(policy_.GetToolMode(p, "s1", "x"), "approval");
  EXPECT_EQ(Do("GET", "/api/override").body, R"({"override":"safe"})"
                                             "\n");
  EXPECT_EQ(Do("DELETE", "/api/override").body, R"({"override":"none"})"
                                                "\n");
  EXPECT_EQ(policy_.GetToolMode(p, "s1", "x"), "enabled");
}

// Follows one project from creation to deletion. The rulesets A, B and C are attached to it in
// turn, D stays outside, and after changes of the default the resolver is asked for the project's
// folder.
TEST_F(Rules, ProjectsAndTheirRulesets) {
  TempDirGuard dir;
  // The folder has to exist: the path sent below runs through "b", and a path that is not on disk
  // is refused.
  fs::create_directories(dir.path + "/b");
  const std::string a = CreateRuleset("A"), b = CreateRuleset("B"), c = CreateRuleset("C");
  EXPECT_EQ(Do("GET", "/api/projects").body, "[]\n");
  // "/x/./b/.." is stored as "/x"; any form of it is a conflict.
  auto created = Do("POST", "/api/projects", R"({"path":")" + dir.path + R"(/./b/../","ruleset_id":")" + a + R"("})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto project = base::json::Parse(created.body);
  const std::string id(project->at("id").as_string());
  // From "<dir>/./b/../" the "." is dropped, "b/.." cancels out and the last slash goes, which
  // leaves "<dir>". Storing this form is what lets the four spellings below meet the same row and
  // answer 409.
  EXPECT_EQ(project->at("path").as_string(), dir.path);
  EXPECT_EQ(project->at("status").as_string(), "active");
  ASSERT_EQ(project->at("rulesets").as_array().size(), 1u);
  EXPECT_EQ(project->at("rulesets").as_array()[0].at("is_default"), true);
  // The time of adding is empty in the reply to a create and also in the reply to an add further
  // down.
  EXPECT_EQ(project->at("rulesets").as_array()[0].at("added_at"), "");
  for (const std::string& form :
       std::vector<std::string>{dir.path, dir.path + "/", dir.path + "/b/..", dir.path + "//."}) {
    auto again = Do("POST", "/api/projects", R"({"path":")" + form + R"(","ruleset_id":")" + a + R"("})");
    EXPECT_EQ(again.status, 409) << form;
    EXPECT_EQ(again.body, R"({"error":"a project mapping already exists for this path"})"
                          "\n");
  }
  // A project covers the folders below it: "b" has no mapping of its own and gets the ruleset of
  // its parent.
  EXPECT_EQ(resolver_.Resolve(dir.path + "/b", "cursor"), a);
  // Attach B, then C; adding twice is a conflict; the add reply is never the default.
  auto added = Do("POST", "/api/projects/" + id + "/rulesets", R"({"ruleset_id":")" + b + R"("})");
  EXPECT_EQ(added.status, 201);
  auto addedJ = base::json::Parse(added.body);
  EXPECT_EQ(addedJ->at("is_default"), false);
  EXPECT_EQ(addedJ->at("added_at"), "");
  // Moves B's time far back. B and C are added within moments of each other and could carry the
  // same time, and then which of them was added last would not be certain.
  Exec("UPDATE project_rulesets SET added_at = '2000-01-01 00:00:00' WHERE ruleset_id = ?", b);
  ASSERT_EQ(Do("POST", "/api/projects/" + id + "/rulesets", R"({"ruleset_id":")" + c + R"("})").status, 201);
  auto twice = Do("POST", "/api/projects/" + id + "/rulesets", R"({"ruleset_id":")" + c + R"("})");
  EXPECT_EQ(twice.body, R"({"error":"profile is already assigned to this project"})"
                        "\n");
  // An unknown ruleset is refused by the add without being told apart as "not found"; the reply is
  // a general failure.
  EXPECT_EQ(Do("POST", "/api/projects/" + id + "/rulesets", R"({"ruleset_id":"nope"})").body,
            R"({"error":"failed to add profile to project"})"
            "\n");
  // A ruleset that is a project's default is not deleted.
  auto inUse = Do("DELETE", "/api/rulesets/" + a);
  EXPECT_EQ(inUse.status, 409);
  EXPECT_EQ(inUse.body, R"({"error":"profile is the default profile of project )" + dir.path +
                            R"("})"
                            "\n");
  // Not attached: refused, nothing written.
  const std::string d = CreateRuleset("D");
  // Both ways of choosing a default, PUT on the project and set-default, refuse a ruleset that is
  // not attached. The query after them shows that A kept the flag.
  EXPECT_EQ(Do("PUT", "/api/projects/" + id, R"({"ruleset_id":")" + d + R"("})").body,
            R"({"error":"profile is not assigned to this project"})"
            "\n");
  EXPECT_EQ(Do("PUT", "/api/projects/" + id + "/rulesets/" + d + "/set-default").body,
            R"({"error":"profile is not assigned to this project"})"
            "\n");
  EXPECT_EQ(Text("SELECT ruleset_id FROM project_rulesets WHERE project_path_id = ? AND is_default = 1", id), a);
  // Removing the default A makes C (added last) the default.
  EXPECT_EQ(Do("DELETE", "/api/projects/" + id + "/rulesets/" + a).status, 204);
  // B's time is set to the year 2000 and C has the time of its insert, so C is the latest and
  // takes over the flag.
  EXPECT_EQ(Text("SELECT ruleset_id FROM project_rulesets WHERE project_path_id = ? AND is_default = 1", id), c);
  EXPECT_EQ(resolver_.Resolve(dir.path, ""), c);
  // Removing a ruleset that is not attached succeeds without effect. The rule about the last
  // ruleset does not apply, since the project still has B and C.
  EXPECT_EQ(Do("DELETE", "/api/projects/" + id + "/rulesets/nope").status, 204);
  // Set-default and update move the resolver.
  auto sd = Do("PUT", "/api/projects/" + id + "/rulesets/" + b + "/set-default");
  EXPECT_EQ(sd.body, R"({"default_ruleset_id":")" + b + R"(","project_id":")" + id +
                         R"("})"
                         "\n");
  EXPECT_EQ(resolver_.Resolve(dir.path, ""), b);
  auto up = J("PUT", "/api/projects/" + id, R"({"ruleset_id":")" + c + R"("})");
  // The default comes first in the list whatever the order of adding, so index 0 is C and index 1
  // is B.
  EXPECT_EQ(up.at("rulesets").as_array()[0].at("ruleset_id").as_string(), c);
  EXPECT_EQ(up.at("rulesets").as_array()[0].at("is_default"), true);
  EXPECT_EQ(up.at("rulesets").as_array()[1].at("is_default"), false);
  EXPECT_EQ(resolver_.Resolve(dir.path, ""), c);
  EXPECT_EQ(Do("DELETE", "/api/projects/" + id + "/rulesets/" + b).status, 204);
  // C is the last one left. Refusing this keeps the project with a default for the resolver to
  // use.
  EXPECT_EQ(Do("DELETE", "/api/projects/" + id + "/rulesets/" + c).body,
            R"({"error":"cannot remove the only profile from a project"})"
            "\n");
  // Reject: gone from the list and the resolver; confirm finds it again.
  EXPECT_EQ(Do("POST", "/api/projects/" + id + "/reject").status, 204);
  EXPECT_EQ(Do("GET", "/api/projects").body, "[]\n");
  EXPECT_EQ(resolver_.Resolve(dir.path, ""), kDefault);
  // Rejecting hides the project but keeps its row and rulesets, so it can be confirmed later under
  // the same id. Confirming an active project changes nothing.
  auto confirmed = J("POST", "/api/projects/" + id + "/confirm");
  EXPECT_EQ(confirmed.at("status").as_string(), "active");
  EXPECT_EQ(J("POST", "/api/projects/" + id + "/confirm").at("status").as_string(), "active");
  // Reject and delete answer 204 for an unknown project, whereas confirm has a project to return
  // and answers 404, as the table of failures shows.
  EXPECT_EQ(Do("POST", "/api/projects/nope/reject").status, 204);
  EXPECT_EQ(Do("DELETE", "/api/projects/nope").status, 204);
  EXPECT_EQ(Do("DELETE", "/api/projects/" + id).status, 204);
  // Unlike a reject, a delete takes the row out of the store.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_paths"), 0);
  EXPECT_EQ(Do("GET", "/api/projects/sessions").body, "[]\n");
}

TEST_F(Rules, FolderGroupsAndProjectSettings) {
  // No row is stored yet, so these two replies are the built-in values: notifications on and
  // grouping "auto".
  EXPECT_EQ(Do("GET", "/api/settings/notify-new-projects").body, R"({"enabled":true})"
                                                                 "\n");
  EXPECT_EQ(Do("GET", "/api/settings/project-grouping-mode").body, R"({"mode":"auto"})"
                                                                   "\n");
  // A body without "enabled" is read as false, so an empty object switches the setting off instead
  // of leaving it alone.
  EXPECT_EQ(Do("PUT", "/api/settings/notify-new-projects", "{}").status, 204);
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'notify_new_projects'"), "false");
  EXPECT_EQ(Do("GET", "/api/settings/notify-new-projects").body, R"({"enabled":false})"
                                                                 "\n");
  EXPECT_EQ(Do("PUT", "/api/settings/project-grouping-mode", R"({"mode":"manual"})").body, R"({"mode":"manual"})"
                                                                                           "\n");
  EXPECT_EQ(Do("GET", "/api/settings/project-grouping-mode").body, R"({"mode":"manual"})"
                                                                   "\n");
  // Writes past the route, which accepts "auto" and "manual" alone. The update needs the row made
  // by the PUT above. Reading an unknown stored value gives "auto" and no error.
  Exec("UPDATE settings SET value = 'weird' WHERE key = 'project_grouping_mode'");
  EXPECT_EQ(Do("GET", "/api/settings/project-grouping-mode").body, R"({"mode":"auto"})"
                                                                   "\n");
  EXPECT_EQ(Do("GET", "/api/folder-groups").body, "[]\n");
  // The path is a plain key here: it is neither absolute nor on disk, and both are accepted.
  EXPECT_EQ(Do("PUT", "/api/folder-groups", R"({"folder_path":"b","display_name":"B1"})").body,
            R"({"folder_path":"b","display_name":"B1"})"
            "\n");
  ASSERT_EQ(Do("PUT", "/api/folder-groups", R"({"folder_path":"b","display_name":"B2"})").status, 200);
  ASSERT_EQ(Do("PUT", "/api/folder-groups", R"({"folder_path":"B","display_name":"upper"})").status, 200);
  // "b" was sent twice and has one entry with the later name. "B" is a key of its own and sorts
  // before "b", as in byte order.
  EXPECT_EQ(Do("GET", "/api/folder-groups").body,
            R"([{"folder_path":"B","display_name":"upper"},{"folder_path":"b","display_name":"B2"}])"
            "\n");
}

// Runs a request on a thread of its own; false when it has not answered within a second.
bool AnswersWithinASecond(std::function<Reply()> fn, Reply& out) {
  // launch::async forces a thread; a deferred task would not start by itself, and wait_for would
  // not report it as ready. The future waits for its task when destroyed, so the lambdas can
  // capture the caller's locals by reference.
  auto f = std::async(std::launch::async, std::move(fn));
  if (f.wait_for(1s) != std::future_status::ready) return false;
  // out is written only when the answer came in time. get() also passes on an exception thrown by
  // the request.
  out = f.get();
  return true;
}

TEST_F(Rules, PointerFilesAreWrittenAndLoaded) {
  TempDirGuard dir;
  const std::string p = CreateRuleset("team <one> & co");
  // Write: exactly three lines, 0644, replacing what was there.
  auto written =
      Do("POST", "/api/project-pointers/write", R"({"directory":")" + dir.path + R"(/","ruleset_id":")" + p + R"("})");
  EXPECT_EQ(written.body, R"({"path":")" + dir.path +
                              R"(/.corvd"})"
                              "\n");
  EXPECT_EQ(ReadAll(dir.path + "/.corvd"), "{\n  \"ruleset\": \"team \\u003cone\\u003e \\u0026 co\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path + "/.corvd").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits together with the set-id and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // An older file with more fields and tighter permissions. After the next write "team" and
  // "required" are gone, as the file is replaced and not merged, while its mode 0600 is kept.
  std::ofstream(dir.path + "/.corvd") << R"({"ruleset":"x","team":"t","required":true})";
  ::chmod((dir.path + "/.corvd").c_str(), 0600);
  ASSERT_EQ(
      Do("POST", "/api/project-pointers/write", R"({"directory":")" + dir.path + R"(","ruleset_id":")" + p + R"("})")
          .status,
      200);
  EXPECT_EQ(ReadAll(dir.path + "/.corvd"), "{\n  \"ruleset\": \"team \\u003cone\\u003e \\u0026 co\"\n}\n");
  ASSERT_EQ(::stat((dir.path + "/.corvd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Load: 201 the first time, 200 with the same id after; the resolver binds the folder.
  auto first = Do("POST", "/api/project-pointers/load", R"({"path":")" + dir.path + R"("})");
  ASSERT_EQ(first.status, 201) << first.body;
  auto loaded = base::json::Parse(first.body);
  const std::string bid(loaded->at("binding").at("id").as_string());
  // The file names just a ruleset, so the policy falls back to "flexible" and "ruleset_version" is
  // left out of the reply.
  EXPECT_EQ(loaded->at("binding").at("version_policy").as_string(), "flexible");
  EXPECT_FALSE(loaded->at("binding").as_object().contains("ruleset_version"));
  EXPECT_TRUE(loaded->at("binding").at("loaded_at").as_string().ends_with("Z"));
  // "p" contains no server, so there is nothing to install and no key to fill in: both lists are
  // empty and both flags are true.
  EXPECT_EQ(base::json::Marshal(loaded->at("wizard_state")),
            R"({"binding_id":")" + bid + R"(","ruleset_id":")" + p + R"(","binding_path":")" + dir.path +
                R"(","all_mcps_installed":true,"all_vault_keys_filled":true,"mcps":[],"vault_keys":[]})");
  // "sub" does not exist on disk. A binding covers paths below its folder without looking at the
  // file system for them.
  EXPECT_EQ(resolver_.Resolve(dir.path + "/sub", ""), p);
  const std::string q = CreateRuleset("q");
  // Gives "s1" an install command and puts it into "q", so the next wizard state has a server to
  // list as not installed.
  Exec("UPDATE servers SET install_command = 'npx one' WHERE id = 's1'");
  ASSERT_EQ(Do("PUT", "/api/rulesets/" + q + "/servers/s1/mode", R"({"access_mode":"full-access"})").status, 200);
  // The file on disk still names "p", but "contents" in the request is used in its place.
  // "Ruleset" with a capital letter shows that the keys are read without regard to case.
  auto second = Do(
      "POST", "/api/project-pointers/load",
      R"({"path":")" + dir.path + R"(","contents":{"Ruleset":"q","ruleset_version":"3","version_policy":"strict"}})");
  ASSERT_EQ(second.status, 200) << second.body;
  auto again = base::json::Parse(second.body);
  // The folder identifies the binding: loading again changes the ruleset, version and policy of
  // the same row, so links to the id stay valid.
  EXPECT_EQ(again->at("binding").at("id").as_string(), bid);
  EXPECT_EQ(again->at("binding").at("ruleset_version").as_string(), "3");
  EXPECT_EQ(base::json::Marshal(again->at("wizard_state").at("mcps")),
            R"([{"server_id":"s1","name":"one","installed":false,"install_command":"npx one"}])");
  EXPECT_EQ(again->at("wizard_state").at("all_mcps_installed"), false);
  EXPECT_EQ(resolver_.Resolve(dir.path, ""), q);
  EXPECT_EQ(J("GET", "/api/project-pointers").as_array().size(), 1u);
  EXPECT_EQ(J("GET", "/api/project-pointers/" + bid + "/wizard-state").at("binding_path").as_string(), dir.path);
  EXPECT_EQ(Do("DELETE", "/api/project-pointers/" + bid).status, 204);
  EXPECT_EQ(Do("DELETE", "/api/project-pointers/" + bid).status, 204);
  // The .corvd file is still there and yet the default applies. A pointer file takes effect by
  // being loaded into a binding, not by lying in the folder.
  EXPECT_EQ(resolver_.Resolve(dir.path, ""), kDefault);
  EXPECT_TRUE(fs::exists(dir.path + "/.corvd"));

  // Strict decoding, of the file and of "contents".
  struct Bad {
    std::string file;
    // Only the beginning of the message is fixed, because the rest is the detail from the decoder.
    std::string prefix;
  };
  // One case for each rule: an unknown key, a byte order mark, a text where "required" needs a
  // boolean, an array instead of an object, and too much data. The last holds valid JSON after
  // 70000 blanks, which is past 65536, so the limit counts the whole file.
  const std::vector<Bad> files = {
      {R"({"ruleset":"q","extra":1})", "invalid .corvd file: "},
      {"\xEF\xBB\xBF{\"ruleset\":\"q\"}", "invalid .corvd file: "},
      {R"({"ruleset":"q","required":"yes"})", "invalid .corvd file: "},
      {R"(["q"])", "invalid .corvd file: "},
      {std::string(70000, ' ') + R"({"ruleset":"q"})", "invalid .corvd file: "},  // over 64 KiB
  };
  for (const auto& b : files) {
    std::ofstream(dir.path + "/.corvd", std::ios::trunc) << b.file;
    auto r = Do("POST", "/api/project-pointers/load", R"({"path":")" + dir.path + R"("})");
    EXPECT_EQ(r.status, 400) << b.file;
    EXPECT_TRUE(r.body.starts_with(R"({"error":")" + b.prefix)) << r.body;
    // The message can carry odd bytes or quotes from the input, so the reply itself has to remain
    // valid JSON.
    EXPECT_TRUE(base::json::Parse(r.body)) << r.body;
  }
  // A string that contains JSON is not unpacked, and null does not count as left out: it is
  // refused as bad contents, and the file on disk is not used in its place.
  for (const std::string& contents :
       std::vector<std::string>{R"("{\"ruleset\":\"q\"}")", R"({"ruleset":"q","x":1})", "null"}) {
    auto r = Do("POST", "/api/project-pointers/load", R"({"path":")" + dir.path + R"(","contents":)" + contents + "}");
    EXPECT_EQ(r.status, 400) << contents;
    EXPECT_TRUE(r.body.starts_with(R"({"error":"invalid .corvd contents: )")) << r.body;
  }
  fs::remove(dir.path + "/.corvd");
  EXPECT_EQ(Do("POST", "/api/project-pointers/load", R"({"path":")" + dir.path + R"("})").body,
            R"({"error":"no .corvd file found at path"})"
            "\n");
  // The binding was deleted above, and none of the refused loads has made a new one.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM project_ruleset_bindings"), 0);

  // The marker folder stays as it is.
  fs::create_directories(dir.path + "/.corvd");
  // Here .corvd is a folder, the marker form that the resolver reads. A write must not replace it
  // with a file, and a load must not take it for a pointer file.
  std::ofstream(dir.path + "/.corvd/ruleset") << "q\n";
  EXPECT_EQ(
      Do("POST", "/api/project-pointers/write", R"({"directory":")" + dir.path + R"(","ruleset_id":")" + p + R"("})")
          .body,
      R"({"error":"failed to write .corvd file"})"
      "\n");
  EXPECT_EQ(ReadAll(dir.path + "/.corvd/ruleset"), "q\n");
  auto marker = Do("POST", "/api/project-pointers/load", R"({"path":")" + dir.path + R"("})");
  EXPECT_EQ(marker.status, 400);
  EXPECT_TRUE(marker.body.starts_with(R"({"error":"invalid .corvd file: )")) << marker.body;
  fs::remove_all(dir.path + "/.corvd");

  // Links and special files: refused at once, their targets unchanged.
  TempDirGuard outside;
  // Lies outside the project folder, so a write that followed the link would change a file the
  // request did not name. The content is valid, which lets the load through the link succeed.
  const std::string target = outside.path + "/target";
  std::ofstream(target) << R"({"ruleset":"q"})";
  struct Unsafe {
    std::string name;
    std::function<void()> make;
    // The expected status of the load. The write has none, as it is refused with 500 in all four
    // cases.
    int loadStatus;
  };
  // A FIFO can block the caller on opening until the other end is opened, and /dev/zero has no
  // end, so a plain open and read could hang; hence the time limit. The first row can expect 201
  // because no binding exists at that moment.
  const std::vector<Unsafe> unsafe = {
      {"link outside", [&] { fs::create_symlink(target, dir.path + "/.corvd"); }, 201},
      {"dangling link", [&] { fs::create_symlink(outside.path + "/missing", dir.path + "/.corvd"); }, 400},
      {"fifo", [&] { ASSERT_EQ(::mkfifo((dir.path + "/.corvd").c_str(), 0600), 0); }, 400},
      {"device link", [&] { fs::create_symlink("/dev/zero", dir.path + "/.corvd"); }, 400},
  };
  for (const auto& u : unsafe) {
    SCOPED_TRACE(u.name);
    u.make();
    Reply w, l;
    ASSERT_TRUE(AnswersWithinASecond(
        [&] {
          return Do("POST", "/api/project-pointers/write",
                    R"({"directory":")" + dir.path + R"(","ruleset_id":")" + p + R"("})");
        },
        w));
    // Refused also for the link to a regular file, although reading through the same link is
    // allowed.
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, R"({"error":"failed to write .corvd file"})"
                      "\n");
    ASSERT_TRUE(AnswersWithinASecond(
        [&] { return Do("POST", "/api/project-pointers/load", R"({"path":")" + dir.path + R"("})"); }, l));
    // A link to a regular file may be followed for reading; nothing else is read.
    EXPECT_EQ(l.status, u.loadStatus) << l.body;
    // The target still has its old text and the missing one was not created, so no write went
    // through a link.
    EXPECT_EQ(ReadAll(target), R"({"ruleset":"q"})");
    EXPECT_FALSE(fs::exists(outside.path + "/missing"));
    // Removes the link itself and not what it points to, which frees the name for the next case.
    fs::remove(dir.path + "/.corvd");
  }
}

// A session lives in two places: the registry in memory, which answers the list, and a row in the
// store, written in the background. The test makes the two differ on purpose and checks each by
// itself.
TEST_F(Rules, ExecSessionsAreRegisteredAndStored) {
  EXPECT_EQ(Do("GET", "/api/exec-sessions").body, "[]\n");
  EXPECT_EQ(Do("POST", "/api/exec-sessions", R"({"id":"e1"})").status, 201);
  auto list = J("GET", "/api/exec-sessions").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("id").as_string(), "e1");
  EXPECT_EQ(list[0].at("profile").as_string(), "");
  // "profile" is present even when empty, while "ruleset_id" is left out when there is none.
  EXPECT_FALSE(list[0].as_object().contains("ruleset_id"));
  EXPECT_TRUE(list[0].at("registered_at").as_string().ends_with("Z"));
  // The store row is written in the background; the second registration waits for it, so it
  // meets the row and leaves it as it is.
  for (int i = 0; i < 200 && Int("SELECT COUNT(*) FROM exec_sessions WHERE id = 'e1'") == 0; ++i)
    std::this_thread::sleep_for(10ms);
  // The poll above gives the row about 2 seconds, 200 tries of 10 ms. The same id is accepted
  // again, and the list then shows the new profile in place of the old one.
  EXPECT_EQ(Do("POST", "/api/exec-sessions", R"({"id":"e1","profile":"second","project_root":"/r"})").status, 201);
  EXPECT_EQ(J("GET", "/api/exec-sessions").as_array()[0].at("profile").as_string(), "second");
  EXPECT_EQ(Do("DELETE", "/api/exec-sessions/e1").status, 204);
  EXPECT_EQ(Do("DELETE", "/api/exec-sessions/never").status, 204);
  EXPECT_EQ(Do("GET", "/api/exec-sessions").body, "[]\n");
  // The store writes are background work; once it is done the row holds the first profile
  // and an end time.
  ASSERT_TRUE(srv_->WaitBackground(std::chrono::steady_clock::now() + 5s));
  // Empty, and not "second": the later registration replaced the entry in memory but left the
  // stored row alone.
  EXPECT_EQ(Text("SELECT profile FROM exec_sessions WHERE id = 'e1'"), "");
  // Deleting a session takes it out of the registry and marks the row as ended; the row itself
  // stays.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM exec_sessions WHERE id = 'e1' AND ended_at IS NOT NULL"), 1);
  // Without a gateway there is no registry.
  Build(nullptr);
  // The route is still mounted and answers 503 because it has no registry to ask, unlike the
  // gateway's own routes, which are absent and answer 404.
  auto none = Do("GET", "/api/exec-sessions");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "gateway not running\n");
}

}  // namespace
