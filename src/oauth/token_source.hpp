#pragma once
// Token sources: where a refresher gets its tokens. A caching source hands out its token while
// it is valid and renews it through the source behind it, one renewal at a time.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "oauth/token.hpp"

namespace corvd::oauth {

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<oauth::Token> Token() = 0;
};

// Hands out its token while Valid(); otherwise asks next and keeps what it gives. A failed
// renewal keeps nothing, so the next call tries again. Concurrent callers wait for the one
// renewal in progress and then share its token.
class CachingTokenSource : public TokenSource {
 public:
  CachingTokenSource(std::optional<oauth::Token> initial, std::shared_ptr<TokenSource> next)
      : token_(std::move(initial)), next_(std::move(next)) {}
  base::Result<oauth::Token> Token() override;

 private:
  std::mutex mu_;
  std::optional<oauth::Token> token_;
  std::shared_ptr<TokenSource> next_;
};

// Sends the refresh grant with the current refresh token on each call; a reply with a new
// refresh token replaces it for later calls.
class RefreshingTokenSource : public TokenSource {
 public:
  RefreshingTokenSource(base::Context ctx, ClientConfig cfg, std::string refreshToken)
      : ctx_(std::move(ctx)), cfg_(std::move(cfg)), refreshToken_(std::move(refreshToken)) {}
  base::Result<oauth::Token> Token() override;

 private:
  base::Context ctx_;
  ClientConfig cfg_;
  std::mutex mu_;
  std::string refreshToken_;
};

}  // namespace corvd::oauth
