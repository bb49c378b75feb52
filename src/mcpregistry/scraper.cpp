/*
 * Finds how to start a catalogue entry from its GitHub repository, and which environment variables
 * it takes. ScrapeForEntry drives the work: it asks the cache, turns the source address into owner
 * and repository, fetches the README and then package.json, and tries the extraction functions
 * until one yields a command. Variables are gathered after that, so an entry without a command
 * keeps none. The cache is shared between requests and guarded by mu_, which is held inside get
 * and set but not during the fetches.
 */
#include "mcpregistry/scraper.hpp"

#include <mutex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "http/url.hpp"

namespace corvd::mcpregistry {

namespace {

using Level = base::log::Level;

// The raw media type makes GitHub send the file's own bytes instead of a JSON object with encoded
// content. Both fetches depend on this, as they treat the body as the file.
http::ClientRequest GitHubRequest(const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  req.headers.Set("Accept", "application/vnd.github.raw+json");
  req.headers.Set("User-Agent", "quillmere-gateway/2.0");
  req.headers.Set("X-GitHub-Api-Version", "2022-11-28");
  return req;
}

// The body up to limit bytes; a longer body is cut there.
base::Result<std::string> ReadCut(http::ResponseStream& stream, std::size_t limit) {
  std::string out;
  while (out.size() < limit) {
    auto piece = stream.Next();
    // A read error drops the part already received, so a broken transfer is not taken for a short
    // file.
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) break;
    // Takes no more than the room left: with a limit of 10, 8 bytes held and a piece of 5, it
    // appends 2 and the loop ends.
    out.append(*piece, 0, std::min(piece->size(), limit - out.size()));
  }
  return out;
}

}  // namespace

// Trailing slashes are removed because the request paths are appended with a leading "/".
GitHubReadmeScraper::GitHubReadmeScraper(std::string baseURL, std::chrono::seconds ttl)
    : httpClient_(http::ClientOptions{.timeout = std::chrono::seconds(15)}),
      ttl_(ttl),
      baseURL_(std::move(baseURL)),
      now_([] { return std::chrono::system_clock::now(); }) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

// The flag separates a kept "nothing" (nullopt, true) from no usable finding (nullopt, false). The
// result is copied out under the shared lock, so the caller can use it while another request
// replaces the entry. Expired entries stay in the map until set overwrites them.
std::pair<std::optional<ReadmeScrapeResult>, bool> GitHubReadmeScraper::get(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = cache_.find(id);
  if (it == cache_.end() || now_() > it->second.expiresAt) return {std::nullopt, false};
  return {it->second.result, true};
}

void GitHubReadmeScraper::set(const std::string& id, std::optional<ReadmeScrapeResult> result) {
  auto expires = now_() + ttl_;
  std::unique_lock lk(mu_);
  cache_[id] = CacheEntry{std::move(result), expires};
}

std::pair<std::string, std::string> ownerRepoFromSourceURL(std::string_view url) {
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  std::string marker = std::string(kGitHubWebHost) + "/";
  auto at = url.find(marker);
  if (at == std::string_view::npos) return {};
  // At most three parts, so whatever follows the repository is split off and ignored:
  // "acme/tool/tree/main" gives "acme", "tool" and "tree/main".
  auto parts = base::SplitN(url.substr(at + marker.size()), "/", 3);
  if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return {};
  return {parts[0], parts[1]};
}

base::Result<std::string> GitHubReadmeScraper::fetchREADME(const base::Context& ctx, const std::string& owner,
                                                           const std::string& repo) {
  auto req = GitHubRequest(baseURL_ + "/repos/" + http::PathEscape(owner) + "/" + http::PathEscape(repo) + "/readme");
  auto stream = httpClient_.Open(ctx, req);
  if (!stream) return base::WrapFail("github readme scraper: GET " + owner + "/" + repo, stream.error());
  int status = (*stream)->StatusCode();
  if (status == 200) {
    auto body = ReadCut(**stream, kMaxReadmeBytes);
    if (!body) return base::WrapFail("github readme scraper: read body", body.error());
    return body;
  }
  if (status == 403 || status == 429) return base::Failf("github readme scraper: rate limited (status {})", status);
  // A repository without a README is an answer, not a failure. The empty text lets ScrapeForEntry
  // go on to package.json and keep the finding.
  if (status == 404) return std::string();
  return base::Failf("github readme scraper: GET {}/{}: status {}", owner, repo, status);
}

base::Result<std::optional<PackageJSONRaw>> GitHubReadmeScraper::fetchPackageJSON(const base::Context& ctx,
                                                                                  const std::string& owner,
                                                                                  const std::string& repo) {
  auto req = GitHubRequest(baseURL_ + "/repos/" + http::PathEscape(owner) + "/" + http::PathEscape(repo) +
                           "/contents/package.json");
  auto stream = httpClient_.Open(ctx, req);
  if (!stream) return base::WrapFail("github readme scraper: GET package.json " + owner + "/" + repo, stream.error());
  int status = (*stream)->StatusCode();
  if (status == 403 || status == 429)
    return base::Failf("github readme scraper: package.json rate limited (status {})", status);
  if (status == 404) return std::optional<PackageJSONRaw>();
  if (status != 200)
    return base::Failf("github readme scraper: GET package.json {}/{}: status {}", owner, repo, status);
  auto body = ReadCut(**stream, kMaxPackageJSONBytes);
  if (!body) return base::WrapFail("github readme scraper: read package.json body", body.error());
  // A body that does not decode (a cut one included) counts as no package.json.
  auto v = base::json::Parse(*body);
  if (!v || !v->is_object()) return std::optional<PackageJSONRaw>();
  const auto& o = v->get_object();
  PackageJSONRaw pkg;
  // A missing or null name leaves Name empty, which packageJSONBinCommand refuses later. A name of
  // another type discards the whole file here.
  if (auto it = o.find("name"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_string()) return std::optional<PackageJSONRaw>();
    pkg.Name = std::string(it->value().get_string());
  }
  // A "bin" that is present but null is stored as a JSON null, which is not the same as nullopt.
  if (auto it = o.find("bin"); it != o.end()) pkg.Bin = it->value();
  return std::optional<PackageJSONRaw>(std::move(pkg));
}

std::optional<ReadmeScrapeResult> GitHubReadmeScraper::ScrapeForEntry(const base::Context& ctx, const std::string& id,
                                                                      const std::string& sourceURL) {
  // No lock spans the lookup and the fetch, so two requests for one id may both fetch, and the
  // later set wins.
  if (auto [cached, found] = get(id); found) return cached;
  auto [owner, repo] = ownerRepoFromSourceURL(sourceURL);
  if (owner.empty() || repo.empty()) {
    set(id, std::nullopt);
    return std::nullopt;
  }
  auto readme = fetchREADME(ctx, owner, repo);
  // Returns without calling set, so that a passing failure is not remembered as "nothing" for the
  // whole ttl.
  if (!readme) {
    base::log::Record(Level::Warn, "github readme scraper: fetch failed",
                      {{"id", boost::json::value(id)}, {"err", boost::json::value(readme.error().Message())}});
    return std::nullopt;
  }
  std::optional<PackageJSONRaw> pkg;
  // A failed package.json leaves pkg empty and does not end the scrape, since the README may still
  // give a command.
  if (auto p = fetchPackageJSON(ctx, owner, repo); !p) {
    base::log::Record(Level::Warn, "github readme scraper: package.json fetch failed",
                      {{"id", boost::json::value(id)}, {"err", boost::json::value(p.error().Message())}});
  } else {
    pkg = std::move(*p);
  }

  std::optional<ReadmeScrapeResult> result;
  if (!readme->empty()) {
    // From the most explicit source to the least: a configuration block, then the package's "bin",
    // then an npx or npm line in a shell block.
    for (const auto& block : extractMCPServersBlocks(*readme)) {
      result = parseMCPServersBlock(block);
      if (result) break;
    }
  }
  if (!result) result = packageJSONBinCommand(pkg);
  if (!result && !readme->empty()) result = extractNpxFromBashBlocks(*readme);
  if (!result) {
    set(id, std::nullopt);
    return std::nullopt;
  }

  // The order of merging matters, because mergeEnvVars keeps the flags of the variable it saw
  // first. Values from the configuration block thus outrank the table, and the table outranks the
  // export lines.
  std::vector<EnvVar> vars;
  if (result->Env && !result->Env->empty()) vars = envVarsFromScrape(*result);
  if (!readme->empty()) {
    vars = mergeEnvVars(vars, extractEnvVarTable(*readme));
    vars = mergeEnvVars(vars, extractShellExports(*readme));
  }
  result->EnvVars = std::move(vars);
  set(id, result);
  return result;
}

}  // namespace corvd::mcpregistry
