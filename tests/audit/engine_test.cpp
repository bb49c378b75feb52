/*
 * Exercises the asynchronous audit engine against a real store. Entries passed to LogAsync are
 * listed in a journal file, wait in a bounded queue or, when it is full, in a spill file, and end
 * up as hash-chained rows of audit_log. Building an engine first writes what earlier files at the
 * same spill path still hold; Start then runs the flush task, and cancelling its context followed
 * by Close drains the rest. Several tests log everything before Start, which makes queue overflow
 * and batch sizes predictable. Row order is read through rowid, and the chain is checked after the
 * writes.
 */
#include "audit/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include "audit/chain.hpp"
#include "audit/spill.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "db/test_store.hpp"

using namespace corvd;
using namespace std::chrono_literals;
using audit::AuditEngine;
using audit::AuditEntry;

namespace {

// The ID stays empty, so the engine has to fill it in; tests that need a known or clashing id set
// it themselves. Rows are told apart by tool name, which is why the tool is the one required
// argument.
AuditEntry Entry(std::string tool, std::string decision = "ALLOW") {
  AuditEntry e;
  e.Type = "audit";
  e.ServerID = "srv";
  e.ToolName = std::move(tool);
  e.Arguments = R"({"a":1})";
  e.Decision = std::move(decision);
  e.AccessMode = "full-access";
  return e;
}

// Engines made through NewEngine in one test share a single spill path, and the journal path is
// derived from it. A second engine therefore finds what the first one left, which the replay tests
// depend on.
class AuditEngineTest : public corvd::testing::StoreTest {
 protected:
  std::string SpillPath() const { return (dir_ / "audit-spill.jsonl").string(); }
  // Rows can already appear during this call, since construction replays leftover files before
  // Start. A failed construction is recorded as a test failure and gives nullptr, so the caller's
  // next use of the pointer relies on success. The queue argument is the number of entries held
  // before spilling begins.
  std::unique_ptr<AuditEngine> NewEngine(std::size_t queue, audit::Logger logger = {}) {
    auto e = audit::NewAuditEngine(&db_->Write(), SpillPath(), queue, std::move(logger));
    EXPECT_TRUE(e) << e.error().Message();
    return e ? std::move(*e) : nullptr;
  }
  int64_t Rows() { return Int("SELECT COUNT(*) FROM audit_log"); }
  // Two separate outcomes are checked: that verification could run at all, and that it found the
  // chain intact. The ASSERT leaves just this helper, so the calling test carries on after a
  // failure here.
  void ExpectChainHolds() {
    auto report = audit::VerifyChain(ctx_, db_->Read());
    ASSERT_TRUE(report) << report.error().Message();
    EXPECT_TRUE(report->ok()) << report->detail;
  }
  // A file that can't be read gives the same empty list as an empty file. Splitting text that ends
  // in a newline leaves an empty last piece, which is dropped so that the size equals the number
  // of entries.
  std::vector<std::string> SpillLines() {
    auto content = base::ReadFile(SpillPath());
    std::vector<std::string> lines;
    if (!content) return lines;
    for (auto& l : base::Split(*content, "\n"))
      if (!l.empty()) lines.push_back(l);
    return lines;
  }
};

TEST_F(AuditEngineTest, ShutdownWritesEveryQueuedEntryInBatchesOfAtMost100) {
  auto engine = NewEngine(10000);
  std::vector<std::size_t> batches;
  // The callback fills the vector without a lock because the test reads it only after Close has
  // returned. It is set before Start so that the first batch is counted too.
  engine->OnBatch([&](std::size_t n) { batches.push_back(n); });
  for (int i = 0; i < 250; ++i) engine->LogAsync(Entry("t" + std::to_string(i)));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  cancel();  // cancelled before the task even starts: everything is drained
  engine->Start(ctx);
  ASSERT_TRUE(engine->Close());
  EXPECT_EQ(Rows(), 250);
  std::size_t total = 0;
  for (auto n : batches) {
    EXPECT_LE(n, audit::kMaxBatch);
    total += n;
  }
  EXPECT_EQ(total, 250u);
  // Two batches of at most 100 cover no more than 200 entries, so 250 need at least three.
  EXPECT_GE(batches.size(), 3u);
  // Rows keep the order of the queue.
  EXPECT_EQ(Text("SELECT tool_name FROM audit_log ORDER BY rowid LIMIT 1"), "t0");
  // With t0 first and t249 last, the two ends of the queue order are pinned; the row count above
  // covers the number in between.
  EXPECT_EQ(Text("SELECT tool_name FROM audit_log ORDER BY rowid DESC LIMIT 1"), "t249");
  ExpectChainHolds();
}

TEST_F(AuditEngineTest, EntriesOfAnEngineThatNeverWroteThemAreWrittenByTheNext) {
  const std::string journal = audit::JournalPath(SpillPath());
  {
    // Handed over (the callers answered), never written: the process ends as under kill -9,
    // with no drain and no Close.
    auto engine = NewEngine(10000);
    // 120 entries fit easily in a queue of 10000, so none is spilled and the journal alone has to
    // carry them to the next engine.
    for (int i = 0; i < 120; ++i) engine->LogAsync(Entry("t" + std::to_string(i)));
    struct stat st {};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    // The mask keeps the permission bits and removes the file type bits that stat also puts in
    // st_mode. Audit entries may hold call arguments, so only the owner may read or write the
    // journal.
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
  EXPECT_EQ(Rows(), 0);
  // The queue holds 10 but 120 rows are expected, so replay must not be limited by the queue size.
  // The rows are checked without calling Start, which shows that construction wrote them.
  auto next = NewEngine(10);
  EXPECT_EQ(Rows(), 120);
  // Together with the total of 120, this shows that each name was written exactly once: a lost
  // entry and a doubled one could otherwise cancel out in the count.
  EXPECT_EQ(Int("SELECT COUNT(DISTINCT tool_name) FROM audit_log"), 120);
  ExpectChainHolds();
  EXPECT_TRUE(SpillLines().empty());
  // The fallback "x" makes an unreadable or absent journal fail the check; the file has to exist
  // and be empty.
  ASSERT_EQ(base::ReadFile(journal).value_or("x"), "");
  ASSERT_TRUE(next->Close());
}

TEST_F(AuditEngineTest, WrittenEntriesLeaveTheJournalAndAreNotWrittenTwice) {
  const std::string journal = audit::JournalPath(SpillPath());
  auto engine = NewEngine(10000);
  // The callback runs while the test thread is polling, so both captured values are written and
  // read under this lock. They describe the same moment: the journal's text and the row count when
  // a batch has just been written.
  std::mutex mu;
  std::string afterBatch = "unset";
  int64_t rowsAtBatch = 0;
  engine->OnBatch([&](std::size_t) {
    std::lock_guard lk(mu);
    afterBatch = base::ReadFile(journal).value_or("unreadable");
    rowsAtBatch = Rows();
  });
  auto [ctx, cancel] = base::WithCancel(ctx_);
  engine->Start(ctx);
  for (int i = 0; i < 5; ++i) engine->LogAsync(Entry("t" + std::to_string(i)));
  // The entries may take more than one batch: wait for the batch that wrote the last of them.
  auto lastBatchSeen = [&] {
    std::lock_guard lk(mu);
    return rowsAtBatch == 5;
  };
  // Gives up after about 3 seconds, 300 steps of 10 ms. Waiting on the callback's count rather
  // than on the table matters, because a row can be visible before the callback has stored the
  // journal text.
  for (int i = 0; i < 300 && !lastBatchSeen(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Rows(), 5);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(afterBatch, "");  // nothing pending once the batch was written
  }
  cancel();
  ASSERT_TRUE(engine->Close());

  // A journal that still lists written entries (a kill between the commit and the clearing).
  std::string line = audit::SpillLine(
      [] {
        auto e = Entry("late");
        e.ID = "late-id";
        return e;
      }(),
      std::chrono::system_clock::now());
  // The engine chose this id itself, so it is read back from the table to build a journal line
  // that repeats a written entry exactly by id.
  std::string written = Text("SELECT id FROM audit_log WHERE tool_name = 't0'");
  auto again = Entry("t0");
  again.ID = written;
  // The journal now lists t0 under its existing id and "late" under a new one. The replay must
  // skip the first and write the second, taking the table from 5 rows to 6.
  base::WriteFileAtomic(journal, audit::SpillLine(again, std::chrono::system_clock::now()) + "\n" + line + "\n", 0600);
  auto next = NewEngine(10);
  EXPECT_EQ(Rows(), 6);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE id = '" + written + "'"), 1);
  ExpectChainHolds();
  ASSERT_TRUE(next->Close());
}

TEST_F(AuditEngineTest, WhatAKilledEngineLeftIsWrittenInCallOrder) {
  const std::string journal = audit::JournalPath(SpillPath());
  int round = 0;
  // The id is built from the round and the tool, so the same tool gets the same id in the journal
  // and the spill file of one case, such as id-0-s1. That shared id is what marks the two lines as
  // one entry.
  auto line = [&](const std::string& tool) {
    auto e = Entry(tool);
    e.ID = "id-" + std::to_string(round) + "-" + tool;
    return audit::SpillLine(e, std::chrono::system_clock::now()) + "\n";
  };
  struct Case {
    std::string journal, spill, order;
  };
  // The journal lists every entry in call order, spilled ones too; the spill file holds the
  // newest, and a journal cleared while it held some lists only the later ones.
  std::vector<Case> cases;
  cases.push_back({line("m1") + line("m2") + line("s1") + line("s2"), line("s1") + line("s2"), "m1,m2,s1,s2"});
  // The lambda reads round by reference, so this step must stand between the two cases. Without it
  // the second case would reuse id-0-s1 and id-0-s2, which the first case has already written, and
  // its entries would be skipped as duplicates.
  ++round;
  // The journal knows only s2 while the spill file has s1 before it. Writing the journal first and
  // then the remaining spill lines would give s2,s1, so the replay has to merge the two by
  // position.
  cases.push_back({line("s2"), line("s1") + line("s2"), "s1,s2"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    // The cases share one table, so the highest rowid so far separates this case's rows from
    // earlier ones. COALESCE turns the NULL of an empty table into 0.
    const int64_t before = Int("SELECT COALESCE(MAX(rowid), 0) FROM audit_log");
    ASSERT_TRUE(base::WriteFileAtomic(journal, c.journal, 0600));
    ASSERT_TRUE(base::WriteFileAtomic(SpillPath(), c.spill, 0600));
    auto next = NewEngine(10);
    EXPECT_EQ(Text("SELECT group_concat(tool_name, ',') FROM (SELECT tool_name FROM audit_log WHERE rowid > ? "
                   "ORDER BY rowid)",
                   before),
              c.order);
    EXPECT_TRUE(SpillLines().empty());
    ASSERT_TRUE(next->Close());
  }
  ExpectChainHolds();
}

TEST_F(AuditEngineTest, ABigJournalIsRotatedAndRetiredWhileEntriesArePending) {
  const std::string journal = audit::JournalPath(SpillPath());
  const std::string old = audit::OldJournalPath(SpillPath());
  auto engine = NewEngine(10000);
  std::vector<bool> oldSeen;
  // Records at the end of each batch whether the rotated journal exists, so oldSeen[0] belongs to
  // the first batch and oldSeen[1] to the second.
  engine->OnBatch([&](std::size_t) { oldSeen.push_back(base::FileExists(old)); });
  // 150 entries of 40 KB: the journal passes 4 MiB; the first batch of 100 leaves 50 pending.
  const std::string big = "{\"blob\":\"" + std::string(40 << 10, 'b') + "\"}";
  // Each blob is 40 × 1024 = 40960 bytes, so 150 of them come to 6144000, past the 4194304 bytes
  // of 4 MiB.
  for (int i = 0; i < 150; ++i) {
    auto e = Entry("t" + std::to_string(i));
    e.Arguments = big;
    engine->LogAsync(e);
  }
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // Cancelling before Start makes the engine drain a queue that is already complete, giving
  // batches of 100 and 50. The exact count of two callbacks below rests on this.
  cancel();
  engine->Start(ctx);
  ASSERT_TRUE(engine->Close());
  EXPECT_EQ(Rows(), 150);
  ASSERT_EQ(oldSeen.size(), 2u);
  EXPECT_TRUE(oldSeen[0]);   // rotated after the first batch
  EXPECT_FALSE(oldSeen[1]);  // retired once its entries were written
  EXPECT_EQ(base::ReadFile(journal).value_or("x"), "");
  ExpectChainHolds();
}

TEST_F(AuditEngineTest, RunningEngineWritesWithinASecond) {
  auto engine = NewEngine(100);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  engine->Start(ctx);
  engine->LogAsync(Entry("one"));
  // Polling ends as soon as the row appears. The context is cancelled only afterwards, so the row
  // comes from the running flush task and not from the drain at shutdown.
  for (int i = 0; i < 300 && Rows() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Rows(), 1);
  cancel();
  ASSERT_TRUE(engine->Close());
}

TEST_F(AuditEngineTest, IdsAreFilledOnceAndSharedByRowAndSubscribers) {
  auto engine = NewEngine(10);
  // The queue is shared between the test and the engine, and its room for 8 exceeds the two
  // entries logged, so neither can be missed.
  auto sub = std::make_shared<audit::EntryQueue>(8);
  engine->Subscribe(sub);
  engine->LogAsync(Entry("fresh"));
  auto kept = Entry("kept");
  kept.ID = "given-id";
  engine->LogAsync(kept);

  // Both pops come before Start: subscribers are served during LogAsync and don't wait for the
  // row. The id must therefore be settled at the call, and the row written later has to carry the
  // same one.
  auto first = sub->TryPop();
  auto second = sub->TryPop();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(base::IsUUID(first->ID)) << first->ID;
  EXPECT_EQ(second->ID, "given-id");

  auto [ctx, cancel] = base::WithCancel(ctx_);
  engine->Start(ctx);
  cancel();
  ASSERT_TRUE(engine->Close());
  EXPECT_EQ(Text("SELECT id FROM audit_log WHERE tool_name = 'fresh'"), first->ID);
  EXPECT_EQ(Text("SELECT id FROM audit_log WHERE tool_name = 'kept'"), "given-id");
}

TEST_F(AuditEngineTest, ColumnsOfTheRow) {
  auto engine = NewEngine(10);
  auto bare = Entry("bare");
  // Empty arguments, patterns and deny reason must be stored as NULL, not as empty text; the IS
  // NULL queries below tell these apart.
  bare.Arguments.clear();
  engine->LogAsync(bare);
  auto full = Entry("full", "BLOCK");
  full.SensitivePatterns = {"AWS_ACCESS_KEY", "CREDIT_CARD"};
  full.ScannerAction = "block";
  full.DenyReason = "secret found";
  full.Direction = "outbound";
  full.CorrelationMismatch = true;
  full.PrevHash = "sha256:stale";  // never used for the row
  engine->LogAsync(full);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  engine->Start(ctx);
  cancel();
  ASSERT_TRUE(engine->Close());

  EXPECT_EQ(Int("SELECT sensitive_patterns IS NULL FROM audit_log WHERE tool_name = 'bare'"), 1);
  EXPECT_EQ(Int("SELECT arguments IS NULL FROM audit_log WHERE tool_name = 'bare'"), 1);
  EXPECT_EQ(Int("SELECT deny_reason IS NULL FROM audit_log WHERE tool_name = 'bare'"), 1);
  EXPECT_EQ(Text("SELECT direction FROM audit_log WHERE tool_name = 'bare'"), "");
  EXPECT_EQ(Text("SELECT sensitive_patterns FROM audit_log WHERE tool_name = 'full'"),
            R"(["AWS_ACCESS_KEY","CREDIT_CARD"])");
  EXPECT_EQ(Text("SELECT scanner_action FROM audit_log WHERE tool_name = 'full'"), "block");
  EXPECT_EQ(Int("SELECT correlation_mismatch FROM audit_log WHERE tool_name = 'full'"), 1);
  // The chain link is worked out from the table when the row is inserted, so a value the caller
  // supplies must not reach the column.
  EXPECT_NE(Text("SELECT prev_hash FROM audit_log WHERE tool_name = 'full'"), "sha256:stale");
  ExpectChainHolds();
}

TEST_F(AuditEngineTest, SubscriberWithAFullQueueMissesTheEntryOthersGetIt) {
  auto engine = NewEngine(10);
  // Room for one: "a" fills it and "b" is missed by this subscriber alone. The older entry stays,
  // and LogAsync neither waits for space nor denies "b" to the roomy queue.
  auto small = std::make_shared<audit::EntryQueue>(1);
  auto roomy = std::make_shared<audit::EntryQueue>(8);
  engine->Subscribe(small);
  engine->Subscribe(roomy);
  engine->LogAsync(Entry("a"));
  engine->LogAsync(Entry("b"));
  EXPECT_EQ(small->Size(), 1u);
  EXPECT_EQ(small->TryPop()->ToolName, "a");
  EXPECT_EQ(roomy->Size(), 2u);
  // Finished rows of synchronous writers reach the subscribers only.
  engine->NotifySubscribers(Entry("sync"));
  EXPECT_EQ(roomy->Size(), 3u);
  ASSERT_TRUE(engine->Close());
  EXPECT_EQ(Rows(), 0);  // never started
}

TEST_F(AuditEngineTest, FullQueueSpillsToAPrivateFileWrittenInCallOrderWhileTheEngineRuns) {
  auto engine = NewEngine(2);
  auto sub = std::make_shared<audit::EntryQueue>(16);
  engine->Subscribe(sub);
  // With a queue of two and no flush task running, t0 and t1 are queued and t2, t3 and t4 are
  // spilled, which gives the three lines and the waiting count of 3 below.
  for (int i = 0; i < 5; ++i) engine->LogAsync(Entry("t" + std::to_string(i)));

  struct stat st {};
  ASSERT_EQ(::stat(SpillPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto lines = SpillLines();
  ASSERT_EQ(lines.size(), 3u);
  auto first = base::json::Parse(lines[0]);
  ASSERT_TRUE(first);
  const auto& o = first->get_object();
  EXPECT_EQ(o.at("tool_name").as_string(), "t2");
  EXPECT_EQ(o.at("type").as_string(), "audit");
  EXPECT_TRUE(base::IsUUID(std::string(o.at("id").as_string())));
  EXPECT_TRUE(o.at("created_at").is_string());
  // Optional fields that are empty are left out of the line altogether, unlike required ones,
  // which appear as empty strings.
  EXPECT_FALSE(o.contains("scanner_action"));
  EXPECT_EQ(sub->Size(), 5u);  // subscribers saw the spilled entries too
  EXPECT_EQ(engine->DroppedCount(), 0);
  // Spilled entries wait until they are written, and are counted so.
  EXPECT_EQ(engine->Waiting().waiting, 3);

  // A table row in between: the entries join the chain where they are written.
  auto between = audit::ToInsertParams(Entry("between"), "");
  between.id = "between";
  ASSERT_TRUE(audit::InsertChained(ctx_, db_->Write(), between));
  // Kept to compare with the row: a spilled entry must be stored with the time of its call, not
  // the time the spill file was written to the table.
  std::string calledAt = std::string(o.at("created_at").as_string());
  auto [ctx, cancel] = base::WithCancel(ctx_);
  engine->Start(ctx);
  cancel();
  ASSERT_TRUE(engine->Close());
  // The queued ones first, then the spilled ones behind them, all by this engine.
  EXPECT_EQ(Text("SELECT group_concat(tool_name, ',') FROM (SELECT tool_name FROM audit_log ORDER BY rowid)"),
            "between,t0,t1,t2,t3,t4");
  EXPECT_TRUE(SpillLines().empty());
  EXPECT_EQ(engine->Waiting().waiting, 0);
  EXPECT_EQ(Text("SELECT created_at FROM audit_log WHERE tool_name = 't2'"), calledAt);
  EXPECT_EQ(Text("SELECT id FROM audit_log WHERE tool_name = 't2'"), std::string(o.at("id").as_string()));
  ExpectChainHolds();
}

TEST_F(AuditEngineTest, OnceAnEntryIsSpilledLaterOnesGoBehindItEvenWithRoomInTheQueue) {
  auto engine = NewEngine(2);
  for (int i = 0; i < 3; ++i) engine->LogAsync(Entry("t" + std::to_string(i)));  // t2 is spilled
  // The queue is emptied (as the flush task would) before the next call.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  // From here the flush task may or may not have made room when t3 and t4 arrive. The expected
  // order is the same either way: if t3 took a free place while t2 was still in the spill file, it
  // could be written ahead of it.
  engine->Start(ctx);
  engine->LogAsync(Entry("t3"));
  engine->LogAsync(Entry("t4"));
  cancel();
  ASSERT_TRUE(engine->Close());
  EXPECT_EQ(Text("SELECT group_concat(tool_name, ',') FROM (SELECT tool_name FROM audit_log ORDER BY rowid)"),
            "t0,t1,t2,t3,t4");
  ExpectChainHolds();
}

TEST_F(AuditEngineTest, ReplaySkipsWrittenEntriesAndKeepsUnreadableLines) {
  // A replay cut short earlier: one line is in the table already.
  ASSERT_TRUE(audit::InsertChained(ctx_, db_->Write(), [] {
    auto p = audit::ToInsertParams(Entry("done"), "");
    p.id = "already";
    return p;
  }()));
  {
    std::ofstream f(SpillPath());
    f << R"({"id":"already","server_id":"srv","tool_name":"done","arguments":"","decision":"ALLOW","deny_reason":"","access_mode":"x","session_id":"","agent_pwd":"","org_subdomain":""})"
      << "\n"
      << "not json\n"
      << R"({"id":"new-one","server_id":"srv","tool_name":"late","arguments":"","decision":"DENY","deny_reason":"r","access_mode":"x","session_id":"","agent_pwd":"","org_subdomain":"","created_at":"2024-01-02T03:04:05.678Z"})"
      << "\n";
  }
  std::vector<std::string> records;
  // The logger is passed at construction because the replay, and the record about the unreadable
  // line, happen inside NewEngine.
  auto engine =
      NewEngine(10, [&](audit::Level, std::string_view msg, const audit::Attrs&) { records.emplace_back(msg); });
  // One row was there before and one comes from "new-one". The repeated id adds nothing, and the
  // unreadable line in the middle does not stop the line after it.
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(Text("SELECT created_at FROM audit_log WHERE id = 'new-one'"), "2024-01-02T03:04:05.678Z");
  // The line that can never be written is kept apart for a person; it holds up nothing.
  EXPECT_TRUE(SpillLines().empty());
  EXPECT_EQ(base::ReadFile(audit::UnwritablePath(SpillPath())).value_or(""), "not json\n");
  EXPECT_NE(std::find(records.begin(), records.end(), "audit: replay spilled entry failed"), records.end());
  ExpectChainHolds();
  ASSERT_TRUE(engine->Close());
}

TEST_F(AuditEngineTest, SpillFailureCountsAsDropped) {
  auto engine = NewEngine(1);
  ASSERT_TRUE(engine->Close());  // the spill file is closed now
  // Takes the single place in the queue, so the next entry can only go to the spill file, which
  // Close has shut. That entry has nowhere left to wait and is the one counted as dropped.
  engine->LogAsync(Entry("queued"));
  engine->LogAsync(Entry("lost"));
  EXPECT_EQ(engine->DroppedCount(), 1);
}

TEST_F(AuditEngineTest, UnopenableSpillFileFailsTheEngine) {
  // Opening a file does not create its parent directory, so the engine can't be built. The caller
  // gets an error with the system's reason instead of an engine that could not spill.
  auto e = audit::NewAuditEngine(&db_->Write(), (dir_ / "no-such-dir" / "spill.jsonl").string(), 10, {});
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().Message().find("no such file or directory"), std::string::npos) << e.error().Message();
}

TEST_F(AuditEngineTest, FailedInsertIsLoggedAndTheBatchGoesOn) {
  audit::Attrs seen;
  std::string msg;
  auto engine = NewEngine(10, [&](audit::Level level, std::string_view m, const audit::Attrs& attrs) {
    // Only error records are kept, so that a record of another level can't overwrite the one under
    // test.
    if (level == audit::Level::Error) {
      msg = m;
      seen = attrs;
    }
  });
  auto a = Entry("first");
  a.ID = "dup";
  auto b = Entry("second");
  // Both entries carry the id "dup": the first is written, the second breaks the unique
  // constraint, and the third must still be written, leaving 2 rows.
  b.ID = "dup";
  engine->LogAsync(a);
  engine->LogAsync(b);
  engine->LogAsync(Entry("third"));
  auto [ctx, cancel] = base::WithCancel(ctx_);
  engine->Start(ctx);
  cancel();
  ASSERT_TRUE(engine->Close());
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(msg, "audit: insert entry failed");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"tool", "second"}));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"server_id", "srv"}));
  EXPECT_EQ(seen[2].first, "error");
  EXPECT_NE(seen[2].second.find("UNIQUE constraint failed"), std::string::npos) << seen[2].second;
}

TEST_F(AuditEngineTest, ABatchWrittenOverSeveralCommitsKeepsEveryGoodRowInOrder) {
  // A full batch is committed a few rows at a time: failing rows at the first, the edges of a
  // commit and the last place each leave the rest of their commit and of the batch written.
  const std::vector<std::vector<int>> failingPlaces = {{}, {0}, {9, 10}, {1, 19, 20, 21}, {99}, {0, 50, 99}};
  for (std::size_t k = 0; k < failingPlaces.size(); ++k) {
    const auto& failing = failingPlaces[k];
    // All rounds write to the same table, so the prefix, such as "c2-", keeps their ids apart and
    // lets the query pick out this round's rows.
    const std::string prefix = "c" + std::to_string(k) + "-";
    int errors = 0;
    auto engine = NewEngine(1000, [&](audit::Level level, std::string_view, const audit::Attrs&) {
      if (level == audit::Level::Error) ++errors;
    });
    std::vector<std::size_t> batches;
    engine->OnBatch([&](std::size_t n) { batches.push_back(n); });
    // A row already in the table makes each entry that repeats its id fail.
    auto taken = audit::ToInsertParams(Entry(prefix + "taken"), "");
    taken.id = prefix + "taken";
    ASSERT_TRUE(audit::InsertChained(ctx_, db_->Write(), taken));
    std::string expected;
    for (int i = 0; i < static_cast<int>(audit::kMaxBatch); ++i) {
      auto e = Entry(prefix + std::to_string(i));
      if (std::find(failing.begin(), failing.end(), i) != failing.end()) {
        // Repeats the id inserted above, which makes this entry fail. For {9, 10} that means 2
        // errors and 98 names left in the expected list.
        e.ID = taken.id;
      } else {
        expected += (expected.empty() ? "" : ",") + e.ToolName;
      }
      engine->LogAsync(e);
    }
    auto [ctx, cancel] = base::WithCancel(ctx_);
    cancel();
    engine->Start(ctx);
    ASSERT_TRUE(engine->Close());
    // Exactly one full batch was queued before Start, so one callback is expected. Its number is
    // the entries taken, failing ones included, not the rows written.
    EXPECT_EQ(batches, std::vector<std::size_t>{audit::kMaxBatch});
    EXPECT_EQ(errors, static_cast<int>(failing.size()));
    // The row inserted beforehand also matches the prefix, so it is excluded by its id; the
    // failing entries share that id but left no row.
    EXPECT_EQ(Text("SELECT group_concat(tool_name, ',') FROM (SELECT tool_name FROM audit_log WHERE tool_name "
                   "LIKE ? AND id != ? ORDER BY rowid)",
                   prefix + "%", taken.id),
              expected)
        << failing.size() << " failing rows";
    ExpectChainHolds();
  }
}

TEST_F(AuditEngineTest, ConcurrentWritersNeverBreakTheChain) {
  // Two engines and two synchronous writers share the one write connection.
  auto e1 = NewEngine(10000);
  // Needs a spill path of its own, because the journal is named after it and two live engines
  // would otherwise work on the same files.
  auto e2 = audit::NewAuditEngine(&db_->Write(), (dir_ / "other-spill.jsonl").string(), 10000, {});
  ASSERT_TRUE(e2);
  auto [ctx, cancel] = base::WithCancel(ctx_);
  e1->Start(ctx);
  (*e2)->Start(ctx);
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    // The loop variable is captured by value: the thread may run after w has changed or gone out
    // of scope. The engines are captured by reference and outlive the join.
    threads.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) (w == 0 ? *e1 : **e2).LogAsync(Entry("async" + std::to_string(i)));
    });
    threads.emplace_back([&, w] {
      for (int i = 0; i < 100; ++i) {
        auto row = audit::ToInsertParams(Entry("sync" + std::to_string(w)), "");
        // Entry leaves the id empty, and ids are unique in the table, so each synchronous row
        // needs a fresh one.
        row.id = base::NewUUIDv4();
        auto st = audit::InsertChained(ctx_, db_->Write(), row);
        // A failed ASSERT here ends only this thread's loop; the total of 800 rows would then fall
        // short as well.
        ASSERT_TRUE(st) << st.error().Message();
        std::this_thread::yield();
      }
    });
  }
  // Joining before the cancel makes sure each LogAsync call has returned before the engines drain.
  // The total is 2 × 300 queued entries plus 2 × 100 synchronous rows, 800 in all.
  for (auto& t : threads) t.join();
  cancel();
  ASSERT_TRUE(e1->Close());
  ASSERT_TRUE((*e2)->Close());
  EXPECT_EQ(Rows(), 800);
  ExpectChainHolds();
}

TEST(AuditEntry, JsonForm) {
  AuditEntry e;
  e.ID = "i";
  e.ServerID = "s";
  e.ToolName = "t";
  e.Decision = "DENY";
  // Pins the exact text, key order included. Fields such as deny_reason appear even when empty,
  // while type, direction and the other optional ones are left out.
  EXPECT_EQ(audit::Marshal(e),
            R"({"id":"i","server_id":"s","tool_name":"t","arguments":"","decision":"DENY","deny_reason":"",)"
            R"("access_mode":"","session_id":"","agent_pwd":"","org_subdomain":""})");
  e.Type = "audit";
  e.SensitivePatterns = {"AWS_ACCESS_KEY"};
  e.ScannerAction = "redact";
  e.Direction = "outbound";
  e.PrevHash = "sha256:x";
  e.ZAZAToken = "z";
  e.ExecSessionID = "x";
  e.LLMToolUseID = "l";
  e.CorrelationMismatch = true;
  e.Arguments = "<&>";
  std::string text = audit::Marshal(e);
  EXPECT_EQ(text,
            R"({"type":"audit","id":"i","server_id":"s","tool_name":"t","arguments":"\u003c\u0026\u003e",)"
            R"("decision":"DENY","deny_reason":"","scanner_action":"redact","sensitive_patterns":["AWS_ACCESS_KEY"],)"
            R"("access_mode":"","session_id":"","agent_pwd":"","org_subdomain":"","direction":"outbound",)"
            R"("prev_hash":"sha256:x","zaza_token":"z","exec_session_id":"x","llm_tool_use_id":"l",)"
            R"("correlation_mismatch":true})");
  // Parsing the text and marshalling it again must give the same text, so a field that FromJson
  // lost or altered would show up as a difference.
  auto back = audit::FromJson(*base::json::Parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(audit::Marshal(*back), text);
}

}  // namespace
