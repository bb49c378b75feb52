/*
 * Runs the update check against a local HTTP server, with settings held in a map and notifications
 * in a vector, so its effects can be read back after each call. The check reads its switch and the
 * last announced tag through Reader, shows news through Fn and records the tag through Writer.
 * Those three return lambdas that capture this, so Settings and Notes must stay in place while the
 * check runs. The last test covers only how the endpoint is built.
 */
#include "cmd/corvd/release_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "fake_releases.hpp"

using namespace corvd;

namespace {

using corvd::testing::FakeReleases;

struct Settings {
  std::map<std::string, std::string> rows;
  int writes = 0;
  cmd::SettingReader Reader() {
    return [this](const std::string& k) -> base::Result<std::string> {
      auto it = rows.find(k);
      // An absent key is a NotFound error rather than an empty value.
      if (it == rows.end()) return base::Fail("sql: no rows in result set", base::ErrorKind::NotFound);
      return it->second;
    };
  }
  cmd::SettingWriter Writer() {
    return [this](const std::string& k, const std::string& v) -> base::Status {
      rows[k] = v;
      // Counts repeats too: writing the same tag again would leave the map unchanged but still
      // show here.
      ++writes;
      return {};
    };
  }
};

struct Notes {
  std::vector<std::string> shown;
  cmd::Notifier Fn() {
    return [this](const std::string& title, const std::string& msg, const std::string& icon) -> base::Status {
      shown.push_back(title + "|" + msg + "|" + icon);
      return {};
    };
  }
};

}  // namespace

TEST(ReleaseCheck, SwitchedOffOnlyByExactFalse) {
  for (auto [value, wantRequest] :
       std::vector<std::pair<std::string, bool>>{{"false", false}, {"False", true}, {"0", true}, {"", true}}) {
    FakeReleases fake;
    Settings s;
    // The empty case stores no row at all, so it tests the default: the check is on when nothing
    // is set.
    if (!value.empty()) s.rows["auto_update_check"] = value;
    Notes n;
    cmd::checkAutoUpdateFull(base::Context::Background(), "1.0.0", fake.endpoint, s.Reader(), s.Writer(), n.Fn());
    EXPECT_EQ(fake.requests.load() > 0, wantRequest) << value;
  }
}

TEST(ReleaseCheck, AnnouncesANewTagOnce) {
  FakeReleases fake;
  Settings s;
  Notes n;
  cmd::checkAutoUpdateFull(base::Context::Background(), "1.0.0", fake.endpoint, s.Reader(), s.Writer(), n.Fn());
  ASSERT_EQ(n.shown.size(), 1u);
  EXPECT_EQ(n.shown[0], "Corvendal Update Available|New version v1.2.0 is available. Run: brew upgrade corvd|");
  EXPECT_EQ(s.rows["auto_update_last_notified_version"], "v1.2.0");
  // The stored v1.2.0 equals the tag on offer, so this run neither notifies nor writes.
  cmd::checkAutoUpdateFull(base::Context::Background(), "1.0.0", fake.endpoint, s.Reader(), s.Writer(), n.Fn());
  EXPECT_EQ(n.shown.size(), 1u);
  EXPECT_EQ(s.writes, 1);
}

TEST(ReleaseCheck, ErrorDocumentsAndFailuresStaySilent) {
  {
    FakeReleases fake;
    fake.status = 404;
    // Valid JSON but without a tag_name, so there is no version to announce or record.
    fake.body = R"({"message":"Not Found"})";
    Settings s;
    Notes n;
    cmd::checkAutoUpdateFull(base::Context::Background(), "1.0.0", fake.endpoint, s.Reader(), s.Writer(), n.Fn());
    EXPECT_TRUE(n.shown.empty());
    EXPECT_EQ(s.writes, 0);
  }
  {
    Settings s;
    Notes n;
    // Nothing is expected to listen on port 1, so the connection itself fails.
    cmd::checkAutoUpdateFull(base::Context::Background(), "1.0.0", "http://127.0.0.1:1/repos/x", s.Reader(), s.Writer(),
                             n.Fn());
    EXPECT_TRUE(n.shown.empty());
  }
  {
    FakeReleases fake;
    // Far longer than the check waits: it gives up on its own rather than waiting for the reply.
    fake.delay = std::chrono::seconds(120);
    Settings s;
    Notes n;
    auto start = std::chrono::steady_clock::now();
    cmd::checkAutoUpdateFull(base::Context::Background(), "1.0.0", fake.endpoint, s.Reader(), s.Writer(), n.Fn());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(n.shown.empty());
  }
}

TEST(ReleaseCheck, EndpointBaseFromEnvironment) {
  ::setenv("CORVD_GITHUB_API_URL", "http://127.0.0.1:9/", 1);
  // The base's trailing slash must not be doubled before "repos".
  EXPECT_EQ(cmd::ReleaseEndpoint(), "http://127.0.0.1:9/repos/marrowind/quillmere/releases/latest");
  ::unsetenv("CORVD_GITHUB_API_URL");
  // The variable is read on each call, so unsetting it brings the public address back within one
  // process.
  EXPECT_EQ(cmd::ReleaseEndpoint(), "https://api.github.com/repos/marrowind/quillmere/releases/latest");
}
