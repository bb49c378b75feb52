/*
 * Asks the store to insert a disabled mode for each of the two command-list tools where none
 * exists, so a repeated run is harmless; the first failure ends the loop and names the tool.
 */
#include "controlplane/seed.hpp"

#include "base/uuid.hpp"
#include "controlplane/server.hpp"
#include "db/db.hpp"
#include "db/queries_control_plane.hpp"
#include "policy/engine.hpp"

namespace corvd::controlplane {

base::Status SeedCommandToolModes(const base::Context& ctx, db::DB& database) {
  db::ControlPlaneQueries q(database.Write());
  for (std::string_view tool : {"add_allowed_command", "remove_allowed_command"}) {
    if (auto st =
            q.InsertToolOverrideIfMissing(ctx, base::NewUUIDv4(), kRulesetID, kServerID, tool, policy::kModeDisabled);
        !st)
      return base::WrapFail("seed " + std::string(tool) + " mode", st.error());
  }
  return base::Ok();
}

}  // namespace corvd::controlplane
