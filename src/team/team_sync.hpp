#pragma once
// Team synchronisation over ordinary MCP traffic: every request to an organisation's upstream
// announces the versions of the organisation's rulesets and catalogue cached here, and every
// response may bring newer snapshots, which are parsed and stored in the background.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "db/dbtx.hpp"
#include "http/headers.hpp"
#include "mcp/request_sender.hpp"

namespace corvd::team {

inline constexpr std::string_view kRulesetVersionHeader = "X-CORVD-Ruleset-Version";
inline constexpr std::string_view kCatalogVersionHeader = "X-CORVD-Catalog-Version";
inline constexpr std::string_view kRulesetSnapshotHeader = "X-CORVD-Ruleset-Snapshot";
inline constexpr std::string_view kCatalogSnapshotHeader = "X-CORVD-Catalog-Snapshot";

class RulesetSyncTransport : public mcp::RequestSender {
 public:
  RulesetSyncTransport(std::shared_ptr<mcp::RequestSender> base, std::string orgSubdomain, db::DBTX* dbConn)
      : base_(std::move(base)), orgSubdomain_(std::move(orgSubdomain)), dbConn_(dbConn) {}
  base::Result<mcp::HttpReply> RoundTrip(const base::Context& ctx, const http::ClientRequest& req) override;

 private:
  std::shared_ptr<mcp::RequestSender> base_;
  std::string orgSubdomain_;
  db::DBTX* dbConn_;
};

// Store the snapshot a response carries when its version differs from the cached one. Every
// failure is logged and stores nothing (or skips the one entry).
void ParseRulesetSyncHeader(std::string_view org, const http::Headers& headers, db::DBTX& dbConn);
// The catalogue snapshot replaces the organisation's cached catalogue as a whole, in one
// transaction: a server a later snapshot leaves out is no longer in the team's catalogue.
void ParseCatalogSyncHeader(std::string_view org, const http::Headers& headers, db::DBTX& dbConn);

// Waits (bounded) for the parsers still running; the gateway calls it at shutdown, before the
// store closes.
void WaitSyncParsers(std::chrono::milliseconds limit);

}  // namespace corvd::team
