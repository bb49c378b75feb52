/*
 * Builds the fixed initialize message that a diagnosis sends to a server, and turns the finished
 * verdict into a JSON object.
 */
#include "probe/diagnosis.hpp"

#include "base/json.hpp"

namespace corvd::probe {

const std::string& ProbeRequest() {
  // Built on the first call and shared afterwards; a function-local static is initialized once
  // even when several threads arrive together.
  static const std::string request = [] {
    boost::json::object clientInfo{{"name", "corvd-probe"}, {"version", "1.0"}};
    boost::json::object params;
    params["capabilities"] = boost::json::object();
    params["clientInfo"] = std::move(clientInfo);
    params["protocolVersion"] = "2025-06-18";
    boost::json::object req;
    req["id"] = 1;
    req["jsonrpc"] = "2.0";
    req["method"] = "initialize";
    req["params"] = std::move(params);
    return base::json::Marshal(req) + "\n";
  }();
  return request;
}

boost::json::object ToJson(const DiagnosisResult& r) {
  boost::json::object o;
  o["status"] = r.status;
  o["diagnosis"] = r.diagnosis;
  // With no raw error and no missing secrets, the object holds just status and diagnosis.
  if (!r.error_raw.empty()) o["error_raw"] = r.error_raw;
  if (!r.missing_secrets.empty()) {
    boost::json::array a;
    for (const auto& s : r.missing_secrets) a.emplace_back(s);
    o["missing_secrets"] = std::move(a);
  }
  return o;
}

}  // namespace corvd::probe
