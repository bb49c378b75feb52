/*
 * Finds a newer release and fetches its package, in three calls made in order. Check asks the
 * endpoints in turn, has ReadManifest turn a reply into an AvailableUpdate and returns it when its
 * version ranks above the current one. Download fetches that update's URL and returns the bytes
 * once VerifyMinisign has accepted them. WritePackage stores bytes in a temporary .deb; it looks
 * at the format but not at the signature, so it must be given what Download returned. No state is
 * kept between calls.
 */
#include "desktop/update/client.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "base/strings.hpp"
#include "base/timefmt.hpp"
#include "desktop/update/minisign.hpp"
#include "desktop/update/semver.hpp"
#include "http/client.hpp"
#include "http/response.hpp"
#include "platform/paths.hpp"

namespace corvd::desktop::update {
namespace {

constexpr std::string_view kUserAgent = "corvendal-updater/1.0.0";

// maxBody is 4 MiB (4 << 20 bytes) for a manifest in Check and settings.maxPackageBytes in
// Download.
http::Client MakeClient(const UpdateSettings& s, std::size_t maxBody) {
  http::ClientOptions o;
  o.connectTimeout = std::chrono::seconds(30);
  o.stallTimeout = s.stallTimeout;
  o.maxBodyBytes = maxBody;
  o.extraCAFile = s.extraCAFile;
  o.followRedirects = true;
  o.userAgent = std::string(kUserAgent);
  return http::Client(o);
}

// An absent or null field succeeds with an empty string and present false; a value of another type
// fails. Callers test the result first and then present, which every call overwrites.
base::Result<std::string> StringField(const boost::json::object& o, std::string_view key, bool& present) {
  auto* v = o.if_contains(key);
  present = v != nullptr && !v->is_null();
  if (!present) return std::string();
  if (!v->is_string()) return base::Failf("invalid type: expected a string for field `{}`", key);
  return std::string(v->as_string());
}

bool AbsoluteURL(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : url.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return url.size() > colon + 3;
}

std::string StatusLine(int code) {
  auto text = http::StatusText(code);
  return std::to_string(code) + " " + (text.empty() ? std::string("<unknown status code>") : std::string(text));
}

}  // namespace

base::Result<AvailableUpdate> ReadManifest(std::string_view json, const UpdateSettings& settings) {
  boost::system::error_code ec;
  auto value = boost::json::parse(json, ec);
  if (ec) return base::Failf("{}", ec.message());
  if (!value.is_object()) return base::Fail("invalid type: expected a release object");
  const auto& o = value.as_object();
  AvailableUpdate u;
  bool present = false;
  auto version = StringField(o, "version", present);
  if (!version) return std::unexpected(version.error());
  // `name` stands in for an absent or null `version`. The second call sets present again, so the
  // test below covers both fields.
  if (!present) {
    version = StringField(o, "name", present);
    if (!version) return std::unexpected(version.error());
  }
  if (!present) return base::Fail("missing field `version`");
  // "v1.2.0" is stored as "1.2.0", the form ParseVersion accepts. bare points into version's
  // string, which must stay unchanged until u.version has its copy.
  std::string_view bare = *version;
  while (bare.starts_with('v')) bare.remove_prefix(1);
  auto parsed = ParseVersion(bare);
  if (!parsed) return base::WrapFail("invalid value for `version`", parsed.error());
  u.version = std::string(bare);
  auto notes = StringField(o, "notes", present);
  if (!notes) return std::unexpected(notes.error());
  u.notes = *notes;
  auto date = StringField(o, "pub_date", present);
  if (!date) return std::unexpected(date.error());
  if (present) {
    if (auto t = base::ParseRFC3339(*date); !t) return base::WrapFail("invalid value for `pub_date`", t.error());
    u.pubDate = *date;
  }

  // A `platforms` object takes over the choice of download: the top-level `url` and `signature`
  // are read only when it is absent or null.
  if (auto* platforms = o.if_contains("platforms"); platforms && !platforms->is_null()) {
    if (!platforms->is_object()) return base::Fail("invalid type: expected an object for field `platforms`");
    // Every entry must be readable, chosen or not.
    for (const auto& [key, entry] : platforms->as_object()) {
      if (!entry.is_object())
        return base::Failf("invalid type: expected an object for platform `{}`", std::string(key));
      auto url = StringField(entry.as_object(), "url", present);
      if (!url) return std::unexpected(url.error());
      if (!present) return base::Fail("missing field `url`");
      if (!AbsoluteURL(*url)) return base::Failf("invalid value for `url`: relative URL without a base: {}", *url);
      auto sig = StringField(entry.as_object(), "signature", present);
      if (!sig) return std::unexpected(sig.error());
      if (!present) return base::Fail("missing field `signature`");
    }
    // The more specific key is tried first: with the default settings "linux-x86_64-deb", then
    // "linux-x86_64".
    std::vector<std::string> keys;
    std::string plain = settings.target + "-" + settings.arch;
    if (!settings.bundleType.empty()) keys.push_back(plain + "-" + settings.bundleType);
    keys.push_back(plain);
    for (const auto& key : keys) {
      if (auto* entry = platforms->as_object().if_contains(key)) {
        // at() and as_string() throw on a missing or non-string value; the loop above has already
        // turned those cases into errors.
        u.url = std::string(entry->as_object().at("url").as_string());
        u.signature = std::string(entry->as_object().at("signature").as_string());
        return u;
      }
    }
    std::string list = "[";
    for (size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
    list += "]";
    return base::Fail("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
  }
  auto url = StringField(o, "url", present);
  if (!url) return std::unexpected(url.error());
  if (!present) return base::Fail("the `url` field was not set on the updater response");
  if (!AbsoluteURL(*url)) return base::Failf("invalid value for `url`: relative URL without a base: {}", *url);
  auto sig = StringField(o, "signature", present);
  if (!sig) return std::unexpected(sig.error());
  if (!present) return base::Fail("the `signature` field was not set on the updater response");
  u.url = *url;
  u.signature = *sig;
  return u;
}

base::Result<std::optional<AvailableUpdate>> Check(const UpdateSettings& settings) {
  if (settings.endpoints.empty()) return base::Fail("Updater does not have any endpoints set.");
  auto client = MakeClient(settings, 4 << 20);
  // The latest transport or manifest error, cleared by a later endpoint with a usable manifest. A
  // status outside 200-299 does not set it, so if every endpoint answers 500 the general message
  // below is returned.
  std::optional<base::Error> remembered;
  std::optional<AvailableUpdate> found;
  for (const auto& endpoint : settings.endpoints) {
    http::ClientRequest req;
    req.url = endpoint;
    req.headers.Set("Accept", "application/json");
    req.timeout = std::chrono::seconds(60);
    auto resp = client.Do(base::Context::Background(), req);
    if (!resp) {
      remembered = resp.error();
      continue;
    }
    if (resp->status < 200 || resp->status > 299) continue;
    // 204 is within the accepted range but has no body, so it must be handled before the JSON is
    // parsed. It settles the check even if an earlier endpoint failed.
    if (resp->status == 204) return std::optional<AvailableUpdate>();
    // Text that is not JSON ends the whole check, while valid JSON that ReadManifest refuses moves
    // on to the next endpoint. This parse tells the two apart.
    boost::system::error_code ec;
    (void)boost::json::parse(resp->body, ec);
    if (ec) return base::Failf("error decoding response body: {}", ec.message());
    auto manifest = ReadManifest(resp->body, settings);
    if (!manifest) {
      remembered = manifest.error();
      continue;
    }
    remembered.reset();
    found = std::move(*manifest);
    break;
  }
  if (remembered) return std::unexpected(*remembered);
  if (!found) return base::Fail("Could not fetch a valid release JSON from the remote");
  auto current = ParseVersion(settings.currentVersion);
  auto offered = ParseVersion(found->version);
  // With 1.0.0 installed, an offered 1.0.0 gives nullopt and 1.0.1 is returned. A current version
  // that cannot be parsed also counts as no update.
  if (!current || !offered || Compare(*offered, *current) <= 0) return std::optional<AvailableUpdate>();
  return found;
}

base::Result<std::string> Download(const UpdateSettings& settings, const AvailableUpdate& update) {
  auto client = MakeClient(settings, settings.maxPackageBytes);
  http::ClientRequest req;
  req.url = update.url;
  req.headers.Set("Accept", "application/octet-stream");
  std::string body;
  int status = 0;
  bool tooLarge = false;
  auto st = client.Stream(
      base::Context::Background(), req,
      [&](const http::Response& head) {
        status = head.status;
        return status >= 200 && status <= 299;
      },
      [&](std::string_view chunk) {
        // Tested before the append, so body never grows past the limit. The flag keeps the reason
        // for stopping, which is reported after the transfer.
        if (body.size() + chunk.size() > settings.maxPackageBytes) {
          tooLarge = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (!st) return std::unexpected(st.error());
  if (status < 200 || status > 299)
    return base::Fail("`Download request failed with status: " + StatusLine(status) + "`");
  if (tooLarge) return base::Failf("the update package is larger than {} bytes", settings.maxPackageBytes);
  // The signature covers the whole package, so it can be checked only after the last chunk; no
  // bytes are returned before it passes.
  if (auto v = VerifyMinisign(body, update.signature, settings.pubkey); !v) return std::unexpected(v.error());
  return body;
}

base::Result<std::string> WritePackage(const std::string& bytes) {
  if (!bytes.starts_with("!<arch>\ndebian-binary")) return base::Fail("invalid updater binary format");
  std::string dir = platform::TempDir() + "/corvendal-update-XXXXXX";
  // mkdtemp replaces the X's inside dir itself, so path must be built after this call.
  if (!::mkdtemp(dir.data())) return base::Fail(std::strerror(errno));  // mkdtemp makes it 0700
  std::string path = dir + "/corvendal-update.deb";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than asked; done advances by what was taken and the next round
  // continues from there.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the write's error is saved first.
      int err = errno;
      ::close(fd);
      return base::Fail(std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(std::strerror(errno));
  return path;
}

}  // namespace corvd::desktop::update
