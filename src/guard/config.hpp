#pragma once
// What the guard command hands the engine, filled from its flags.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "guard/upstream_sessions.hpp"

namespace corvd::guard {

struct GuardConfig {
  std::string UpstreamURL;
  int64_t ListenPort = 8766;
  int64_t ReqPerMin = 100;
  int64_t Burst = 20;
  std::vector<std::string> AllowCIDRs;
  std::vector<std::string> DenyCIDRs;
  std::string Domain;
  std::string CertFile;
  std::string KeyFile;
  std::string PublicBaseURL;
  // Names besides the public one that MCP requests may carry in Host (a proxy's public name).
  std::vector<std::string> AllowedHosts;
  // Browser origins besides the guard's own that may call it (a web client's page).
  std::vector<std::string> AllowedOrigins;
  int64_t MinAccountabilityTier = 0;
  // Kept but not read yet: tool modes always come from the store's default ruleset.
  std::string DefaultRulesetID;
  // The data folder (~/.corvd): the audit spill file and the trust store live there.
  std::string DataDir;
  // The upstream sessions the guard holds for callers: per address, in total, and how long one
  // may idle.
  SessionBounds Sessions;
  // How long a call waits for its approval. Not a flag: 300 s, shorter only in tests.
  std::chrono::seconds ApprovalTimeout{300};
};

}  // namespace corvd::guard
