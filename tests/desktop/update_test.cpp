// The update client against a local HTTPS release fake, with packages signed by the minisign tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/encoding.hpp"
#include "desktop/update/client.hpp"
#include "desktop/update/minisign.hpp"
#include "desktop/update/semver.hpp"
#include "http/response_writer.hpp"
#include "http/server.hpp"
#include "support/temp_dir.hpp"

namespace corvd::desktop::update {
namespace {

using corvd::testing::TempDir;

// Runs the update client from manifest to written package against real signatures and a real TLS
// listener. The minisign tool makes keys and signatures once for the whole program, and the
// settings take their public key from there. Signature, version and manifest reading are tested
// directly; the client tests then publish a manifest on the local release server, call Check, and
// pass what it finds to Download and WritePackage. The tests need the minisign and openssl
// programs: without them the signatures stay empty or the port stays 0, and the client fixture
// stops in SetUp.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Fixtures made once: two key pairs, a package, and its signatures.
struct Fixtures {
  TempDir dir{"minisign"};
  std::string package, pubA, pubB, sigA, sigLegacyA, sigB;

  // The package opens like a Debian archive, which WritePackage looks for, and its 3000 bytes of
  // filling take it past the 1000-byte limit used in a later test. If a tool run fails, the keys
  // and signatures stay empty, and the tests check for that.
  Fixtures() {
    package = std::string("!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n") +
              std::string(3000, 'x');
    std::ofstream(dir / "pkg.deb", std::ios::binary) << package;
    auto run = [&](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
    // The slash binds tighter than the plus, so each path is joined before it is added to the
    // command. -W makes keys without a password, which keeps the tool from prompting, and -l asks
    // for the legacy signature form. The chain stops at the first command that fails.
    bool ok = run("minisign -G -W -p " + dir / "a.pub" + " -s " + dir / "a.key") &&
              run("minisign -G -W -p " + dir / "b.pub" + " -s " + dir / "b.key") &&
              run("minisign -S -s " + dir / "a.key" + " -m " + dir / "pkg.deb" + " -x " + dir / "a.sig") &&
              run("minisign -S -l -s " + dir / "a.key" + " -m " + dir / "pkg.deb" + " -x " + dir / "a-legacy.sig") &&
              run("minisign -S -s " + dir / "b.key" + " -m " + dir / "pkg.deb" + " -x " + dir / "b.sig");
    if (!ok) return;
    // The whole minisign file, comment line included, is wrapped in Base64 once more, which is the
    // form VerifyMinisign takes for both keys and signatures.
    pubA = base::Base64Encode(ReadAll(dir / "a.pub"));
    pubB = base::Base64Encode(ReadAll(dir / "b.pub"));
    sigA = base::Base64Encode(ReadAll(dir / "a.sig"));
    sigLegacyA = base::Base64Encode(ReadAll(dir / "a-legacy.sig"));
    sigB = base::Base64Encode(ReadAll(dir / "b.sig"));
  }
};

// A function-local static is built on first use, so the tools run once however many tests ask, and
// the temporary directory lasts until the program ends.
Fixtures& Fix() {
  static Fixtures f;
  return f;
}

TEST(DesktopMinisign, VerifiesPrehashedAndLegacySignatures) {
  auto& f = Fix();
  ASSERT_FALSE(f.sigA.empty()) << "minisign could not make the fixtures";
  EXPECT_TRUE(VerifyMinisign(f.package, f.sigA, f.pubA));
  EXPECT_TRUE(VerifyMinisign(f.package, f.sigLegacyA, f.pubA));
  struct Case {
    std::string data, sig, pub, text;
  };
  std::string tampered = f.package;
  // Flips one bit and keeps the length: the first 8 bytes are the archive mark, so index 20 is the
  // final "y" of "debian-binary", which becomes "x".
  tampered[20] ^= 1;
  // Each case spoils one of the three inputs and keeps the others good, so the text can be traced
  // to that input. A signature by key B is reported as a different key, not as a failed
  // verification, while changed data under the right key fails verification in both signature
  // forms.
  const Case cases[] = {
      {f.package, f.sigB, f.pubA, "The signature was created with a different key than the one provided"},
      {tampered, f.sigA, f.pubA, "The signature verification failed"},
      {tampered, f.sigLegacyA, f.pubA, "The signature verification failed"},
      {f.package, base::Base64Encode("untrusted comment: x\nnot a signature\n"), f.pubA,
       "Invalid encoding in minisign data"},
      {f.package, f.sigA, base::Base64Encode("hello"), "Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    auto st = VerifyMinisign(c.data, c.sig, c.pub);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Message(), c.text);
  }
  // Fails in the outer Base64 layer; the next input decodes well but gives bytes that are not
  // UTF-8, so the error comes from a later step and has another text.
  auto bad64 = VerifyMinisign(f.package, "%%%", f.pubA);
  ASSERT_FALSE(bad64);
  EXPECT_NE(bad64.error().Message().find("illegal base64"), std::string::npos);
  auto notUtf8 = VerifyMinisign(f.package, base::Base64Encode("\xff\xfe"), f.pubA);
  ASSERT_FALSE(notUtf8);
  EXPECT_NE(notUtf8.error().Message().find("signature file"), std::string::npos);
}

TEST(DesktopSemver, Order) {
  struct Case {
    std::string a, b;
    int want;
  };
  // Numbers compare as numbers, so 1.10.0 is above 1.9.0 and rc-style part 2 is below 10. A
  // pre-release is below its release, a shorter pre-release is below a longer one it begins, and a
  // word ranks above a number.
  const Case cases[] = {
      {"1.0.0", "1.0.0", 0},       {"1.0.1", "1.0.0", 1},     {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.1-rc.1", "1.0.0", 1},  {"1.10.0", "1.9.0", 1},    {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-2", "1.0.0-10", -1}, {"1.0.0-a", "1.0.0-1", 1}, {"2.0.0", "10.0.0", -1},
  };
  for (const auto& c : cases) {
    auto a = ParseVersion(c.a), b = ParseVersion(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(Compare(*a, *b), c.want) << c.a << " vs " << c.b;
  }
  // Two or four numbers, a leading zero, letters, nothing at all, and a "-" or "+" with nothing
  // after it are all refused.
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "a.b.c", "", "1.0.0-", "1.0.0+"})
    EXPECT_FALSE(ParseVersion(bad)) << bad;
}

// Only the public key is set; the other fields keep their defaults, and the client fixture adds
// the endpoint and the certificate file.
UpdateSettings Settings() {
  UpdateSettings s;
  s.pubkey = Fix().pubA;
  return s;
}

TEST(DesktopManifest, ReadingAndDownloadChoice) {
  struct Case {
    std::string json;
    std::string url;    // chosen download, when it reads
    std::string error;  // else the text
  };
  const std::string sig = R"("signature":"S")";
  // The name stands in for a missing version, and leading "v" letters are dropped, so "vv1.2.0"
  // reads as 1.2.0. With both Linux entries present, the -deb one wins over the plain one; with
  // only the plain one, that is taken. A platforms object without either is an error, even for the
  // old version 0.9.0.
  const Case cases[] = {
      {R"({"version":"1.2.0","url":"https://h/x.deb",)" + sig + "}", "https://h/x.deb", ""},
      {R"({"name":"vv1.2.0","url":"https://h/x.deb",)" + sig + "}", "https://h/x.deb", ""},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://h/plain",)" + sig + "}}}", "https://h/plain",
       ""},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://h/plain",)" + sig +
           R"(},"linux-x86_64-deb":{"url":"https://h/deb",)" + sig + "}}}",
       "https://h/deb", ""},
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"https://h/plain"}}})", "",
       "missing field `signature`"},
      {R"({"version":"0.9.0","platforms":{"windows-x86_64":{"url":"https://h/w",)" + sig + "}}}", "",
       "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
      {R"({"version":"1.2.0",)" + sig + "}", "", "the `url` field was not set on the updater response"},
      {R"({"version":"1.2.0","url":"https://h/x"})", "", "the `signature` field was not set on the updater response"},
      {R"({"url":"https://h/x",)" + sig + "}", "", "missing field `version`"},
      {R"({"version":1,"url":"https://h/x",)" + sig + "}", "", "invalid type: expected a string for field `version`"},
  };
  for (const auto& c : cases) {
    auto m = ReadManifest(c.json, Settings());
    // An empty error marks a case that must read; each of those gives version 1.2.0 in its plain
    // form.
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.json << ": " << m.error().Message();
      EXPECT_EQ(m->url, c.url);
      EXPECT_EQ(m->version, "1.2.0");
    } else {
      ASSERT_FALSE(m) << c.json;
      EXPECT_EQ(m.error().Message(), c.error);
    }
  }
  // Only the start of the message is fixed here, since the rest describes what was wrong with the
  // value.
  auto date = ReadManifest(R"({"version":"1.2.0","pub_date":"yesterday","url":"https://h/x",)" + sig + "}", Settings());
  ASSERT_FALSE(date);
  EXPECT_TRUE(date.error().Message().starts_with("invalid value for `pub_date`: ")) << date.error().Message();
  auto version = ReadManifest(R"({"version":"one","url":"https://h/x",)" + sig + "}", Settings());
  ASSERT_FALSE(version);
  EXPECT_TRUE(version.error().Message().starts_with("invalid value for `version`: ")) << version.error().Message();
}

// The maker's release server, on 127.0.0.1 over TLS with a certificate of its own.
class ReleaseServer {
 public:
  // The certificate is self-signed, so the same file serves as the server's identity and as the
  // client's extra CA. An early return leaves port_ at 0, which SetUp takes as the sign that the
  // server did not start.
  ReleaseServer() {
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        dir_ / "key.pem" + " -out " + dir_ / "cert.pem" + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return;
    auto id = http::LoadTlsIdentity(dir_ / "cert.pem", dir_ / "key.pem");
    if (!id) return;
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      // The answer is copied out under the lock and sent after it is released, so a slow write
      // never blocks a test that changes a route.
      std::optional<std::pair<int, std::string>> route;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(r.path);
        if (auto it = routes_.find(r.path); it != routes_.end()) route = it->second;
      }
      if (r.path == "/stall.deb") {
        // Sends a little, then nothing for longer than the client waits.
        w.WriteHeader(200);
        (void)w.Write("!<arch>\n");
        // Longer than the 30 seconds the stall test allows, so a client that merely waited for the
        // server to finish would fail it.
        r.Context().WaitFor(std::chrono::seconds(60));
        return;
      }
      if (!route) {
        w.WriteHeader(404);
        return;
      }
      w.WriteHeader(route->first);
      (void)w.Write(route->second);
    });
    http::TlsOptions tls;
    // The lambda keeps its own copy of the identity, because the local one is gone once the
    // constructor returns.
    tls.select = [id = *id](const http::TlsHello&) { return id; };
    // Port 0 lets the system pick a free port, which the URLs then use.
    auto info = server_->ListenTLS("127.0.0.1", 0, tls);
    if (info) port_ = info->port;
  }
  void Route(const std::string& path, int status, std::string body) {
    std::lock_guard lk(mu_);
    routes_[path] = {status, std::move(body)};
  }
  // Uses the name localhost, which the certificate lists, while the listener itself is bound to
  // 127.0.0.1.
  std::string URL(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
  std::string CAFile() const { return dir_ / "cert.pem"; }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  uint16_t Port() const { return port_; }

 private:
  TempDir dir_{"release"};
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<std::string> requests_;
};

class DesktopUpdateClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.Port(), 0);
    ASSERT_FALSE(Fix().sigA.empty());
    settings_ = Settings();
    settings_.endpoints = {server_.URL("/releases/latest.json")};
    settings_.extraCAFile = server_.CAFile();
  }
  // Publishes a manifest with a single -deb entry, replacing the previous one. The signature can
  // be pasted in unescaped because Base64 has no character that JSON needs escaped.
  void Manifest(const std::string& version, const std::string& sig, const std::string& path = "/pkg.deb") {
    server_.Route("/releases/latest.json", 200,
                  R"({"version":")" + version +
                      R"(","notes":"n","pub_date":"2026-12-01T10:00:00Z","platforms":{)"
                      R"("linux-x86_64-deb":{"url":")" +
                      server_.URL(path) + R"(","signature":")" + sig + R"("}}})");
  }
  ReleaseServer server_;
  UpdateSettings settings_;
};

TEST_F(DesktopUpdateClientTest, NoContentMeansNoUpdate) {
  server_.Route("/releases/latest.json", 204, "");
  auto r = Check(settings_);
  ASSERT_TRUE(r) << r.error().Message();
  // The outer result says the check worked; the empty inner optional says there is nothing to
  // install.
  EXPECT_FALSE(*r);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(DesktopUpdateClientTest, VersionRule) {
  // The outcomes fit a running version of 1.0.0: the same version, its own pre-release and an
  // older one are not offered, while 1.0.1-rc.1 is, although it is a pre-release too.
  const std::pair<std::string, bool> cases[] = {
      {"1.0.0", false}, {"1.0.0-rc.1", false}, {"0.9.9", false}, {"1.0.1-rc.1", true}, {"v1.1.0", true}};
  for (const auto& [version, newer] : cases) {
    Manifest(version, Fix().sigA);
    auto r = Check(settings_);
    ASSERT_TRUE(r) << version << ": " << r.error().Message();
    EXPECT_EQ(r->has_value(), newer) << version;
  }
}

TEST_F(DesktopUpdateClientTest, ServerFailuresAndTheirTexts) {
  server_.Route("/releases/latest.json", 500, "oops");
  auto r = Check(settings_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Could not fetch a valid release JSON from the remote");

  server_.Route("/releases/latest.json", 200, "not json");
  r = Check(settings_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("error decoding response body")) << r.error().Message();

  UpdateSettings untrusted = settings_;
  untrusted.extraCAFile.clear();
  // The manifest is good and newer, so the missing CA file is the only thing left that can make
  // this check fail.
  Manifest("1.1.0", Fix().sigA);
  r = Check(untrusted);
  ASSERT_FALSE(r) << "the release server's certificate must be verified";

  UpdateSettings none = settings_;
  none.endpoints.clear();
  r = Check(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Updater does not have any endpoints set.");
}

TEST_F(DesktopUpdateClientTest, DownloadsAndVerifies) {
  server_.Route("/pkg.deb", 200, Fix().package);
  Manifest("1.1.0", Fix().sigA);
  auto available = Check(settings_);
  ASSERT_TRUE(available && *available);
  // The first star opens the result, the second the optional; the line above has made sure that
  // both hold a value.
  auto bytes = Download(settings_, **available);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(*bytes, Fix().package);

  auto path = WritePackage(*bytes);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_TRUE(path->ends_with(".deb"));
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The package is readable and writable by its owner only, and its directory is closed to others
  // as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(*path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ReadAll(*path), Fix().package);
  // WritePackage leaves the directory behind for its caller, so the test removes it together with
  // the file.
  std::filesystem::remove_all(std::filesystem::path(*path).parent_path());

  // The format is checked here on its own, with no signature involved: bytes that do not start
  // like the archive are refused.
  auto notDeb = WritePackage("MZ\x90\x00 a setup program");
  ASSERT_FALSE(notDeb);
  EXPECT_EQ(notDeb.error().Message(), "invalid updater binary format");
}

TEST_F(DesktopUpdateClientTest, DownloadFailures) {
  server_.Route("/pkg.deb", 200, Fix().package);
  // Built by hand instead of through Check, so each step below can change one field and meet one
  // failure.
  AvailableUpdate u{"1.1.0", server_.URL("/missing.deb"), Fix().sigA, "", ""};
  auto r = Download(settings_, u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "`Download request failed with status: 404 Not Found`");

  u.url = server_.URL("/pkg.deb");
  u.signature = Fix().sigB;
  r = Download(settings_, u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "The signature was created with a different key than the one provided");

  UpdateSettings small = settings_;
  small.maxPackageBytes = 1000;
  // Back to the right signature, so only the size limit can refuse the package of more than 3000
  // bytes.
  u.signature = Fix().sigA;
  r = Download(small, u);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the update package is larger than 1000 bytes");

  UpdateSettings impatient = settings_;
  // The server sends a few bytes and falls silent; the one-second limit must end the transfer well
  // within the 30 seconds checked below.
  impatient.stallTimeout = std::chrono::seconds(1);
  u.url = server_.URL("/stall.deb");
  auto start = std::chrono::steady_clock::now();
  r = Download(impatient, u);
  ASSERT_FALSE(r) << "a stalled transfer ends";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace corvd::desktop::update
