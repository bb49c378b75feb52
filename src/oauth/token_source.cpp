#include "oauth/token_source.hpp"

namespace corvd::oauth {

base::Result<Token> CachingTokenSource::Token() {
  // Held across the renewal on purpose: callers that arrive meanwhile wait and then find the
  // renewed token, so one expiry causes one refresh request.
  std::lock_guard lk(mu_);
  if (token_ && token_->Valid()) return *token_;
  auto t = next_->Token();
  if (!t) return t;
  token_ = *t;
  return t;
}

base::Result<Token> RefreshingTokenSource::Token() {
  std::string current;
  {
    std::lock_guard lk(mu_);
    current = refreshToken_;
  }
  auto t = Refresh(ctx_, cfg_, current);
  if (!t) return t;
  std::lock_guard lk(mu_);
  if (!t->RefreshToken.empty() && t->RefreshToken != refreshToken_) refreshToken_ = t->RefreshToken;
  return t;
}

}  // namespace corvd::oauth
