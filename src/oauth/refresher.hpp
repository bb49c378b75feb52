#pragma once
// The token refresher of one stored token: the gateway's token provider. It renews the access
// token when it has expired, writes every renewed token back to the store and remembers
// whether the last renewal worked.
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "oauth/store.hpp"
#include "oauth/token_source.hpp"

namespace corvd::oauth {

inline constexpr std::string_view kStatusAuthorized = "authorized";
inline constexpr std::string_view kStatusNeedsReauth = "needs_reauth";
inline constexpr std::string_view kStatusError = "error";

// What an upstream connection asks for the token it sends.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual base::Result<oauth::Token> Token() = 0;
};

// Stores each token that differs from the last one it saw; a failed store is logged and the
// token used all the same.
class SavingTokenSource : public TokenSource {
 public:
  SavingTokenSource(std::shared_ptr<TokenSource> inner, OAuthStore& store, TokenRecord rec,
                    std::optional<oauth::Token> current)
      : inner_(std::move(inner)), store_(&store), rec_(std::move(rec)), current_(std::move(current)) {}
  base::Result<oauth::Token> Token() override;

 private:
  std::shared_ptr<TokenSource> inner_;
  OAuthStore* store_;
  TokenRecord rec_;
  std::mutex mu_;
  std::optional<oauth::Token> current_;
};

struct RefresherStatus {
  std::string status;              // "authorized", "needs_reauth" or "error"
  std::optional<base::Error> err;  // the last failed renewal's error
};

class TokenRefresher : public TokenProvider {
 public:
  explicit TokenRefresher(std::shared_ptr<TokenSource> source) : source_(std::move(source)) {}
  // A valid token, renewed when needed; records the outcome as the status.
  base::Result<oauth::Token> Token() override;
  RefresherStatus Status() const;

 private:
  std::shared_ptr<TokenSource> source_;
  mutable std::shared_mutex mu_;
  std::string status_{kStatusAuthorized};
  std::optional<base::Error> err_;
};

// A refresher over the chain: renewing source (refresh grant with the initial token's refresh
// token, under ctx), caching source, saving source, caching source; status "authorized".
std::shared_ptr<TokenRefresher> NewTokenRefresher(const base::Context& ctx, const ClientConfig& cfg,
                                                  const oauth::Token& initial, OAuthStore& store,
                                                  const TokenRecord& rec);

}  // namespace corvd::oauth
