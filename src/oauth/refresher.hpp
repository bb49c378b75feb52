#pragma once
// The token refresher of one stored token: the gateway's token provider. It renews the access
// token when it has expired, writes every renewed token back to the store and remembers
// whether the last renewal worked.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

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
  // Signs in again with the given scopes added to those held and waits, within ctx, for that
  // sign-in to end; once it succeeded, Token gives the new token. None by default.
  virtual base::Status StepUp(const base::Context& ctx, const std::vector<std::string>& scopes);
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

// Runs a step-up sign-in for the scopes (already joined with those held) and waits for it.
using StepUpFunc = std::function<base::Status(const base::Context& ctx, const std::vector<std::string>& scopes)>;

class TokenRefresher : public TokenProvider {
 public:
  explicit TokenRefresher(std::shared_ptr<TokenSource> source, std::string scope = {})
      : source_(std::move(source)), scope_(std::move(scope)) {}
  // A valid token, renewed when needed; records the outcome as the status.
  base::Result<oauth::Token> Token() override;
  RefresherStatus Status() const;
  // The scopes of the sign-in behind the token, joined by blanks.
  std::string Scope() const;

  // Step-up: one sign-in at a time per refresher; a caller that waited while another step-up
  // succeeded takes that one's token instead of starting its own.
  base::Status StepUp(const base::Context& ctx, const std::vector<std::string>& scopes) override;
  void SetStepUp(StepUpFunc fn);
  // Takes over the token chain and scopes of a newer sign-in of the same key, so connections
  // that hold this refresher send the new token from their next request on.
  void Adopt(const TokenRefresher& newer);

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<TokenSource> source_;
  std::string scope_;
  std::string status_{kStatusAuthorized};
  std::optional<base::Error> err_;
  uint64_t generation_ = 0;  // counts adopted sign-ins
  StepUpFunc stepUp_;
  // One step-up at a time: the others wait (within their own context) for it to end.
  std::mutex stepMu_;
  std::condition_variable stepCv_;
  bool stepping_ = false;
};

// A refresher over the chain: renewing source (refresh grant with the initial token's refresh
// token, under ctx), caching source, saving source, caching source; status "authorized". Its
// scopes are the record's.
std::shared_ptr<TokenRefresher> NewTokenRefresher(const base::Context& ctx, const ClientConfig& cfg,
                                                  const oauth::Token& initial, OAuthStore& store,
                                                  const TokenRecord& rec);

}  // namespace corvd::oauth
