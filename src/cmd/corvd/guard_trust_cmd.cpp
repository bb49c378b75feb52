// The guard's maintenance commands. They work on the files a guard on this machine keeps, so
// they run with or without it; a running guard is asked to reload its trust store afterwards.
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cmd/corvd/guard_cmd.hpp"
#include "guard/operator_secret.hpp"
#include "guard/tofu_store.hpp"
#include "guard/zaza_keys.hpp"
#include "http/client.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace corvd::cmd {

namespace {

constexpr int64_t kDefaultGuardPort = 8766;

// Returns 1 so that a command can print its error and give its exit status in one statement.
template <typename... A>
int Fatal(fmt::format_string<A...> f, A&&... args) {
  std::fprintf(stderr, "%s\n", fmt::format(f, std::forward<A>(args)...).c_str());
  return 1;
}

base::Result<fs::path> DataDir() {
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  return fs::path(*home) / ".corvd";
}

// Runs after the store has taken the change, so its outcome does not alter the command's exit
// status. No answer and a status outside 200 to 299, such as the router's 403, both end in the
// same notice.
void sendTOFUReload(int64_t port) {
  // The two-second limits keep the command from hanging on a port where something accepts but
  // never replies.
  http::Client client(
      http::ClientOptions{.connectTimeout = std::chrono::seconds(2), .timeout = std::chrono::seconds(2)});
  http::ClientRequest req;
  req.method = "POST";
  // The loopback address is needed: the operator routes refuse a peer that is not on this host.
  req.url = fmt::format("http://127.0.0.1:{}/api/guard/tofu/reload", port);
  req.headers.Set("Content-Type", "application/json");
  if (auto dir = DataDir()) {
    // If the secret cannot be read, the request still goes out without the header, and the guard
    // refuses it.
    if (auto secret = guard::ReadOperatorSecret(dir->string())) req.headers.Set("Authorization", "Bearer " + *secret);
  }
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp || resp->status < 200 || resp->status > 299)
    std::printf(
        "Trust saved to disk. Guard not running or unreachable \u2014 changes will take effect on next guard "
        "start.\n");
}

// args[0] is the sub-command, so the fingerprint is args[1]. Without a claimed identity the
// fingerprint stands in for it.
int Trust(const Args& args, const std::string& storePath) {
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: corvd guard trust <fingerprint> [claimed-identity]\n");
    return 1;
  }
  const std::string& fp = args[1];
  std::string claimed = args.size() > 2 ? args[2] : fp;
  auto store = guard::TOFUStore::New(storePath);
  if (!store) return Fatal("corvd guard trust: load store: {}", store.error().Message());
  if (auto st = (*store)->Trust(fp, claimed, "cli"); !st) return Fatal("corvd guard trust: {}", st.error().Message());
  std::printf("Trusted fingerprint: %s\n", fp.c_str());
  // Flushed before the reload, so the confirmation shows at once even when stdout is a pipe and
  // the guard is slow to answer.
  std::fflush(stdout);
  sendTOFUReload(guardPort());
  return 0;
}

// Follows the same order as Trust: change the store, confirm, then ask for the reload. A failure
// in the store returns before any request is sent.
int Revoke(const Args& args, const std::string& storePath) {
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: corvd guard revoke <fingerprint>\n");
    return 1;
  }
  auto store = guard::TOFUStore::New(storePath);
  if (!store) return Fatal("corvd guard revoke: load store: {}", store.error().Message());
  if (auto st = (*store)->Revoke(args[1]); !st) return Fatal("corvd guard revoke: {}", st.error().Message());
  std::printf("Revoked fingerprint: %s\n", args[1].c_str());
  std::fflush(stdout);
  sendTOFUReload(guardPort());
  return 0;
}

int ListTrusted(const std::string& storePath) {
  auto store = guard::TOFUStore::New(storePath);
  if (!store) return Fatal("corvd guard list-trusted: load store: {}", store.error().Message());
  auto entries = (*store)->ListTrusted();
  if (entries.empty()) {
    std::printf("No trusted fingerprints.\n");
    return 0;
  }
  auto line = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    // The widths are minimums: a longer value is printed whole and pushes the later columns to the
    // right.
    std::fputs(fmt::format("{:<50}  {:<30}  {:<12}  {}\n", a, b, c, d).c_str(), stdout);
  };
  line("FINGERPRINT", "IDENTITY", "TRUSTED_BY", "TRUSTED_AT");
  for (const auto& e : entries) {
    // Shown in whole seconds; the file keeps the fraction.
    std::string at = e.trusted_at;
    // Cuts only the dot and the digits after it, keeping the zone: in "10:20:30.125Z" the dot is
    // at 8 and the Z at 12, so four characters go and "10:20:30Z" is left. With nothing after the
    // digits, the rest of the string is erased.
    if (auto dot = at.find('.'); dot != std::string::npos) {
      auto end = at.find_first_not_of("0123456789", dot + 1);
      at.erase(dot, end == std::string::npos ? std::string::npos : end - dot);
    }
    line(e.fingerprint, e.claimed_identity, e.trusted_by, at);
  }
  return 0;
}

// Works on the key file alone and, unlike trust and revoke, sends no request to a running guard.
// Kid is read after the rotation, so the new key's id is printed.
int RotateKey() {
  auto dir = DataDir();
  if (!dir) return Fatal("corvd guard rotate-key: home dir: {}", dir.error().Message());
  auto keys = guard::ZAZAKeyStore::New((*dir / "guard-signing.pem").string());
  if (!keys) return Fatal("corvd guard rotate-key: load key store: {}", keys.error().Message());
  if (auto st = (*keys)->RotateKey(); !st) return Fatal("corvd guard rotate-key: rotate: {}", st.error().Message());
  std::printf("corvd guard: key rotated \u2014 new kid: %s\n", (*keys)->Kid().c_str());
  return 0;
}

}  // namespace

// A missing home, an unreadable file, malformed JSON and a port that is not a number all give the
// default instead of an error, so the callers need no failure path.
int64_t guardPort() {
  auto dir = DataDir();
  if (!dir) return kDefaultGuardPort;
  auto text = base::ReadFile((*dir / "guard.json").string());
  if (!text) return kDefaultGuardPort;
  auto v = base::json::Parse(*text, {.maxBytes = 1 << 16, .maxDepth = 8});
  const auto* o = v ? v->if_object() : nullptr;
  const auto* port = o ? o->if_contains("port") : nullptr;
  if (!port || !port->is_number()) return kDefaultGuardPort;
  // The fraction is dropped before the range check: 8080.9 gives 8080, while 0.5 becomes 0 and
  // falls back to the default, as does 65536. The check comes before the cast because converting a
  // double that does not fit the integer is undefined.
  double whole = std::trunc(port->to_number<double>());
  return whole > 0 && whole < 65536 ? static_cast<int64_t>(whole) : kDefaultGuardPort;
}

// The caller must pass at least the sub-command, as args[0] is read unchecked. Any name other than
// rotate-key, trust and revoke ends in the listing, so unknown names have to be turned away before
// this call.
int runGuardMaintenance(const Args& args) {
  const std::string& sub = args[0];
  if (sub == "rotate-key") return RotateKey();
  auto dir = DataDir();
  if (!dir) return Fatal("corvd guard: home dir: {}", dir.error().Message());
  std::string storePath = (*dir / "known_cgps.json").string();
  if (sub == "trust") return Trust(args, storePath);
  if (sub == "revoke") return Revoke(args, storePath);
  return ListTrusted(storePath);
}

}  // namespace corvd::cmd
