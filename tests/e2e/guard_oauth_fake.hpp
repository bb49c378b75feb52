#pragma once
// A fake identity provider on 127.0.0.1 that plays GitHub, Google and an OpenID Connect
// provider at once. Its sign-in pages redirect at once with the code "c-<user>" (user: the
// query parameter "user"); the code buys the token "t-<user>", which the identity endpoints
// answer with the profile set for that user. A path can be made to fail with a status.
#include <map>
#include <mutex>
#include <string>

#include "base/json.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "http/url.hpp"

namespace corvd::testing {

class FakeIdP {
 public:
  FakeIdP() : server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {
    auto l = server_.ListenTCP("127.0.0.1", 0);
    port_ = l ? l->port : 0;
  }
  ~FakeIdP() { (void)server_.Shutdown(std::chrono::seconds(2)); }

  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The profile that path ("/user", "/user/emails", "/v1/userinfo", "/oidc/userinfo") answers
  // for the user's token.
  void SetProfile(const std::string& path, const std::string& user, boost::json::value v) {
    std::lock_guard lk(mu_);
    profiles_[path][user] = std::move(v);
  }
  // Answer path with this status and body from now on ({} to serve it normally again).
  void Fail(const std::string& path, int status) {
    std::lock_guard lk(mu_);
    if (status == 0)
      failures_.erase(path);
    else
      failures_[path] = status;
  }
  int Hits(const std::string& path) {
    std::lock_guard lk(mu_);
    return hits_[path];
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    (void)r.LoadBody(1 << 20);
    std::string path = r.path;
    while (path.size() > 1 && path.ends_with("/") && path.find("/.well-known") != std::string::npos) path.pop_back();
    std::unique_lock lk(mu_);
    hits_[path]++;
    if (auto f = failures_.find(path); f != failures_.end()) {
      int status = f->second;
      lk.unlock();
      w.WriteHeader(status);
      (void)w.Write(R"({"message":"failed"})");
      return;
    }
    lk.unlock();
    if (path == "/login/oauth/authorize" || path == "/o/oauth2/auth" || path == "/oidc/authorize") {
      http::QueryValues q;
      q.Add("code", "c-" + r.QueryValue("user"));
      q.Add("state", r.QueryValue("state"));
      w.Header().Set("Location", r.QueryValue("redirect_uri") + "?" + q.Encode());
      w.WriteHeader(302);
      return;
    }
    if (path == "/login/oauth/access_token" || path == "/token" || path == "/oidc/token") {
      auto form = http::QueryValues::Parse(r.Body());
      std::string code = form.Get("code");
      if (!code.starts_with("c-") || form.Get("client_secret").empty()) {
        w.WriteHeader(400);
        (void)w.Write(R"({"error":"bad_verification_code"})");
        return;
      }
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(
          base::json::Marshal(boost::json::object{{"access_token", "t-" + code.substr(2)}, {"token_type", "bearer"}}));
      return;
    }
    if (path == "/.well-known/openid-configuration" || path == "/oidc/.well-known/openid-configuration") {
      std::string o = Origin() + "/oidc";
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(base::json::Marshal(boost::json::object{{"issuer", o},
                                                            {"authorization_endpoint", o + "/authorize"},
                                                            {"token_endpoint", o + "/token"},
                                                            {"userinfo_endpoint", o + "/userinfo"},
                                                            {"jwks_uri", o + "/jwks"}}));
      return;
    }
    auto auth = r.headers.Get("Authorization");
    std::string user = auth.starts_with("Bearer t-") ? std::string(auth.substr(9)) : std::string();
    lk.lock();
    auto p = profiles_.find(path);
    if (p == profiles_.end() || !p->second.contains(user)) {
      lk.unlock();
      w.WriteHeader(401);
      (void)w.Write(R"({"message":"Bad credentials"})");
      return;
    }
    std::string body = base::json::Marshal(p->second[user]);
    lk.unlock();
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(body);
  }

  std::mutex mu_;
  std::map<std::string, std::map<std::string, boost::json::value>> profiles_;
  std::map<std::string, int> failures_;
  std::map<std::string, int> hits_;
  http::Server server_;
  int port_ = 0;
};

}  // namespace corvd::testing
