// Trust on first use: the store's operations and file, and the check of a gateway's identity
// assertion, which names its key only by fingerprint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"
#include "guard/tofu_store.hpp"
#include "identity/cgp_keys.hpp"
#include "support/temp_dir.hpp"
#include "team/zaza_identity.hpp"

namespace corvd::guard {
namespace {

// These tests cover the store that remembers gateway keys by fingerprint and the check of the
// signed assertion a gateway presents. A key starts out pending, held by the store object alone,
// and Trust moves it to the trusted list, which is written to the file and read again on Reload.
// The assertion tests sign tokens with real key stores and expect a fingerprint back only when the
// signing key is the one the token names. Now supplies the seconds from which their expiry claims
// are made.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(TOFUStore, PendingTrustRevokeAndTheFile) {
  testing::TempDir dir("tofu");
  // Neither the file nor the directory "d" exists yet: a missing file opens as an empty store, and
  // the directory is there by the first Trust.
  std::string path = dir / "d/known_cgps.json";
  auto store = TOFUStore::New(path);
  ASSERT_TRUE(store) << store.error().Message();
  auto& s = **store;
  s.AddPending("aaaa", TOFUEntry{.fingerprint = "aaaa", .claimed_identity = "corvd-gate/aaaa"});
  // A repeat of a pending fingerprint changes nothing: the first claimed identity stays, as the
  // JSON below shows.
  s.AddPending("aaaa", TOFUEntry{.fingerprint = "aaaa", .claimed_identity = "again"});
  ASSERT_EQ(s.ListPending().size(), 1u);
  auto listed = ToJSON(s.ListPending()[0]);
  EXPECT_TRUE(listed.contains("first_seen"));
  // The time first seen comes from the clock, so it is taken out before the exact comparison.
  listed.erase("first_seen");
  EXPECT_EQ(
      base::json::Marshal(listed),
      R"({"fingerprint":"aaaa","claimed_identity":"corvd-gate/aaaa","trusted_at":"0001-01-01T00:00:00Z","trusted_by":""})");
  EXPECT_FALSE(s.IsTrusted("aaaa"));

  ASSERT_TRUE(s.Trust("aaaa", "corvd-gate/aaaa", "operator"));
  EXPECT_TRUE(s.ListPending().empty());
  EXPECT_TRUE(s.IsTrusted("aaaa"));
  ASSERT_TRUE(s.Trust("bbbb", "bbbb", "cli"));  // never pending
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is for its owner alone, and no temporary file is left beside it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(base::FileExists(path + ".tmp"));
  auto trusted = s.ListTrusted();
  ASSERT_EQ(trusted.size(), 2u);
  EXPECT_EQ(trusted[0].fingerprint, "aaaa");
  EXPECT_EQ(trusted[1].trusted_by, "cli");
  // Finds a known identity turning up with a new key: "cccc" claims the name trusted under "aaaa".
  // Asked with "aaaa" itself, there is no other fingerprint to report.
  EXPECT_EQ(s.TrustedUnderOtherFingerprint("corvd-gate/aaaa", "cccc").value_or(""), "aaaa");
  EXPECT_FALSE(s.TrustedUnderOtherFingerprint("corvd-gate/aaaa", "aaaa"));

  // A trusted fingerprint is never pending; reject leaves the trusted entry alone.
  s.AddPending("aaaa", TOFUEntry{.fingerprint = "aaaa"});
  EXPECT_TRUE(s.ListPending().empty());
  s.RemovePending("aaaa");
  EXPECT_TRUE(s.IsTrusted("aaaa"));

  // Another process's change is seen after a reload; pending entries stay.
  s.AddPending("cccc", TOFUEntry{.fingerprint = "cccc"});
  // A second store on the same path stands in for the other process.
  auto other = TOFUStore::New(path);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Revoke("bbbb"));
  // Revoking a fingerprint that was never trusted succeeds.
  ASSERT_TRUE((*other)->Revoke("unknown"));
  // The first store answers from memory, so the revocation does not show until Reload.
  EXPECT_TRUE(s.IsTrusted("bbbb"));
  ASSERT_TRUE(s.Reload());
  EXPECT_FALSE(s.IsTrusted("bbbb"));
  EXPECT_EQ(s.ListPending().size(), 1u);

  // A reload that cannot read keeps what it had.
  std::filesystem::remove(path);
  EXPECT_FALSE(s.Reload());
  EXPECT_TRUE(s.IsTrusted("aaaa"));
}

// Pending keys are bounded per client address (an IPv6 /64) and in all, and each shows when
// and where it was first seen; keys that claim one label are found together.
TEST(TOFUStore, PendingKeysAreBoundedAndToldApart) {
  testing::TempDir dir("tofu");
  auto store = TOFUStore::New(dir / "known_cgps.json");
  ASSERT_TRUE(store);
  auto& s = **store;
  // Every key added here claims the same label, so only fingerprint and address tell them apart.
  auto add = [&](const std::string& fp, const std::string& from) {
    return s.AddPending(fp, TOFUEntry{.fingerprint = fp, .claimed_identity = "acme-gateway", .seen_from = from});
  };
  // The addresses differ but share one IPv6 /64, so together they use up a single client's
  // allowance.
  for (std::size_t i = 0; i < TOFUStore::kPendingPerAddress; ++i)
    EXPECT_TRUE(add("a" + std::to_string(i), "2001:db8::" + std::to_string(i + 1)));
  EXPECT_FALSE(add("a-more", "2001:db8::ff"));
  // An address outside that /64 still gets in, so one client's flood does not shut out another.
  EXPECT_TRUE(add("real", "198.51.100.7"));
  ASSERT_EQ(s.ListPending().size(), TOFUStore::kPendingPerAddress + 1);
  for (const auto& e : s.ListPending()) {
    if (e.fingerprint != "real") continue;
    auto o = ToJSON(e);
    EXPECT_EQ(o.at("seen_from"), "198.51.100.7");
    EXPECT_TRUE(o.at("first_seen").as_string().starts_with("20")) << base::json::Marshal(o);
  }
  // The fingerprint passed second is left out of the result, so "real" is not counted among its
  // rivals.
  EXPECT_EQ(s.PendingClaiming("acme-gateway", "real").size(), TOFUStore::kPendingPerAddress);
  EXPECT_TRUE(s.PendingClaiming("other", "").empty());
  // Trusted, it leaves the pending list, and the file holds neither time nor address seen.
  ASSERT_TRUE(s.Trust("real", "acme-gateway", "operator"));
  EXPECT_EQ(base::ReadFile(dir / "known_cgps.json").value_or("").find("seen"), std::string::npos);
  // The whole list has its bound, however many addresses fill it.
  for (std::size_t i = 0; s.ListPending().size() < TOFUStore::kPendingTotal; ++i)
    ASSERT_TRUE(add("f" + std::to_string(i), "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200)));
  // This address has nothing pending, so only the bound on the whole list can refuse it.
  EXPECT_FALSE(add("late", "192.0.2.1"));
}

TEST(TOFUStore, FileForms) {
  testing::TempDir dir("tofu");
  struct Case {
    std::string text;
    bool ok;
    std::size_t trusted;
  };
  // Null and an empty object both load as an empty store, and a time may carry a fraction of a
  // second. An array or cut-off text is an error, not an empty store.
  const std::vector<Case> cases = {
      {"null", true, 0},
      {"{}", true, 0},
      {R"({"ab":{"fingerprint":"ab","claimed_identity":"x","trusted_at":"2026-01-01T00:00:00.5Z","trusted_by":"cli"}})",
       true, 1},
      {"[1]", false, 0},
      {"{", false, 0},
  };
  for (const auto& c : cases) {
    std::string path = dir / "known_cgps.json";
    ASSERT_TRUE(base::WriteFileAtomic(path, c.text, 0600));
    auto s = TOFUStore::New(path);
    ASSERT_EQ(s.has_value(), c.ok) << c.text;
    if (!s) {
      EXPECT_TRUE(s.error().Message().starts_with("tofu: load " + path + ": tofu: parse " + path + ": "))
          << s.error().Message();
      continue;
    }
    EXPECT_EQ((*s)->ListTrusted().size(), c.trusted) << c.text;
  }
  EXPECT_TRUE(TOFUStore::New(dir / "missing.json"));
}

TEST(GatewayAssertion, VerifiedOnlyWithTheKeyItsFingerprintNames) {
  testing::TempDir dir("tofu");
  auto gate = identity::NewCGPKeyStore(dir / "gate.pem");
  auto other = identity::NewCGPKeyStore(dir / "other.pem");
  ASSERT_TRUE(gate && other);
  auto token = team::buildIdentityJWT(**gate, "guard.example");
  ASSERT_TRUE(token);
  auto id = FingerprintFromJWT(*token);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->fingerprint, (*gate)->Fingerprint());
  EXPECT_EQ(id->claimedIdentity, "corvd-gate/" + (*gate)->Fingerprint());

  // The fingerprint is a parameter of its own, so a token can name one key and be signed by
  // another.
  auto claims = [&](std::string fp, int64_t exp) {
    return boost::json::object{{"sub", fp},
                               {"exp", exp},
                               {"jti", base::NewUUIDv4()},
                               {"gate_fingerprint", fp},
                               {"gate_identity", "corvd-gate/" + fp}};
  };
  struct Case {
    std::string name, token;
  };
  // The first token is well signed, but by a key other than the one it names. The second has the
  // right key and expired one second ago.
  const std::vector<Case> refused = {
      {"names another key", *(*other)->Sign(claims((*gate)->Fingerprint(), Now() + 300))},
      {"expired", *(*gate)->Sign(claims((*gate)->Fingerprint(), Now() - 1))},
      {"no fingerprint", *(*gate)->Sign(boost::json::object{{"exp", Now() + 300}})},
      {"not a token", "x.y"},
  };
  for (const auto& c : refused) EXPECT_FALSE(FingerprintFromJWT(c.token)) << c.name;
  // ClaimedFingerprint tells what a token says of itself even when the check refused it, so its
  // result proves nothing about the signer.
  EXPECT_EQ(ClaimedFingerprint(refused[0].token), (*gate)->Fingerprint());

  // Any algorithm but ES256 is refused, whatever the signature.
  auto parts = *token;
  // Only the header is swapped; the payload and the signature stay those of the token accepted
  // above.
  std::string es384 = "eyJhbGciOiJFUzM4NCIsInR5cCI6IkpXVCJ9" + parts.substr(parts.find('.'));
  EXPECT_FALSE(FingerprintFromJWT(es384));
}

}  // namespace
}  // namespace corvd::guard
