#pragma once
// The handlers of the guard's ZAZA routes (/.well-known/jwks.json, /zaza/...) and of its
// operator API (/api/guard/...). The router (the guard command) mounts them and decides who
// may reach the operator API; every handler reads its own body.
#include "guard/engine.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace corvd::guard {

class GuardRoutes {
 public:
  explicit GuardRoutes(GuardEngine& engine) : engine_(engine) {}

  void JWKS(http::ResponseWriter& w, http::Request& r);
  void ApprovalStream(http::ResponseWriter& w, http::Request& r);
  void ApprovalDecide(http::ResponseWriter& w, http::Request& r);
  void Receipt(http::ResponseWriter& w, http::Request& r);
  void Receipts(http::ResponseWriter& w, http::Request& r);
  void CreateAccessRequest(http::ResponseWriter& w, http::Request& r);

  void ListApprovals(http::ResponseWriter& w, http::Request& r);
  void OperatorApprovalDecide(http::ResponseWriter& w, http::Request& r);
  void ListTOFU(http::ResponseWriter& w, http::Request& r);
  void DecideTOFU(http::ResponseWriter& w, http::Request& r);
  void RevokeTOFU(http::ResponseWriter& w, http::Request& r);
  void ReloadTOFU(http::ResponseWriter& w, http::Request& r);
  void ListAccessRequests(http::ResponseWriter& w, http::Request& r);
  void DecideAccessRequest(http::ResponseWriter& w, http::Request& r);

 private:
  // The decide routes' shared body: the ZAZA one (a session may only deny) and the operator's.
  void decide(http::ResponseWriter& w, http::Request& r, const ZAZAClaims* caller);
  GuardEngine& engine_;
};

}  // namespace corvd::guard
