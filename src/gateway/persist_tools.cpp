// persistTools: after every listing of an upstream's tools, the tools rows are refreshed and
// each definition pinned by its hash. A server's first listing is trusted whole; a tool added
// or changed later is held for review and raises an inbound tool-change event.
#include <chrono>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "base/uuid.hpp"
#include "db/queries_approvals.hpp"
#include "db/queries_integrity.hpp"
#include "db/queries_servers.hpp"
#include "gateway/sinks.hpp"
#include "gateway/tool_gate.hpp"
#include "probe/classify.hpp"

namespace corvd::gateway {

namespace {

constexpr std::chrono::hours kInboundEventLifetime{24 * 30};

}  // namespace

void ToolGate::persistTools(std::string_view serverId, const std::vector<mcp::Tool>& tools) {
  if (!database_) return;
  const base::Context& ctx = life_;
  db::ServerQueries write(database_->Write());
  db::IntegrityQueries writeIntegrity(database_->Write());
  db::IntegrityQueries read(database_->Read());
  const std::string sid(serverId);

  // The server's rows are replaced whole, so a tool gone from the listing loses its row. If the
  // delete fails, nothing further is written and the pins stay as they were.
  if (auto st = write.DeleteToolsByServer(ctx, sid); !st) {
    WriteLine(log_, fmt::format("gateway: persistTools delete for {}: {}", base::Quote(sid), st.error().Message()));
    return;
  }
  // Kept in step with tools: schemas[i] belongs to tools[i]. The text is pushed before the insert,
  // so a failed insert shifts no index, and the hash below covers the same schema text that the
  // tools row was given.
  std::vector<std::string> schemas;
  schemas.reserve(tools.size());
  for (const auto& tool : tools) {
    schemas.push_back(InputSchemaJSON(tool));
    db::InsertToolParams p;
    p.id = base::NewUUIDv4();
    p.server_id = sid;
    p.name = std::string(tool.Name());
    p.description = db::NullString::FromNonEmpty(std::string(tool.Description()));
    p.input_schema = db::NullString::FromNonEmpty(schemas.back());
    p.classification = probe::ClassifyTool(tool.Name(), tool.Annotations()).first;
    p.class_source = "heuristic";  // whatever the classifier names as its source
    if (auto st = write.InsertTool(ctx, p); !st) {
      WriteLine(log_, fmt::format("gateway: persistTools insert {} for {}: {}", base::Quote(tool.Name()),
                                  base::Quote(sid), st.error().Message()));
    }
  }

  // Counted before the upserts below, which would otherwise make a first listing look like a later
  // one. A failed count stops here, since taking it as zero would approve every tool.
  auto count = read.CountToolIntegrityRows(ctx, sid);
  if (!count) {
    WriteLine(log_, fmt::format("gateway: persistTools integrity count for {}: {}", base::Quote(sid),
                                count.error().Message()));
    return;
  }
  // For example, a first listing of three tools finds 0 rows and pins all three as approved; the
  // next one finds 3 and passes pending instead. An empty first listing pins nothing, so the one
  // after it still counts as first.
  const bool known = *count > 0;
  const auto now = std::chrono::system_clock::now();
  const std::string nowText = base::FormatRFC3339(now, false);

  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& tool = tools[i];
    db::UpsertToolIntegrityParams p;
    p.id = base::NewUUIDv4();
    p.server_id = sid;
    p.tool_name = std::string(tool.Name());
    p.hash = computeToolHash(tool.Name(), tool.Description(), schemas[i]);
    p.current_description = std::string(tool.Description());
    p.current_schema = schemas[i];
    // No hash is compared in this loop: for a known server pending is passed for every tool,
    // unchanged ones included.
    p.status = std::string(known ? kIntegrityPending : kIntegrityApproved);
    p.approved_at = known ? db::NullString::Null() : db::NullString::Of(nowText);
    if (auto st = writeIntegrity.UpsertToolIntegrity(ctx, p); !st) {
      WriteLine(log_, fmt::format("gateway: persistTools integrity upsert {} for {}: {}", base::Quote(tool.Name()),
                                  base::Quote(sid), st.error().Message()));
    }
  }

  // Reloaded after the upserts so that the statuses in memory include this listing; if the read
  // fails, integrity_ keeps what it had.
  if (auto all = read.LoadAllIntegrityStatuses(ctx)) integrity_.LoadAll(*all);

  int64_t held = 0;
  // On a first listing, or when this count fails, held is 0 and no event is raised.
  if (known) held = read.GetToolIntegrityCountByStatus(ctx, sid).value_or(0);
  if (held < 1) return;

  if (auto rows = read.ListToolIntegrityByServer(ctx, sid)) {
    const std::string expires = base::FormatRFC3339(now + kInboundEventLifetime, false);
    for (const auto& row : *rows) {
      if (row.status != kIntegrityChanged && row.status != kIntegrityPending) continue;
      boost::json::object args;
      args["current_description"] = row.current_description;
      args["current_schema"] = row.current_schema;
      args["prev_description"] = row.prev_description.String;
      args["prev_schema"] = row.prev_schema.String;
      // Built from server and tool alone, such as "inbound:s1:read_file", so a tool still held at
      // the next listing yields the same reference again.
      std::string ref = "inbound:" + sid + ":" + row.tool_name;
      auto st =
          db::ApprovalQueries(database_->Write())
              .InsertInboundEvent(ctx, ref, sid, row.tool_name, db::NullString::Of(base::json::Marshal(args)), expires);
      if (!st) {
        WriteLine(log_, fmt::format("gateway: persistTools inbound event insert {}: {}", base::Quote(row.tool_name),
                                    st.error().Message()));
      }
    }
  }
  // Sent once per listing, even if some event inserts failed; count is the number held in the
  // store, not the number of events written.
  OfferHub(hub_, "tool_integrity_changed", boost::json::object{{"count", held}, {"server_id", sid}});
}

}  // namespace corvd::gateway
