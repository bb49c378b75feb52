// User client descriptors saved from the dashboard, and client logos served from a local cache
// that a public favicon service fills.
#include "server/api/integrations.hpp"

#include <pwd.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "discovery/descriptor_registry.hpp"
#include "http/client.hpp"
#include "http/reply.hpp"
#include "http/url.hpp"
#include "platform/platform.hpp"
#include "server/api/groups.hpp"

namespace fs = std::filesystem;

namespace corvd::server {

namespace {

constexpr std::string_view kDefaultFaviconURL = "https://www.google.com/s2/favicons";
// FetchLogo uses this limit twice, for connecting and for the request as a whole.
constexpr auto kLogoFetchLimit = std::chrono::seconds(5);
// 1 << 20 is 1,048,576 bytes, or 1 MiB.
constexpr std::size_t kLogoMaxBytes = 1 << 20;

// Only name and config_path must be filled. The handler puts a default in place of an empty
// servers_key or transport.
struct CustomIntegrationRequest {
  std::string name;
  std::string config_path;
  std::string servers_key;
  std::string transport;
  bool multi_config = false;
};
BOOST_DESCRIBE_STRUCT(CustomIntegrationRequest, (), (name, config_path, servers_key, transport, multi_config))

struct CustomIntegrationReply {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(CustomIntegrationReply, (), (id))

// The user's home folder: $HOME when set and non-empty, else the one the system records.
std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // The record lies in storage that a later getpwuid call may overwrite, so the path is copied
  // into the result at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// The environment is read on every call. The override may already hold a query, which FetchLogo
// allows for.
std::string FaviconURL() {
  if (const char* u = std::getenv("CORVD_FAVICON_URL"); u && *u) return u;
  return std::string(kDefaultFaviconURL);
}

Failure Refuse(std::string message, base::ErrorKind kind = base::ErrorKind::Internal) {
  return JSONText(kind, std::move(message));
}

// Checks the body and builds the whole YAML before it touches the disk, so a refused request
// leaves no folder or file behind. The slug is both file name and id: "My App" and "my app" both
// give "my-app" and so share one descriptor file.
Result<Reply> handleSaveCustomIntegration(const Ctx&, CustomIntegrationRequest body) {
  if (body.name.empty() || body.config_path.empty())
    return std::unexpected(Refuse("name and config_path are required", base::ErrorKind::InvalidArgument));
  if (body.servers_key.empty()) body.servers_key = "mcpServers";
  if (body.transport.empty()) body.transport = "stdio";  // read, not written: no rule means stdio
  const std::string slug = toSlug(body.name);
  // A name can be non-empty and still leave no slug, for example "!!!", whose characters are all
  // deleted.
  if (slug.empty()) return std::unexpected(Refuse("name produces empty slug", base::ErrorKind::InvalidArgument));
  const std::string yaml = DescriptorYAML(slug, body.name, body.config_path, body.multi_config, body.servers_key);
  if (yaml.empty()) return std::unexpected(Refuse("failed to serialize descriptor"));
  const std::string home = HomeFolder();
  // With an empty home the path below would become a relative ".corvd" in the daemon's working
  // folder.
  if (home.empty()) return std::unexpected(Refuse("failed to create integrations dir"));
  const std::string dataDir = (fs::path(home) / ".corvd").string();
  const std::string dir = dataDir + "/integrations";
  // The data folder stays private when this is the first thing to make it.
  if (!base::MkdirAll(dataDir, 0700) || !base::MkdirAll(dir, 0755))
    return std::unexpected(Refuse("failed to create integrations dir"));
  // The slug holds only a-z, 0-9 and "-", so it cannot add a folder separator or a dot to this
  // path.
  if (!base::WriteFileAtomic(dir + "/" + slug + ".yaml", yaml, 0644))
    return std::unexpected(Refuse("failed to write descriptor"));
  // Readers that hold the old registry keep it; the next one loads the new file.
  discovery::ClearSharedRegistry();
  return Reply::JSON(CustomIntegrationReply{slug}, 201);
}

// The type is image/png whatever the bytes are. The max-age of 604800 seconds lets browsers and
// shared caches keep a logo for 7 days.
void WriteLogo(http::ResponseWriter& w, std::string_view bytes) {
  w.Header().Set("Content-Type", "image/png");
  w.Header().Set("Cache-Control", "public, max-age=604800");
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

// The logo from the favicon service; nullopt on a transport failure, a status other than 200,
// a body over the size limit or a service slower than the time limit.
std::optional<std::string> FetchLogo(const std::string& domain) {
  http::ClientOptions opts;
  opts.connectTimeout = kLogoFetchLimit;
  opts.timeout = kLogoFetchLimit;
  opts.maxBodyBytes = kLogoMaxBytes;
  http::Client client(opts);
  http::ClientRequest req;
  std::string url = FaviconURL();
  // A base that ends in "/icons?theme=dark" goes on with "&domain=", while one without a "?"
  // starts its query here.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "domain=" + http::QueryEscape(domain) + "&sz=64";
  req.url = std::move(url);
  // The background context separates the fetch from the dashboard request, so only the limits in
  // opts end it early.
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp || resp->status != 200) return std::nullopt;
  return std::move(resp->body);
}

// Answers from the cache when it can and asks the favicon service otherwise. The domain is checked
// first because it becomes part of a file name and of the outgoing query. A failed fetch stores
// nothing, so the next request for that domain tries again.
void handleLogoProxy(const Ctx& c, http::ResponseWriter& w) {
  const std::string domain(c.Param("domain"));
  if (!ValidLogoDomain(domain)) {
    http::WriteError(w, 400, "invalid domain");
    return;
  }
  const fs::path dir = fs::path(HomeFolder()) / ".corvd" / "cache" / "logos";
  // The suffix keeps dot-only domains plain file names: ".." passes the check and becomes
  // "...png".
  const std::string file = (dir / (domain + ".png")).string();
  // The file's age is not looked at: a cached logo is served for as long as the file exists.
  if (auto cached = base::ReadFile(file)) {
    WriteLogo(w, *cached);
    return;
  }
  auto logo = FetchLogo(domain);
  if (!logo) {
    http::WriteError(w, 404, "logo unavailable");
    return;
  }
  // Caching is best effort. If the folder or file cannot be written, the logo is still served and
  // the next request fetches it again.
  if (base::MkdirAll(dir.string(), 0700)) (void)base::WriteFileAtomic(file, *logo, 0600);
  WriteLogo(w, *logo);
}

}  // namespace

// Works on code points in two passes: trim both ends, then fold and filter what is between. "  My
// App! 2 " is trimmed to "My App! 2" and gives "my-app-2"; "A & B" gives "a--b", since the "&"
// goes but both spaces become "-".
std::string toSlug(std::string_view name) {
  // Trim white space (any Unicode space) at both ends.
  std::size_t begin = 0, end = name.size();
  while (begin < end) {
    auto d = base::utf8::DecodeRune(name, begin);
    if (!base::utf8::IsSpace(d.rune)) break;
    begin += d.size;
  }
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the start of the last character. For the
    // ideographic space, E3 80 80, start moves from the last 80 to E3 and the decoded size of 3
    // matches.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) --start;
    auto d = base::utf8::DecodeRune(name, start);
    // A size mismatch means stray bytes follow the decoded character, as with a space and a lone
    // 0x80 (size 1, span 2); trimming stops there.
    if (d.size != end - start || !base::utf8::IsSpace(d.rune)) break;
    end = start;
  }
  std::string out;
  for (std::size_t i = begin; i < end;) {
    auto d = base::utf8::DecodeRune(name, i);
    i += d.size;
    char32_t r = d.rune;
    // The two non-ASCII letters whose lower case is an ASCII letter.
    if (r == 0x212A) r = U'k';  // KELVIN SIGN
    if (r == 0x0130) r = U'i';  // LATIN CAPITAL LETTER I WITH DOT ABOVE (lower case i + a combining dot)
    if (r >= U'A' && r <= U'Z') r = r - U'A' + U'a';
    // Only the plain space turns into "-". A tab or no-break space inside the name is deleted by
    // the filter below, so "a", tab, "b" gives "ab".
    if (r == U' ') r = U'-';
    if ((r >= U'a' && r <= U'z') || (r >= U'0' && r <= U'9') || r == U'-') out += static_cast<char>(r);
  }
  return out;
}

// Writes every key, including those the request cannot set, which get an empty string, an empty
// list, false or 0.
std::string DescriptorYAML(const std::string& slug, const std::string& name, const std::string& configPath,
                           bool multiConfig, const std::string& serversKey) {
  YAML::Emitter out;
  auto text = [&](const char* key, const std::string& value) {
    // Double quotes keep a value a string on reading: a client named "true" or "a: b" would
    // otherwise parse as a boolean or a map.
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
  };
  out << YAML::BeginMap;
  text("id", slug);
  text("name", name);
  out << YAML::Key << "paths" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  text("platform", platform::kPlatformName);
  text("path", configPath);
  out << YAML::Key << "priority" << YAML::Value << 0 << YAML::EndMap << YAML::EndSeq;
  out << YAML::Key << "multiConfig" << YAML::Value << multiConfig;
  text("serversKey", serversKey);
  out << YAML::Key << "serversKeyPath" << YAML::Value << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
  out << YAML::Key << "serverEntry" << YAML::Value << YAML::BeginMap;
  for (const char* k : {"command", "args", "env", "url", "transportHint"}) text(k, "");
  out << YAML::EndMap;
  out << YAML::Key << "transport" << YAML::Value << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
  out << YAML::Key << "canonicalPath" << YAML::Value << false;
  text("domain", "");
  text("special", "");
  out << YAML::Key << "displayOnly" << YAML::Value << false;
  text("projectLocalPath", "");
  text("projectServersKey", "");
  out << YAML::EndMap;
  // The emitter records a failure instead of throwing here, and the empty string tells the save
  // handler to refuse.
  if (!out.good()) return "";
  return std::string(out.c_str()) + "\n";
}

// Compares explicit ASCII ranges, so the result does not depend on the locale and any byte of a
// non-ASCII letter fails. "a.example" passes; "a/b" and "a:80" do not.
bool ValidLogoDomain(std::string_view domain) {
  if (domain.empty()) return false;
  for (char ch : domain) {
    const bool ok =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

std::vector<Row> IntegrationRows() {
  return {
      {"POST", "/api/integrations/custom", "handleSaveCustomIntegration",
       Typed(handleSaveCustomIntegration,
             JSONText(base::ErrorKind::InvalidArgument, "name and config_path are required"))},
      {"GET", "/api/logos/{domain}", "handleLogoProxy", Raw(handleLogoProxy)},
  };
}

}  // namespace corvd::server
