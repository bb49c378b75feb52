#pragma once
// LLMProxy: the loopback reverse proxy an exec session's agent talks to instead of the LLM
// APIs. It adds the user's API key from the vault, relays the answer as it arrives, and
// records each call (request, answer, the tool uses asked for) in llm_calls.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "db/dbtx.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "llmproxy/provider.hpp"

namespace corvd::http {
class Server;
class Client;
}  // namespace corvd::http

namespace corvd::llmproxy {

class VaultReader {
 public:
  virtual ~VaultReader() = default;
  virtual base::Result<std::string> Get(const base::Context& ctx, const std::string& name) = 0;
};

// A plain function as a VaultReader.
class VaultReaderFunc : public VaultReader {
 public:
  using Fn = std::function<base::Result<std::string>(const base::Context&, const std::string&)>;
  explicit VaultReaderFunc(Fn fn) : fn_(std::move(fn)) {}
  base::Result<std::string> Get(const base::Context& ctx, const std::string& name) override { return fn_(ctx, name); }

 private:
  Fn fn_;
};

class LLMProxy {
 public:
  // Fails with "llmproxy: db must not be nil" / "llmproxy: vaultReader must not be nil".
  static base::Result<std::unique_ptr<LLMProxy>> New(db::DBTX* db, std::shared_ptr<VaultReader> vaultReader);
  ~LLMProxy();
  LLMProxy(const LLMProxy&) = delete;
  LLMProxy& operator=(const LLMProxy&) = delete;

  // The exec session stamped on every record; set once, before the agent starts.
  void SetExecSession(std::string id) { execSession_ = std::move(id); }
  // No error when at least one provider's key can be read.
  base::Status CheckVaultKeys(const base::Context& ctx);
  // Listens on 127.0.0.1 at a free port and serves; returns the port.
  base::Result<uint16_t> Start();
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // Waits (bounded) for the records still being written; the proxy keeps serving.
  void WaitRecords(std::chrono::milliseconds limit);

 private:
  LLMProxy(db::DBTX* db, std::shared_ptr<VaultReader> vaultReader);
  void Forward(http::ResponseWriter& w, http::Request& r, const Provider& p, const std::string& key);
  void Record(const Provider& p, std::string requestId, std::string id, std::string model, const std::string& request,
              const std::string& answer, const base::Context& ctx);

  db::DBTX* db_;
  std::shared_ptr<VaultReader> vaultReader_;
  std::vector<std::unique_ptr<Provider>> providers_;
  std::string execSession_;
  std::unique_ptr<http::Client> client_;
  base::TaskGroup records_;
  std::unique_ptr<http::Server> server_;  // last: stops before what its handlers use goes away
};

// The accept hook that admits only loopback peers owned by the user running us.
bool SameUserLoopbackPeer(const http::PeerInfo& peer);
// True when the path is the provider's prefix, alone or followed by "/": only then does the path
// sent upstream keep the provider's scheme, host and port once joined to its origin.
bool StaysWithProvider(std::string_view path, const Provider& p);

}  // namespace corvd::llmproxy
