#pragma once
// The catalogue routes over a real store, vault, inventory and gateway, with a temporary HOME
// for the client files and fake package managers first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "db/queries_registry.hpp"
#include "db/test_store.hpp"
#include "discovery/descriptor_registry.hpp"
#include "gateway/gateway.hpp"
#include "http/response_writer.hpp"
#include "mcpregistry/store.hpp"
#include "policy/engine.hpp"
#include "registry/registry.hpp"
#include "secrets/store.hpp"
#include "server/server.hpp"
#include "support/temp_dir.hpp"

namespace corvd::testing {

struct Reply {
  int status = 0;
  std::string body;
  boost::json::value Json() const {
    auto v = base::json::Parse(body);
    EXPECT_TRUE(v) << body;
    return v ? *v : boost::json::value();
  }
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, bool executable = false);

class CatalogueRoutes : public StoreTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  Reply Do(const std::string& method, const std::string& target, std::string body = {});
  // A catalogue row: weekly visitors, packages text ("" for none), remotes, env_vars_json.
  void AddEntry(const std::string& id, const std::string& name, int64_t week, const std::string& packages,
                const std::string& remotes = "", const std::string& envVars = "", const std::string& source = "");
  // A client file the default targets find: $HOME/.cursor/mcp.json.
  std::string MakeCursorFile();
  std::string Secret(const std::string& name);
  // An executable in the fake bin folder, first on PATH.
  void FakeProgram(const std::string& name, const std::string& script);

  TempHome home_;
  std::unique_ptr<HomeOverride> homeOverride_;
  std::string binDir_;
  std::string oldPath_;
  std::unique_ptr<secrets::SecretStore> vault_;
  std::shared_ptr<registry::Registry> inventory_;
  std::unique_ptr<mcpregistry::RegistryStore> catalogue_;
  policy::PolicyEngine policy_;
  std::unique_ptr<gateway::Gateway> gw_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<server::Server> srv_;
};

}  // namespace corvd::testing
