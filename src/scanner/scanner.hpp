#pragma once
// Scanner: checks a tool result for credentials and personal data, chooses one overall action
// (block, hold for approval, pass a redacted copy, or only record) and builds the redacted copy.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/types.hpp"
#include "scanner/patterns.hpp"

namespace corvd::scanner {

namespace detail {
class Engine;
}  // namespace detail

struct Config {
  bool Enabled = false;
  // Pattern type -> action, replacing the action of the pattern's severity.
  std::map<std::string, Action, std::less<>> PatternActions;
};

struct Detection {
  std::string PatternType;
  std::string Severity;
  std::string Action;  // the action chosen for this pattern
  int MatchedAt = 0;   // not filled by Scan
  friend bool operator==(const Detection&, const Detection&) = default;
};

struct ScanResult {
  std::vector<Detection> detections;
  Action action;                                // empty when nothing was found
  std::optional<mcp::CallToolResult> redacted;  // only when the action is "redact"
};

class Scanner {
 public:
  // The built-in table with the configured actions.
  explicit Scanner(Config cfg);

  // Nothing for a disabled scanner or a missing result.
  ScanResult Scan(const mcp::CallToolResult* result) const;
  ScanResult Scan(const mcp::CallToolResult& result) const { return Scan(&result); }

  const Config& Cfg() const { return cfg_; }

 private:
  Action ActionFor(const Pattern& p) const;

  const std::vector<Pattern>* patterns_;
  Config cfg_;
  const detail::Engine* engine_;  // keeps match positions of the redacting patterns
};

// Bits of entropy per character (decoded as UTF-8; 0 for the empty text).
double ShannonEntropy(std::string_view text);

// A name of an environment variable or flag that looks like it holds a credential.
bool IsCredentialKey(std::string_view name);
// A value that looks like a credential: a token-shaped text, a key or bearer prefix, or a long
// random-looking text.
bool IsCredentialValue(std::string_view value);
// An environment entry that holds a credential in the clear: a value that is no vault reference
// and whose name or value looks like a credential. The one test of what the configuration scan
// moves into the vault, the launch refuses and the attention lists report.
bool IsPlaintextCredential(std::string_view name, std::string_view value);

struct ExtractedCred {
  std::string SecretName;
  std::string Value;
  friend bool operator==(const ExtractedCred&, const ExtractedCred&) = default;
};

struct ConfigScan {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::vector<ExtractedCred> extracted;  // arguments first, in order, then environment entries
};

// Moves plain credentials out of a server's launch configuration: each credential-looking flag
// value and environment value is handed back for the vault and replaced by a reference.
ConfigScan ScanConfig(std::string_view serverName, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env);

namespace detail {
// The text Scan looks at: each text item's text and a line feed, then the result's compact JSON.
std::string extractText(const mcp::CallToolResult* result);
// Scan by RE2 alone over that whole text: what Scan finds and redacts must be the same. Kept as
// the reference Scan is checked and measured against.
ScanResult referenceScan(const Config& cfg, const mcp::CallToolResult* result);
// The copy with every match of each redacting detection's expression replaced in text items
// (by RE2 alone).
mcp::CallToolResult redactResult(const mcp::CallToolResult& result, const std::vector<Detection>& detections);
bool luhn(std::string_view number);
std::string vaultName(std::string_view serverName, std::string_view key);
// The first qualifying high-entropy word, if any.
bool hasHighEntropyWord(std::string_view text);
// The same, reading every long-enough word by probes (what the reference scan uses).
bool probeHighEntropyWord(std::string_view text);
}  // namespace detail

}  // namespace corvd::scanner
