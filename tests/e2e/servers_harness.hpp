#pragma once
// What the server route tests share: a daemon in a temporary HOME whose shim lies beside its
// program, fake package managers first on its PATH, calls with a long time-out, and
// reads of files and rows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "daemon.hpp"
#include "db/db.hpp"
#include "db/typed.hpp"
#include "support/files.hpp"
#include "support/shell.hpp"

using corvd::testing::Shell;

namespace corvd::testing::servers {

namespace fs = std::filesystem;
using corvd::testing::WriteText;

inline std::string Slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline boost::json::value ParseJSON(const std::string& text) {
  auto v = base::json::Parse(text);
  return v ? *v : boost::json::value();
}

inline std::string Text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : std::string();
}

// The servers object of a client file (key path of one or more members).
inline boost::json::object Entries(const std::string& file, const std::string& key = "mcpServers") {
  auto v = ParseJSON(Slurp(file));
  if (!v.is_object()) return {};
  const auto* s = v.get_object().if_contains(key);
  return s && s->is_object() ? s->get_object() : boost::json::object();
}

inline int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

class ServersE2E : public ::testing::Test {
 protected:
  // Writes the fakes and the shim link; client files are written by the test before Start.
  void SetUp() override {
    bin_ = home_.Path() + "/fakebin";
    npmLog_ = home_.Path() + "/npm.log";
    WriteText(bin_ + "/npm",
              "#!/bin/sh\nif [ \"$1\" = config ]; then echo '  /fake/prefix  '; exit 0; fi\necho \"$@\" >> " + npmLog_ +
                  "\n");
    WriteText(bin_ + "/uv", "#!/bin/sh\nif [ \"$1 $2\" = 'tool dir' ]; then echo ' /fake/uv/tools '; exit 0; fi\n");
    fs::permissions(bin_ + "/npm", fs::perms::owner_all);
    fs::permissions(bin_ + "/uv", fs::perms::owner_all);
    // The daemon names the shim that lies beside its own program: run a link of the built
    // program from a folder that also holds the shim.
    fs::create_directories(home_.Path() + "/prog");
    std::error_code ec;
    fs::create_hard_link(CorvdPath(), Program(), ec);
    if (ec) fs::copy_file(CorvdPath(), Program());
    fs::create_symlink(BinaryDir() + "/bin/corvd-shim", ShimLink());
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      daemon_->WaitExit(std::chrono::seconds(30));
    }
  }

  // extraEnv: more of the daemon's environment for this start (a test's pause, say).
  void Start(const std::vector<std::pair<std::string, std::string>>& extraEnv = {}) {
    const char* path = std::getenv("PATH");
    std::vector<std::pair<std::string, std::string>> env{{"PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin")},
                                                         {"XDG_CONFIG_HOME", home_.Path() + "/.config"}};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    daemon_ = std::make_unique<Daemon>(
        home_.Path(), std::vector<std::string>{"serve", "--port", "0", "--no-browser", "--no-tray"}, env, Program());
    port_ = daemon_->WaitListening(std::chrono::seconds(120));
    ASSERT_GT(port_, 0) << daemon_->Stderr();
  }

  Reply Api(const std::string& method, const std::string& path, std::string body = {}) {
    http::ClientOptions opts;
    opts.timeout = std::chrono::milliseconds(60000);
    http::Client client(opts);
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    auto r = client.Do(base::Context::Background(), req);
    if (!r) return {-1, r.error().Message(), {}};
    return {r->status, r->body, r->headers};
  }
  boost::json::value ApiJSON(const std::string& method, const std::string& path, std::string body = {}) {
    auto r = Api(method, path, std::move(body));
    EXPECT_EQ(r.status / 100, 2) << method << " " << path << ": " << r.status << " " << r.body;
    return ParseJSON(r.body);
  }

  std::string Query(const std::string& sql) {
    return Shell("sqlite3 -cmd '.timeout 5000' " + home_.DataDir() + "/corvd.db \"" + sql + "\"");
  }
  bool ExecSQL(const std::string& sql) {
    auto d = db::Open(base::Context::Background(), home_.DataDir() + "/corvd.db");
    return d && db::typed::Exec((*d)->Write(), base::Context::Background(), sql).has_value();
  }
  std::string IdOf(const std::string& name) { return Query("SELECT id FROM servers WHERE name='" + name + "'"); }
  std::string Column(const std::string& name, const std::string& column) {
    return Query("SELECT " + column + " FROM servers WHERE name='" + name + "'");
  }
  std::string Program() const { return home_.Path() + "/prog/corvd"; }
  std::string ShimLink() const { return home_.Path() + "/prog/corvd-shim"; }
  std::string Home() const { return home_.Path(); }

  TempHome home_;
  std::string bin_, npmLog_;
  std::unique_ptr<Daemon> daemon_;
  int port_ = 0;
};

}  // namespace corvd::testing::servers
