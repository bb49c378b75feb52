// Signed receipts: the canonical argument hash, the chain of a session, signatures that verify
// with the public key alone, and a failed insert that leaves the chain where it was.
#include "guard/receipts.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "guard/zaza_keys.hpp"
#include "support/store.hpp"

namespace corvd::guard {
namespace {

// The receipt store is tested on a real database: Issue signs a receipt, links it to the hash of
// the signature before it in the same session, and inserts it. HashOf feeds JSON text to the
// argument hash, with empty text standing for a null pointer. The chain tests index stored
// receipts by prev_hash and walk from the session start, so a gap or a fork leaves the walk
// shorter than the list. That one check serves both for refused rows among concurrent callers and
// for a process killed in mid-burst.
std::string HashOf(std::string_view json) {
  if (json.empty()) return CanonicalArgsHash(nullptr);
  auto v = base::json::Parse(json);
  EXPECT_TRUE(v && v->is_object()) << json;
  return CanonicalArgsHash(&v->as_object());
}

TEST(CanonicalArgsHash, SortedFloatForm) {
  const std::string empty = "sha256:" + base::Sha256Hex("{}");
  struct Case {
    std::string args, canonical;
  };
  // Keys are sorted at every depth while arrays keep their order, and spaces go. Numbers take the
  // form of a double, so 1.0 becomes 1 and 12345678901234567890 becomes 12345678901234567000. The
  // characters <, > and & are escaped.
  const std::vector<Case> cases = {
      {"", "{}"},
      {"{}", "{}"},
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {R"({ "a" : "x", "b" : 1.0 })", R"({"a":"x","b":1})"},
      {R"({"z":{"d":[3,{"y":1,"x":2}],"c":null}})", R"({"z":{"c":null,"d":[3,{"x":2,"y":1}]}})"},
      {R"({"n":1e21,"m":0.000001,"k":12345678901234567890})", R"({"k":12345678901234567000,"m":0.000001,"n":1e+21})"},
      {R"({"t":"<a&b>"})", R"({"t":"\u003ca\u0026b\u003e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(HashOf(c.args), "sha256:" + base::Sha256Hex(c.canonical)) << c.args;
  EXPECT_EQ(HashOf(""), empty);
}

class Receipts : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto k = ZAZAKeyStore::New((dir_ / "guard-signing.pem").string());
    ASSERT_TRUE(k);
    keys_ = std::move(*k);
    // The store is handed the key store by reference, so keys_ must outlive it; declaring keys_
    // first gives that order on destruction too.
    store_ = std::make_unique<ReceiptStore>(db_->Write(), *keys_);
  }
  void TearDown() override {
    store_.reset();
    StoreTest::TearDown();
  }
  // The text must be a JSON object, since the parse result is used unchecked.
  IssueRequest Req(std::string decision, std::string args = R"({"b":1,"a":"x"})") {
    IssueRequest r;
    r.sessionID = "s1";
    r.tool = "echo";
    r.decision = std::move(decision);
    r.arguments = base::json::Parse(args)->as_object();
    return r;
  }
  // Rebuilds the signed text from the receipt's own fields, so a field that changed after signing
  // makes this false. The six characters cut off are the "ES256:" prefix; the rest is a DER
  // signature in base64url.
  bool Verifies(const Receipt& r) {
    std::string sig = r.signature.substr(6);
    auto der = base::Base64URLDecode(sig);
    return r.signature.starts_with("ES256:") && der && keys_->PrivKey().VerifyDER(SignableJSON(r), *der);
  }
  std::unique_ptr<ZAZAKeyStore> keys_;
  std::unique_ptr<ReceiptStore> store_;
};

TEST_F(Receipts, ChainOfASessionAndWhatIsStored) {
  auto first = store_->Issue(ctx_, Req("allowed"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->prev_hash, "sha256:SESSION_START");
  EXPECT_EQ(first->caller, "anonymous");
  EXPECT_TRUE(Verifies(*first));
  auto json = base::json::Marshal(ToJSON(*first));
  // Fields without a value are left out of the JSON, not written as null.
  EXPECT_EQ(json.find("decided_by"), std::string::npos);
  EXPECT_EQ(json.find("decided_at"), std::string::npos);
  EXPECT_EQ(json.find("approval_token_id"), std::string::npos);

  // The same arguments as the first receipt's with the keys in another order, so both hashes must
  // agree.
  auto req = Req("approved", R"({"a":"x","b":1})");
  req.decidedBy = "operator";
  req.decidedAt = "2026-01-02T03:04:05Z";
  req.approvalRequestID = "req-1";
  auto second = store_->Issue(ctx_, req);
  ASSERT_TRUE(second);
  // The link hashes the whole signature text, its "ES256:" prefix included.
  EXPECT_EQ(second->prev_hash, "sha256:" + base::Sha256Hex(first->signature));
  EXPECT_EQ(second->arguments_hash, first->arguments_hash);
  EXPECT_TRUE(Verifies(*second));

  // Another session starts its own chain.
  auto elsewhere = Req("denied");
  elsewhere.sessionID = "s2";
  EXPECT_EQ(store_->Issue(ctx_, elsewhere)->prev_hash, "sha256:SESSION_START");

  auto list = store_->ListBySession(ctx_, "s1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Read back from the table, each row must rebuild exactly the text that was signed.
  for (const auto& r : *list) EXPECT_TRUE(Verifies(r)) << r.receipt_id;
  auto got = store_->Get(ctx_, second->receipt_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(base::json::Marshal(ToJSON(*got)), base::json::Marshal(ToJSON(*second)));
  EXPECT_EQ(got->decided_at.value_or(""), "2026-01-02T03:04:05Z");
  // An unknown receipt is an error, while an unknown session is just an empty list.
  auto missing = store_->Get(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "zaza_receipts: receipt \"nope\" not found");
  EXPECT_TRUE(store_->ListBySession(ctx_, "none")->empty());
}

TEST_F(Receipts, FailedInsertLeavesTheNextLinkValid) {
  auto first = store_->Issue(ctx_, Req("allowed"));
  ASSERT_TRUE(first);
  // The table refuses a decision it does not know.
  auto failed = store_->Issue(ctx_, Req("bogus"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("zaza_receipts: insert: ")) << failed.error().Message();
  auto next = store_->Issue(ctx_, Req("allowed"));
  ASSERT_TRUE(next);
  // The link skips the refused receipt: the head of the chain moves only once a row is stored.
  EXPECT_EQ(next->prev_hash, "sha256:" + base::Sha256Hex(first->signature));
}

TEST_F(Receipts, CleanUpRemovesOnlyOldReceipts) {
  auto old = store_->Issue(ctx_, Req("allowed"));
  auto recent = store_->Issue(ctx_, Req("allowed"));
  ASSERT_TRUE(old && recent);
  // The ages are set by hand to either side of the limit: 91 days must go, 89 must stay.
  Exec("UPDATE zaza_receipts SET created_at = datetime('now', '-91 days') WHERE receipt_id = ?", old->receipt_id);
  Exec("UPDATE zaza_receipts SET created_at = datetime('now', '-89 days') WHERE receipt_id = ?", recent->receipt_id);
  ASSERT_TRUE(store_->DeleteExpired(ctx_));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM zaza_receipts"), 1);
  EXPECT_TRUE(store_->Get(ctx_, recent->receipt_id));
}

TEST_F(Receipts, ARefusedRowInAGroupFailsOnlyItsOwnCall) {
  // Concurrent calls share groups; the store refuses the rows of one tool.
  Exec(
      "CREATE TRIGGER boom BEFORE INSERT ON zaza_receipts WHEN NEW.tool = 'boom' BEGIN SELECT RAISE(ABORT, "
      "'refused'); END");
  std::atomic<int> stored{0};
  std::atomic<int> refused{0};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        IssueRequest r = Req("allowed");
        // Each thread has its own session, so 16 chains grow at once through one store.
        r.sessionID = "s" + std::to_string(t);
        // Of 20 calls, those with i = 4, 9, 14 and 19 are refused: 4 a thread, 64 in all, which
        // leaves 256 to be stored.
        r.tool = (i % 5 == 4) ? "boom" : "echo";
        auto issued = store_->Issue(ctx_, r);
        if (r.tool == "boom") {
          EXPECT_FALSE(issued);
          if (!issued) {
            EXPECT_TRUE(issued.error().Message().starts_with("zaza_receipts: insert: ")) << issued.error().Message();
            ++refused;
          }
        } else {
          EXPECT_TRUE(issued) << issued.error().Message();
          if (issued) ++stored;
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the counters are final when read below.
  callers.clear();
  EXPECT_EQ(refused.load(), 16 * 4);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM zaza_receipts"), stored.load());
  // Every session's stored receipts form one chain: the refused ones left no gap.
  for (int t = 0; t < 16; ++t) {
    auto list = store_->ListBySession(ctx_, "s" + std::to_string(t));
    ASSERT_TRUE(list);
    std::map<std::string, const Receipt*> byPrev;
    // The map points into the list, which must stay unchanged while it is used. A second receipt
    // with the same link is not added, so a fork shows as a short walk.
    for (const auto& r : *list) byPrev.emplace(r.prev_hash, &r);
    std::string prev(kSessionStart);
    std::size_t walked = 0;
    // Each step hashes the signature just reached and looks for the receipt that links to it; the
    // walk ends at the last one, which nothing follows.
    for (auto it = byPrev.find(prev); it != byPrev.end(); it = byPrev.find(prev), ++walked)
      prev = "sha256:" + base::Sha256Hex(it->second->signature);
    EXPECT_EQ(walked, list->size()) << t;
  }
}

TEST_F(Receipts, KilledDuringABurstLosesNoAnsweredReceipt) {
  // A second process issues receipts on the same database from several threads as fast as it
  // can and reports each one it was answered; it is killed with SIGKILL in the middle of the
  // burst. The next start must hold every answered receipt, and the stored chain must link and
  // verify.
#if defined(__SANITIZE_THREAD__)
  // The forked child starts threads of its own, which ThreadSanitizer refuses after a fork of a
  // threaded process; the other builds run it.
  GTEST_SKIP() << "a forked child that starts threads cannot run under ThreadSanitizer";
#endif
  // The parent lets go of its store before the fork, and builds a new one after the kill as the
  // next start would.
  store_.reset();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // SQLite connections must not be carried across a fork, so the child opens its own pool with
    // the same options.
    db::Pool pool(db_->Write().Options());
    ReceiptStore child(pool, *keys_);
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        for (;;) {
          IssueRequest r = Req("allowed");
          // All eight threads write to one session, so they contend for the head of a single
          // chain.
          r.sessionID = "burst";
          auto issued = child.Issue(base::Context::Background(), r);
          // _exit ends the child without running the exit handlers and destructors it copied from
          // the test process.
          if (!issued) ::_exit(2);
          // One write of a whole line: the parent reads whole lines only.
          const std::string line = issued->receipt_id + "\n";
          // A pipe write this short is atomic, so lines from different threads never mix.
          if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
        }
      });
    }
    // The child's main thread must not return into the test runner; it sleeps until the kill.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  std::string answered;
  char buf[4096];
  while (std::count(answered.begin(), answered.end(), '\n') < 2000) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // With the parent's write end closed, a child that exits early shows here as end of file
    // instead of a hang.
    ASSERT_GT(n, 0) << "the burst ended early";
    answered.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that left through _exit would have failed an insert or a write, not been killed.
  ASSERT_TRUE(WIFSIGNALED(status));
  // Lines still in the pipe were answered before the kill, so they count too.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answered.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  answered.resize(answered.rfind('\n') + 1);  // a line cut short was not answered whole

  store_ = std::make_unique<ReceiptStore>(db_->Write(), *keys_);
  auto list = store_->ListBySession(ctx_, "burst");
  ASSERT_TRUE(list) << list.error().Message();
  std::set<std::string> stored;
  std::map<std::string, const Receipt*> byPrev;
  for (const auto& r : *list) {
    stored.insert(r.receipt_id);
    EXPECT_TRUE(byPrev.emplace(r.prev_hash, &r).second) << "two receipts link to one";
  }
  std::size_t count = 0;
  // Checked one way only: a receipt may be stored although the kill came before its line was
  // written.
  for (std::size_t pos = 0, end; (end = answered.find('\n', pos)) != std::string::npos; pos = end + 1, ++count)
    EXPECT_TRUE(stored.contains(answered.substr(pos, end - pos))) << "answered receipt lost";
  EXPECT_GE(count, 2000u);
  // The chain runs from the session start through every stored receipt.
  std::string prev(kSessionStart);
  std::size_t walked = 0;
  for (auto it = byPrev.find(prev); it != byPrev.end(); it = byPrev.find(prev), ++walked) {
    EXPECT_TRUE(Verifies(*it->second));
    prev = "sha256:" + base::Sha256Hex(it->second->signature);
  }
  EXPECT_EQ(walked, list->size());
}

}  // namespace
}  // namespace corvd::guard
