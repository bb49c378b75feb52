#include "oauth/refresher.hpp"

#include "base/log.hpp"
#include "base/strings.hpp"

namespace corvd::oauth {

base::Result<Token> SavingTokenSource::Token() {
  auto t = inner_->Token();
  if (!t) return t;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    if (!current_ || current_->AccessToken != t->AccessToken) {
      current_ = *t;
      fresh = true;
    }
  }
  if (fresh) {
    if (auto st = store_->Save(base::Context::Background(), rec_, *t); !st)
      base::log::Printf("oauth: savingTokenSource: persist refreshed token for {}: {} (continuing)",
                        base::Quote(rec_.serverName), st.error().Message());
  }
  return t;
}

base::Result<Token> TokenRefresher::Token() {
  auto t = source_->Token();
  std::unique_lock lk(mu_);
  if (!t) {
    status_ = base::Contains(t.error().Message(), "invalid_grant") ? kStatusNeedsReauth : kStatusError;
    err_ = t.error();
    return t;
  }
  status_ = kStatusAuthorized;
  err_.reset();
  return t;
}

RefresherStatus TokenRefresher::Status() const {
  std::shared_lock lk(mu_);
  return RefresherStatus{status_, err_};
}

std::shared_ptr<TokenRefresher> NewTokenRefresher(const base::Context& ctx, const ClientConfig& cfg,
                                                  const oauth::Token& initial, OAuthStore& store,
                                                  const TokenRecord& rec) {
  auto renewing = std::make_shared<RefreshingTokenSource>(ctx, cfg, initial.RefreshToken);
  auto innerCache = std::make_shared<CachingTokenSource>(initial, renewing);
  auto saving = std::make_shared<SavingTokenSource>(innerCache, store, rec, initial);
  auto outerCache = std::make_shared<CachingTokenSource>(initial, saving);
  return std::make_shared<TokenRefresher>(outerCache);
}

}  // namespace corvd::oauth
