// Catalogue browsing: the search (a plain list cut by offset and limit, or a sorted, filtered
// page with a cursor), the detail of one entry, the update check and the install targets.
#include <algorithm>
#include <charconv>

#include "base/strings.hpp"
#include "discovery/descriptor_registry.hpp"
#include "discovery/discovery.hpp"
#include "mcpregistry/store.hpp"
#include "server/api/catalogue_common.hpp"
#include "server/api/groups.hpp"
#include "server/server.hpp"

namespace corvd::server {

namespace {

// One install target offered to the dashboard; its fields match those of TargetClient, which names
// a client file to write.
struct DiscoveryClient {
  std::string client;
  std::string config_path;
};
BOOST_DESCRIBE_STRUCT(DiscoveryClient, (), (client, config_path))

// A decimal integer as the clients send it (an optional sign); nullopt otherwise.
std::optional<int64_t> ParseInt(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus, so a plus is removed first: "+5" reads as
  // 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text has to be a number within range. "12x", an empty text, a lone "+" and a value
  // beyond 64 bits all give nullopt, which the callers turn into their default.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

// Answers in one of two shapes: a page with a cursor when sort, category or cursor is given,
// otherwise a plain list cut by offset and limit. Without a catalogue it replies with an empty
// list, not the 503 that the detail route gives.
Result<Reply> handleRegistrySearch(const Ctx& c, NoBody) {
  auto* store = c.server.Catalogue();
  if (!store) return Reply::JSON(boost::json::array());
  const std::string q = c.Query("q");
  const bool remotesOnly = c.QuerySwitch("remotes_only");
  int64_t limit = ParseInt(c.Query("limit")).value_or(0);
  // A missing, malformed, zero or negative limit becomes 50. No upper bound is applied here.
  if (limit <= 0) limit = 50;
  std::string sort = c.Query("sort"), category = c.Query("category"), cursor = c.Query("cursor");

  if (!sort.empty() || !category.empty() || !cursor.empty()) {
    // The category is cleared after the paged form has been chosen. A request with nothing but an
    // unknown category therefore still gets a page, unfiltered by category.
    if (!mcpregistry::IsCategory(category)) category.clear();
    auto page = store->cache().SearchPaginated(c.Context(), q, category, sort, cursor, limit, remotesOnly);
    if (!page)
      return std::unexpected(Plain(base::ErrorKind::Internal, "registry search failed: " + page.error().Message()));
    return Reply::JSON(mcpregistry::ToJson(*page));
  }

  int64_t offset = ParseInt(c.Query("offset")).value_or(0);
  // Must come before the cast to unsigned below, where -1 would turn into 18446744073709551615 and
  // skip the whole list.
  if (offset < 0) offset = 0;
  auto slice = store->cache().SearchSlice(c.Context(), q, remotesOnly, static_cast<uint64_t>(offset),
                                          static_cast<uint64_t>(limit));
  if (!slice)
    return std::unexpected(Plain(base::ErrorKind::Internal, "registry search failed: " + slice.error().Message()));
  return Reply::JSON(mcpregistry::ToJson(*slice));
}

Result<Reply> handleRegistryDetail(const Ctx& c, NoBody) {
  auto* store = c.server.Catalogue();
  if (!store) return std::unexpected(NotInitialized());
  const std::string id(c.Param("*"));
  if (id.empty()) return std::unexpected(Plain(base::ErrorKind::InvalidArgument, "missing server id"));
  // The detail is tried first. If it fails or finds nothing, the cached row answers in its place,
  // so an entry can still be shown when its detail is unavailable; a failure of both lookups ends
  // as 404.
  if (auto detail = store->GetDetail(c.Context(), id); detail && *detail)
    return Reply::JSON(mcpregistry::ToJson(**detail));
  if (auto row = store->cache().Get(c.Context(), id); row && *row) return Reply::JSON(mcpregistry::ToJson(**row));
  return std::unexpected(Plain(base::ErrorKind::NotFound, "registry entry not found"));
}

Result<Reply> handleCheckUpdates(const Ctx& c, NoBody) {
  auto* store = c.server.Catalogue();
  const std::string ids = c.Query("ids");
  std::map<std::string, std::string> found;
  // Without a catalogue or without ids the reply is an empty object, not an error.
  if (store && !ids.empty()) {
    std::vector<std::string> pieces;
    // Spaces around the commas are dropped, so "a, b" asks for "a" and "b".
    for (const auto& p : base::Split(ids, ",")) pieces.emplace_back(base::TrimSpace(p));
    found = store->CheckUpdates(c.Context(), pieces);
  }
  boost::json::object out;
  for (const auto& [id, version] : found) out[id] = version;
  return Reply::JSON(out);
}

Result<Reply> handleListDiscoveryClients(const Ctx&, NoBody) {
  std::vector<DiscoveryClient> out;
  auto reg = discovery::SharedRegistry();
  const auto log = discovery::StandardLogger();
  for (const auto& d : reg->ordered) {
    std::string path = discovery::ClientConfigPath(d.id, log);
    // A client for which no configuration path is found is left out, since an install could not
    // write to it. The others keep the registry's order.
    if (!path.empty()) out.push_back({d.id, std::move(path)});
  }
  return Reply::JSON(out);
}

}  // namespace

std::vector<Row> CatalogueBrowseRows() {
  return {
      {"GET", "/api/registry/servers", "handleRegistrySearch", Typed(handleRegistrySearch)},
      {"GET", "/api/registry/servers/*", "handleRegistryDetail", Typed(handleRegistryDetail)},
      {"GET", "/api/registry/check-updates", "handleCheckUpdates", Typed(handleCheckUpdates)},
      {"GET", "/api/discovery/clients", "handleListDiscoveryClients", Typed(handleListDiscoveryClients)},
  };
}

}  // namespace corvd::server
