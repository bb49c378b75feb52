// Credentials in a server's launch configuration: detection and the move into vault references.
#include "base/strings.hpp"
#include "scanner/expression.hpp"
#include "scanner/scanner.hpp"
#include "secrets/store.hpp"

namespace corvd::scanner {
namespace {

using secrets::kRefPrefix;

constexpr std::size_t kMinCredentialValue = 16;
constexpr std::size_t kMinRandomValue = 32;

// These words count anywhere in a name, with or without the joining '-' or '_': "MY_API_KEY_FILE"
// matches through "API_KEY".
const re2::RE2& CredentialNameAnywhere() {
  static const re2::RE2& re = detail::Compile(
      "(?i)(api[-_]?key|api[-_]?token|access[-_]?token|secret[-_]?key|secret[-_]?token|auth[-_]?token|bearer[-_]?token|"
      "private[-_]?key|password|passwd|credential)");
  return re;
}
// The shorter words are too common to count anywhere, so they must end the name: "GITHUB_TOKEN"
// matches, "KEYBOARD" does not.
const re2::RE2& CredentialNameAtEnd() {
  static const re2::RE2& re = detail::Compile("(?i)(token|secret|key|password|passwd|credential)s?$");
  return re;
}
const re2::RE2& CredentialFlag() {
  static const re2::RE2& re =
      detail::Compile("(?i)^-{1,2}[a-z0-9_-]*(token|key|secret|password|passwd|credential|api)[a-z0-9_-]*=(.+)$");
  return re;
}
// Three parts joined by dots, each at least ten URL-safe base64 characters long: the shape of a
// JWT.
const re2::RE2& TokenShapedValue() {
  static const re2::RE2& re = detail::Compile(R"(^[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}$)");
  return re;
}

re2::StringPiece Piece(std::string_view s) {
  return {s.data(), s.size()};
}

}  // namespace

bool IsCredentialKey(std::string_view name) {
  return re2::RE2::PartialMatch(Piece(name), CredentialNameAnywhere()) ||
         re2::RE2::PartialMatch(Piece(name), CredentialNameAtEnd());
}

bool IsCredentialValue(std::string_view value) {
  // The minimum holds for the prefixes below too, so a short "sk-test" is not taken for a key.
  if (value.size() < kMinCredentialValue) return false;
  if (re2::RE2::PartialMatch(Piece(value), TokenShapedValue())) return true;
  // The secret-key prefix that OpenAI and Anthropic API keys share.
  if (base::HasPrefix(value, "sk-") || base::HasPrefix(value, "Bearer ")) return true;
  // Entropy can decide only from 32 bytes on; a value of 16 to 31 bytes needs one of the shapes
  // above.
  return value.size() >= kMinRandomValue && ShannonEntropy(value) > 4.5;
}

// Either side is enough: a short password under a telling name counts, and so does a token under a
// plain one. Values that are already references are left out, so they are not stored as secrets
// themselves.
bool IsPlaintextCredential(std::string_view name, std::string_view value) {
  // An empty value holds nothing to move or refuse.
  if (value.empty() || secrets::IsValueRef(value)) return false;
  return IsCredentialKey(name) || IsCredentialValue(value);
}

namespace detail {

// The server's name does not enter the vault name: callers store the value under the name
// returned with it, and a server that is protected again finds its earlier entry.
std::string vaultName(std::string_view /*serverName*/, std::string_view key) {
  std::string lower = base::ToLower(key);
  std::string out;
  bool inRun = false;
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      // A whole run of other bytes gives a single '_', and the trim below takes those at the ends:
      // "_MY__Api-Key" becomes "my_api_key".
      out.push_back('_');
      inRun = true;
    }
  }
  return std::string(base::Trim(out, "_"));
}

}  // namespace detail

ConfigScan ScanConfig(std::string_view serverName, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
  // The scan edits these copies; the caller's args and env stay as they were, and extracted holds
  // the plain values.
  ConfigScan out{args, env, {}};
  for (auto& arg : out.args) {
    std::string_view view(arg);
    std::string value;
    // The null argument skips the first group, the matched keyword; value receives a copy of what
    // follows the '='.
    if (!re2::RE2::PartialMatch(Piece(view), CredentialFlag(), nullptr, &value)) continue;
    if (value.empty() || base::HasPrefix(value, kRefPrefix)) continue;
    // The flag's name cannot contain '=', so the first one is where the expression split too:
    // "--token=a=b" has the value "a=b".
    std::string_view flag = view.substr(0, view.find('='));
    std::string_view bare = flag;
    while (!bare.empty() && bare.front() == '-') bare.remove_prefix(1);
    std::string name = detail::vaultName(serverName, bare);
    out.extracted.push_back({name, value});
    // flag still points into arg, so the new text is built in full before it replaces the old. The
    // dashes stay: "--api-key=..." keeps its flag and refers to "api_key".
    arg = std::string(flag) + "=" + std::string(kRefPrefix) + name;
  }
  for (auto& [key, value] : out.env) {
    if (!IsPlaintextCredential(key, value)) continue;
    std::string name = detail::vaultName(serverName, key);
    // The value has to be saved here, before the reference overwrites it in place.
    out.extracted.push_back({name, value});
    value = std::string(kRefPrefix) + name;
  }
  return out;
}

}  // namespace corvd::scanner
