// corvd audit verify: checks the audit log's hash chain offline, on a read-only connection of its
// own, so it may run while the daemon writes.
#include <filesystem>
#include <string>

#include "audit/chain.hpp"
#include "base/context.hpp"
#include "base/flags.hpp"
#include "base/strings.hpp"
#include "cmd/corvd/cli_output.hpp"
#include "cmd/corvd/maintenance_cmds.hpp"
#include "db/db.hpp"
#include "db/pool.hpp"
#include "db/queries_audit.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {
namespace {

int runAuditVerify(const Args& args) {
  base::FlagSet flags("audit verify");
  std::string& dbPath = flags.String("db", "", "Path to corvd.db (default: ~/.corvd/corvd.db)");
  if (auto outcome = flags.Parse(args); outcome != base::FlagSet::Outcome::Ok) return flags.Report(outcome);

  std::string path = dbPath;
  if (path.empty()) {
    auto home = platform::HomeDir();
    if (!home) return Fail1("corvd audit verify: home dir: " + home.error().Message());
    path = (fs::path(*home) / ".corvd" / "corvd.db").string();
  }

  // A plain read-only connection of its own: no migrations, and a missing file is not created.
  db::PoolOptions opts;
  opts.uri = db::FileURI(path, true);
  opts.maxOpen = 1;
  opts.busyTimeout = std::chrono::milliseconds(5000);
  db::Pool pool(opts);
  const base::Context ctx = base::Context::Background();
  // The connection opens with the first statement, so a missing file fails at the query.

  int64_t count = 0;
  std::string expected;
  std::string broken;
  auto st = db::AuditQueries(pool).EachAuditChainRow(ctx, [&](db::AuditChainRow&& r) {
    if (count == 0) {
      if (r.prev_hash != audit::kGenesisHash) {
        broken = "CHAIN BROKEN at row " + r.id + " (" + r.created_at +
                 "): genesis row expected prev_hash=sha256:GENESIS, got " + r.prev_hash;
        return false;
      }
    } else if (r.prev_hash != audit::kGenesisHash && r.prev_hash != expected) {
      // A later GENESIS link starts the chain again and is taken as it is.
      broken = "CHAIN BROKEN at row " + r.id + " (" + r.created_at + "): expected prev_hash=" + expected + ", got " +
               r.prev_hash;
      return false;
    }
    expected = audit::HashAuditEntryFields(r.id, r.server_id, r.tool_name, r.arguments, r.decision, r.created_at);
    ++count;
    return true;
  });
  (void)pool.Close();
  if (!broken.empty()) {
    Out(broken + "\n");
    return 1;
  }
  if (!st) return Fail1("corvd audit verify: query: " + st.error().Message());
  Out("chain intact (" + std::to_string(count) + " rows verified)\n");
  return 0;
}

}  // namespace

int runAuditCmd(const Args& args) {
  if (args.empty()) {
    ErrLine("usage: corvd audit <subcommand>");
    return Fail1("subcommands: verify");
  }
  if (args[0] == "verify") return runAuditVerify(Args(args.begin() + 1, args.end()));
  ErrLine("corvd audit: unknown subcommand " + base::Quote(args[0]));
  return Fail1("usage: corvd audit verify [--db path]");
}

}  // namespace corvd::cmd
