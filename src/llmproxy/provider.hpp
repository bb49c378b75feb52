#pragma once
// The LLM APIs the proxy forwards to. Each adapter says which path prefix routes to it, where
// its API lives, which vault item holds its key and how the key travels, and reads the tool
// uses out of its answers.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"
#include "llmproxy/tool_use.hpp"

namespace corvd::llmproxy {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string APIKeyVaultName() const = 0;
  virtual ToolUseParse ParseToolUse(std::string_view body) const = 0;
  virtual std::string PathPrefix() const = 0;
  // Scheme and host, no path.
  virtual std::string UpstreamBaseURL() const = 0;
  // The value of the provider column of its records.
  virtual std::string Name() const = 0;
  // The path sent upstream for a request path that begins with the prefix.
  virtual std::string UpstreamPath(std::string_view path) const = 0;
  // Puts the key on the forwarded request (a header, or a query parameter in rawQuery).
  virtual void PlaceKey(http::Headers& headers, std::string& rawQuery, const std::string& key) const = 0;
};

class AnthropicAdapter : public Provider {
 public:
  std::string APIKeyVaultName() const override { return "anthropic-api-key"; }
  ToolUseParse ParseToolUse(std::string_view body) const override { return ParseAnthropicToolUse(body); }
  std::string PathPrefix() const override { return "/v1/messages"; }
  std::string UpstreamBaseURL() const override;
  std::string Name() const override { return "anthropic"; }
  std::string UpstreamPath(std::string_view path) const override { return std::string(path); }
  void PlaceKey(http::Headers& headers, std::string& rawQuery, const std::string& key) const override;
};

class OpenAIAdapter : public Provider {
 public:
  std::string APIKeyVaultName() const override { return "openai-api-key"; }
  ToolUseParse ParseToolUse(std::string_view body) const override { return ParseOpenAIToolUse(body); }
  std::string PathPrefix() const override { return "/openai"; }
  std::string UpstreamBaseURL() const override;
  std::string Name() const override { return "openai"; }
  std::string UpstreamPath(std::string_view path) const override;
  void PlaceKey(http::Headers& headers, std::string& rawQuery, const std::string& key) const override;
};

class GeminiAdapter : public Provider {
 public:
  std::string APIKeyVaultName() const override { return "gemini-api-key"; }
  ToolUseParse ParseToolUse(std::string_view body) const override { return ParseGeminiToolUse(body); }
  std::string PathPrefix() const override { return "/gemini"; }
  std::string UpstreamBaseURL() const override;
  std::string Name() const override { return "gemini"; }
  std::string UpstreamPath(std::string_view path) const override;
  void PlaceKey(http::Headers& headers, std::string& rawQuery, const std::string& key) const override;
};

// The three adapters in routing order.
std::vector<std::unique_ptr<Provider>> DefaultProviders();

// The vault items of every provider, in adapter order.
std::vector<std::string> VaultItemNames();

}  // namespace corvd::llmproxy
