/*
 * Holds what differs between the three LLM APIs when a request is sent on: the origin, the path
 * and where the key goes. The proxy joins UpstreamBaseURL and UpstreamPath into the URL and lets
 * PlaceKey change its own copies of the headers and query. The adapters keep no state; the origins
 * are read from the environment at each call.
 */
#include "llmproxy/provider.hpp"

#include <algorithm>
#include <cstdlib>

#include "http/url.hpp"

namespace corvd::llmproxy {

namespace {

// The public API origins; tests and private deployments point them elsewhere.
std::string Origin(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  // A variable set to empty text counts as unset.
  return v && *v ? std::string(v) : std::string(fallback);
}

std::string CutPrefix(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  // With the prefix /openai, the path /openai/v1/models becomes /v1/models and /openai alone
  // becomes a single slash.
  return path.empty() ? "/" : std::string(path);
}

}  // namespace

std::string AnthropicAdapter::UpstreamBaseURL() const {
  return Origin("CORVD_LLM_ANTHROPIC_ORIGIN", "https://api.anthropic.com");
}
std::string OpenAIAdapter::UpstreamBaseURL() const {
  return Origin("CORVD_LLM_OPENAI_ORIGIN", "https://api.openai.com");
}
std::string GeminiAdapter::UpstreamBaseURL() const {
  return Origin("CORVD_LLM_GEMINI_ORIGIN", "https://generativelanguage.googleapis.com");
}

std::string OpenAIAdapter::UpstreamPath(std::string_view path) const {
  return CutPrefix(path, PathPrefix());
}
std::string GeminiAdapter::UpstreamPath(std::string_view path) const {
  return CutPrefix(path, PathPrefix());
}

void AnthropicAdapter::PlaceKey(http::Headers& headers, std::string&, const std::string& key) const {
  headers.Set("x-api-key", key);
  // An agent that names its API version keeps it; this is only the default.
  if (!headers.Has("anthropic-version")) headers.Set("anthropic-version", "2023-06-01");
}

void OpenAIAdapter::PlaceKey(http::Headers& headers, std::string&, const std::string& key) const {
  headers.Set("Authorization", "Bearer " + key);
}

void GeminiAdapter::PlaceKey(http::Headers&, std::string& rawQuery, const std::string& key) const {
  auto q = http::QueryValues::Parse(rawQuery);
  http::QueryValues out;
  // Key parameters sent by the agent are dropped, so the vault's key is the only one that goes
  // out.
  for (const auto& [k, v] : q.Pairs())
    if (k != "key") out.Add(k, v);
  out.Add("key", key);
  // Re-encoded ordered by name, values of one name in their order.
  auto pairs = out.Pairs();
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  http::QueryValues sorted;
  for (auto& [k, v] : pairs) sorted.Add(k, v);
  rawQuery = sorted.Encode();
}

std::vector<std::unique_ptr<Provider>> DefaultProviders() {
  std::vector<std::unique_ptr<Provider>> out;
  out.push_back(std::make_unique<AnthropicAdapter>());
  out.push_back(std::make_unique<OpenAIAdapter>());
  out.push_back(std::make_unique<GeminiAdapter>());
  return out;
}

std::vector<std::string> VaultItemNames() {
  // These must equal the adapters' APIKeyVaultName values: the proxy uses them to look up the keys
  // it redacts from its records.
  return {"anthropic-api-key", "openai-api-key", "gemini-api-key"};
}

}  // namespace corvd::llmproxy
