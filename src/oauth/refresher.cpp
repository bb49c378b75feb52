/*
 * Hands out access tokens through a chain of sources and tracks whether the last request for one
 * worked. A sign-in finished elsewhere enters through Adopt, which swaps the whole chain and
 * raises the generation; StepUp reads that number to tell whether a caller it kept waiting still
 * needs a sign-in. mu_ guards the token state, stepMu_ only whose turn it is to step up.
 */
#include "oauth/refresher.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/strings.hpp"

namespace corvd::oauth {

base::Result<Token> SavingTokenSource::Token() {
  auto t = inner_->Token();
  if (!t) return t;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    // The constructor can supply the first token as current_, so a token that is already stored is
    // not written again.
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

base::Status TokenProvider::StepUp(const base::Context&, const std::vector<std::string>&) {
  return base::Fail("oauth: no step-up sign-in for this token");
}

base::Result<Token> TokenRefresher::Token() {
  std::shared_ptr<TokenSource> source;
  {
    std::shared_lock lk(mu_);
    // The chain is copied out and asked without the lock, since a renewal may take a while and
    // Status and Adopt should not wait for it.
    source = source_;
  }
  auto t = source->Token();
  std::unique_lock lk(mu_);
  if (!t) {
    // invalid_grant means the server refuses the refresh token, so only a new sign-in helps. Other
    // failures are plain errors, and the next success clears either status.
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

std::string TokenRefresher::Scope() const {
  std::shared_lock lk(mu_);
  return scope_;
}

void TokenRefresher::SetStepUp(StepUpFunc fn) {
  std::unique_lock lk(mu_);
  stepUp_ = std::move(fn);
}

void TokenRefresher::Adopt(const TokenRefresher& newer) {
  std::shared_ptr<TokenSource> source;
  std::string scope;
  {
    // The two refreshers are locked one after the other, not together, so no lock order between
    // them is needed.
    std::shared_lock lk(newer.mu_);
    source = newer.source_;
    scope = newer.scope_;
  }
  std::unique_lock lk(mu_);
  source_ = std::move(source);
  scope_ = std::move(scope);
  status_ = kStatusAuthorized;
  err_.reset();
  ++generation_;
}

base::Status TokenRefresher::StepUp(const base::Context& ctx, const std::vector<std::string>& scopes) {
  uint64_t seen = 0;
  {
    std::shared_lock lk(mu_);
    // Read before waiting for the turn. If two callers both see 4 and the first one's sign-in is
    // adopted, the second finds 5 and returns without a sign-in.
    seen = generation_;
  }
  auto wake = ctx.OnDone([this] {
    std::lock_guard lk(stepMu_);
    stepCv_.notify_all();
  });
  {
    std::unique_lock lk(stepMu_);
    stepCv_.wait(lk, [&] { return !stepping_ || ctx.Done(); });
    if (stepping_ || ctx.Done())
      return std::unexpected(ctx.Err().value_or(base::Error("context canceled", base::ErrorKind::Canceled)));
    stepping_ = true;
  }
  // Gives the turn back on every return below; without it, later callers would wait until their
  // contexts end.
  struct Done {
    TokenRefresher* r;
    ~Done() {
      std::lock_guard lk(r->stepMu_);
      r->stepping_ = false;
      r->stepCv_.notify_all();
    }
  } done{this};
  StepUpFunc fn;
  std::vector<std::string> wanted;
  {
    std::shared_lock lk(mu_);
    if (generation_ != seen) return base::Ok();  // another caller's step-up has just succeeded
    // Copied so that fn runs without mu_: the sign-in it waits for ends in Adopt, which needs that
    // lock exclusively.
    fn = stepUp_;
    wanted = base::Fields(scope_);
  }
  if (!fn) return TokenProvider::StepUp(ctx, scopes);
  // Held "read" and asked for {"read", "write"}, wanted becomes {"read", "write"}, without
  // duplicates of held scopes.
  for (const auto& s : scopes)
    if (std::find(wanted.begin(), wanted.end(), s) == wanted.end()) wanted.push_back(s);
  return fn(ctx, wanted);
}

// Built from the inside out, while a request travels from outerCache inwards. Saving sits outside
// the renewing source, so it sees each new token that passes outwards and can store it.
std::shared_ptr<TokenRefresher> NewTokenRefresher(const base::Context& ctx, const ClientConfig& cfg,
                                                  const oauth::Token& initial, OAuthStore& store,
                                                  const TokenRecord& rec) {
  auto renewing = std::make_shared<RefreshingTokenSource>(ctx, cfg, initial.RefreshToken);
  auto innerCache = std::make_shared<CachingTokenSource>(initial, renewing);
  auto saving = std::make_shared<SavingTokenSource>(innerCache, store, rec, initial);
  auto outerCache = std::make_shared<CachingTokenSource>(initial, saving);
  return std::make_shared<TokenRefresher>(outerCache, rec.scope);
}

}  // namespace corvd::oauth
