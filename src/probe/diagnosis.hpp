#pragma once
// Why does a server fail? One raw initialize request to a standard-input/output program or
// an HTTP endpoint, and what happened turned into a status, a sentence for the user and the
// raw error.
#include <boost/json/fwd.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace corvd::probe {

// "healthy", "runtime_missing", "timeout", "wrong_package", "missing_credentials",
// "process_crash", "http_auth_error", "http_unreachable", "unknown".
using DiagnosisStatus = std::string;

struct DiagnosisResult {
  DiagnosisStatus status;
  std::string diagnosis;
  std::string error_raw;                     // left out when empty
  std::vector<std::string> missing_secrets;  // left out when empty
};
// {"status", "diagnosis", "error_raw"?, "missing_secrets"?} in that order.
boost::json::object ToJson(const DiagnosisResult& r);

// The exact bytes both diagnoses send: a compact initialize request and a line feed.
const std::string& ProbeRequest();

// "runtime_missing" when command is not found on the search path (what DiagnoseStdio finds
// first, before it starts anything); nullopt when it is found.
std::optional<DiagnosisResult> MissingRuntime(const std::string& command);
// Runs command with args (our environment plus extraEnv "NAME=value" entries, later ones
// winning) until its first output line or the end of ctx. Never fails.
DiagnosisResult DiagnoseStdio(const base::Context& ctx, const std::string& command,
                              const std::vector<std::string>& args, const std::vector<std::string>& extraEnv);
// POSTs the initialize request to url. Never fails.
DiagnosisResult DiagnoseHTTP(const base::Context& ctx, const std::string& url,
                             const std::map<std::string, std::string>& headers);

// The verdict from a failed server's standard error (and the error, when there is one).
DiagnosisResult classifyStderr(std::string_view stderrText, const std::optional<base::Error>& err);
// The trimmed text's first five lines.
std::string firstLines(std::string_view text, int n = 5);

}  // namespace corvd::probe
