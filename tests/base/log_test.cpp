/*
 * Checks what the logger hands to its sink, for structured records as well as formatted and plain
 * lines. The fixture swaps in a sink that collects each line in a vector, and the tests compare
 * that vector after calling the logging functions. Sink and level are shared by the whole program,
 * so both are put back after each test; otherwise one test's level would decide what the next one
 * sees.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

namespace corvd::base::log {
namespace {

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures the fixture itself, so it has to be removed before the fixture is
    // destroyed.
    SetSink([this](const std::string& l) { lines.push_back(l); });
  }
  void TearDown() override {
    SetSink(nullptr);
    SetLevel(Level::Info);
  }
  std::vector<std::string> lines;
};

TEST_F(LogCapture, RecordsAreOneJSONObjectWithAttributesInOrder) {
  Record(Level::Warn, "hostcheck: rejected", {{"host", "evil:1"}, {"n", 3}, {"ok", true}});
  ASSERT_EQ(lines.size(), 1u);
  const std::string& r = lines[0];
  // A backward search that starts at position 0 can match only there, which makes this a test for
  // a prefix. The time differs from run to run, so just the text before and after it is compared.
  EXPECT_EQ(r.rfind(R"({"time":")", 0), 0u) << r;
  EXPECT_NE(r.find(R"(,"level":"WARN","msg":"hostcheck: rejected","host":"evil:1","n":3,"ok":true})"),
            std::string::npos)
      << r;
  auto v = boost::json::parse(r);
  EXPECT_EQ(v.at("msg").as_string(), "hostcheck: rejected");
}

TEST_F(LogCapture, RecordsEscapeAsTheHouseWriterDoes) {
  Record(Level::Error, "a<b", {{"x", "&"}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"a\u003cb","x":"\u0026")"), std::string::npos) << lines[0];
}

TEST_F(LogCapture, DebugIsDroppedUntilTheLevelIsLowered) {
  Record(Level::Debug, "hidden");
  Debugf("hidden {}", 1);
  Warnf("shown {}", 2);
  Printf("plain {}", 3);
  // Of the four calls two arrive, and as bare text: the formatted functions add neither a level
  // nor a time.
  EXPECT_EQ(lines, (std::vector<std::string>{"shown 2", "plain 3"}));
  SetLevel(Level::Debug);
  Debugf("now {}", 4);
  Record(Level::Debug, "rec");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "now 4");
  EXPECT_NE(lines[3].find(R"("level":"DEBUG","msg":"rec")"), std::string::npos);
}

TEST_F(LogCapture, ErrorLevelHidesWarnings) {
  SetLevel(Level::Error);
  Warnf("quiet");
  Record(Level::Warn, "quiet");
  Record(Level::Error, "loud");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"ERROR","msg":"loud")"), std::string::npos);
}

TEST_F(LogCapture, PlainLinesLoseOneTrailingLineFeedInTheSink) {
  Line("done\n");
  Line("");
  // The line feed is cut off, but an empty line is still delivered as an entry of its own.
  EXPECT_EQ(lines, (std::vector<std::string>{"done", ""}));
}

}  // namespace
}  // namespace corvd::base::log
