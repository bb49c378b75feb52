/*
 * Builds the whole server in one process and sends requests straight to its router, with no
 * socket. SetUp first redirects HOME and PATH, then creates the vault, inventory, catalogue and
 * gateway, and passes them to the server. Tests add catalogue rows, send requests through Do and
 * read the results from the database, the vault or the client files. TearDown waits for background
 * work, then releases the parts before the things they point to.
 */
#include "fixture.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <sstream>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace corvd::testing {

namespace {

std::string EmptySnapshot() {
  // "[]" in gzip form.
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // 64 bytes are plenty: gzip adds 18 bytes of header and trailer, and two characters take only a
  // few more. So a single deflate call with Z_FINISH completes the stream.
  std::string in = "[]", out(64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

// A missing file reads as an empty string, so callers that need the file must check its content.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, bool executable) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // mode changes.
  std::ofstream(path) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

void CatalogueRoutes::SetUp() {
  StoreTest::SetUp();
  homeOverride_ = std::make_unique<HomeOverride>(home_.Path());
  discovery::ClearSharedRegistry();
  binDir_ = home_ / "fakebin";
  std::filesystem::create_directories(binDir_);
  const char* path = std::getenv("PATH");
  oldPath_ = path ? path : "";
  // Only the fakes: a package manager or runtime of the machine is never found by mistake.
  ::setenv("PATH", binDir_.c_str(), 1);

  secrets::Key key;
  key.fill(0x17);
  vault_ = std::make_unique<secrets::SecretStore>(db_->Write(), key);
  // Holds a plain pointer to the vault, so the vault is created before it and released after it.
  inventory_ = std::make_shared<registry::Registry>(*db_, vault_.get());
  // The GitHub stand-in refuses connections: no entry here is scraped over the network.
  catalogue_ = mcpregistry::NewRegistryStore(*db_, {.githubAPI = "http://127.0.0.1:1", .snapshot = EmptySnapshot()});
  gw_ = std::make_unique<gateway::Gateway>(gateway::Dependencies{.policy = policy_,
                                                                 .secrets = vault_.get(),
                                                                 .dbWrite = db_->Write(),
                                                                 .logger = [](std::string_view) {},
                                                                 .version = "test"});

  server::Deps deps;
  deps.addr = "127.0.0.1:9123";
  deps.version = "1.0.0";
  deps.database = db_.get();
  deps.secretStore = vault_.get();
  deps.registry = inventory_;
  deps.gateway = gw_.get();
  deps.policy = &policy_;
  deps.catalogue = catalogue_.get();
  auto [router, srv] = server::New(std::move(deps));
  router_ = std::move(router);
  srv_ = std::move(srv);
}

void CatalogueRoutes::TearDown() {
  // Requests can leave work running after their reply. It gets up to 30 seconds to finish before
  // the objects it may use go away.
  if (srv_) srv_->WaitBackground(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  router_.reset();
  srv_.reset();
  gw_.reset();
  catalogue_.reset();
  inventory_.reset();
  vault_.reset();
  ::setenv("PATH", oldPath_.c_str(), 1);
  discovery::ClearSharedRegistry();
  homeOverride_.reset();
  StoreTest::TearDown();
}

Reply CatalogueRoutes::Do(const std::string& method, const std::string& target, std::string body) {
  auto req = http::NewRequest(method, target, std::move(body));
  // An ASSERT cannot be used here because it returns without a value.
  EXPECT_TRUE(req);
  req->host = "localhost";
  req->peer.remoteAddr = "127.0.0.1:1";
  http::ResponseRecorder rec;
  router_->ServeHTTP(rec, *req);
  // A recorder status of 0 means the handler never set one, which HTTP treats as 200.
  return {rec.status == 0 ? 200 : rec.status, rec.body};
}

void CatalogueRoutes::AddEntry(const std::string& id, const std::string& name, int64_t week,
                               const std::string& packages, const std::string& remotes, const std::string& envVars,
                               const std::string& source) {
  db::UpsertV1EntryParams p;
  p.id = id;
  p.name = name;
  p.description = name + " server";
  p.version = "1.2.3";
  p.visitors_week = week;
  // Empty packages are stored as NULL, while empty remotes and variables stay empty strings.
  p.packages_json = packages.empty() ? db::NullString::Null() : db::NullString::Of(packages);
  p.remotes_json = remotes;
  p.env_vars_json = envVars;
  p.source_url = source;
  ASSERT_TRUE(W<db::RegistryQueries>().UpsertV1Entry(ctx_, p));
}

std::string CatalogueRoutes::MakeCursorFile() {
  std::string path = home_ / ".cursor/mcp.json";
  WriteFile(path, R"({"mcpServers":{}})");
  return path;
}

std::string CatalogueRoutes::Secret(const std::string& name) {
  auto s = vault_->Get(ctx_, name);
  return s ? s->Value : "<none>";
}

void CatalogueRoutes::FakeProgram(const std::string& name, const std::string& script) {
  // The interpreter has an absolute path, so the script starts even though PATH holds only the
  // fakes.
  WriteFile(binDir_ + "/" + name, "#!/bin/sh\n" + script, true);
}

}  // namespace corvd::testing
