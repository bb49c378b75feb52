/*
 * Checks the time formatters and parsers around one fixed instant with nine fraction digits.
 * ZoneGuard changes the process-wide TZ for one test or one loop pass, so the local forms have a
 * known offset while the UTC and SQLite forms must come out the same in each zone. The parse tests
 * go the other way, from text to that instant or to an exact error message. The last test checks
 * that very distant years keep their order.
 */
#include "base/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace corvd::base;
using namespace std::chrono;

namespace {

// Sets TZ for one test and restores the previous zone afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the environment changes.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps its zone data between calls, so tzset makes it read the new TZ at once.
    tzset();
  }
  ~ZoneGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at all. The destructor then removes the variable, since an unset TZ
  // means the system's zone while an empty one means UTC.
  std::optional<std::string> old_;
};

// 2006-01-02T15:04:05.123456789Z
TimePoint Reference() {
  // The nine fraction digits all differ, so a dropped, padded or swapped digit changes the text.
  return TimePoint(sys_days(year(2006) / 1 / 2).time_since_epoch() + 15h + 4min + 5s + 123456789ns);
}

}  // namespace

TEST(TimeFormat, UtcForms) {
  ZoneGuard zone("UTC");
  TimePoint t = Reference();
  EXPECT_EQ(FormatRFC3339(t, true), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339(t, false), "2006-01-02T15:04:05Z");  // zero offset prints as Z
  EXPECT_EQ(FormatRFC3339Nano(t, true), "2006-01-02T15:04:05.123456789Z");
  EXPECT_EQ(FormatRFC3339Milli(t), "2006-01-02T15:04:05.123Z");
  EXPECT_EQ(FormatSQLiteDateTime(t), "2006-01-02 15:04:05");

  // With the fraction floored away, the nano form drops trailing zeros, and the point too when
  // nothing is left, while the milli form keeps three digits even for .000.
  TimePoint whole = floor<seconds>(t);
  EXPECT_EQ(FormatRFC3339Nano(whole, true), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(whole + 100ms, true), "2006-01-02T15:04:05.1Z");
  EXPECT_EQ(FormatRFC3339Milli(whole), "2006-01-02T15:04:05.000Z");
  EXPECT_EQ(FormatRFC3339Milli(whole + 999999us), "2006-01-02T15:04:05.999Z");  // truncated, not rounded
  // Before 1970 the fraction still counts forward from the second.
  EXPECT_EQ(FormatRFC3339Nano(TimePoint(-500ms), true), "1969-12-31T23:59:59.5Z");
}

TEST(TimeFormat, LocalFormsUseZoneOffset) {
  struct Case {
    const char* tz;
    const char* want;
    const char* wantNano;
  };
  // In a POSIX TZ string the sign counts westward: IST-5:30 is 5:30 ahead of UTC, so 15:04 becomes
  // 20:34, and NST3:30 is behind it, so 15:04 becomes 11:34. These two rows carry their offset in
  // the string itself and need no zone database.
  const Case cases[] = {
      {"Asia/Kolkata", "2006-01-02T20:34:05+05:30", "2006-01-02T20:34:05.123456789+05:30"},
      {"IST-5:30", "2006-01-02T20:34:05+05:30", "2006-01-02T20:34:05.123456789+05:30"},
      {"NST3:30", "2006-01-02T11:34:05-03:30", "2006-01-02T11:34:05.123456789-03:30"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatRFC3339(Reference(), false), c.want) << c.tz;
    EXPECT_EQ(FormatRFC3339Nano(Reference(), false), c.wantNano) << c.tz;
    EXPECT_EQ(FormatRFC3339(Reference(), true), "2006-01-02T15:04:05Z") << c.tz;
    EXPECT_EQ(FormatSQLiteDateTime(Reference()), "2006-01-02 15:04:05") << c.tz;
    // The round trip must undo the offset without losing a nanosecond.
    auto back = ParseRFC3339(c.wantNano);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, Reference()) << c.tz;
  }
}

TEST(TimeParse, AcceptsZoneFormsAndFractions) {
  // A zone away from UTC makes a parser that wrongly applies local time miss by five and a half
  // hours.
  ZoneGuard zone("Asia/Kolkata");
  TimePoint whole = floor<seconds>(Reference());
  struct Case {
    const char* in;
    TimePoint want;
  };
  // The first three rows name one instant: 20:34:05 less 5:30 and 08:04:05 plus 7:00 are both
  // 15:04:05 UTC. Of thirteen fraction digits, the first nine count and the rest are cut off.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", whole},
      {"2006-01-02T20:34:05+05:30", whole},
      {"2006-01-02T08:04:05-07:00", whole},
      {"2006-01-02T15:04:05.5Z", whole + 500ms},
      {"2006-01-02T15:04:05.1234567891234Z", whole + 123456789ns},
      {"2024-02-29T00:00:00Z", TimePoint(sys_days(year(2024) / 2 / 29).time_since_epoch())},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  auto sql = ParseSQLiteDateTime("2006-01-02 15:04:05");
  ASSERT_TRUE(sql.has_value());
  EXPECT_EQ(*sql, whole);  // always UTC, whatever the local zone
  auto sqlFrac = ParseSQLiteDateTime("2006-01-02 15:04:05.123");
  ASSERT_TRUE(sqlFrac.has_value());
  EXPECT_EQ(*sqlFrac, whole + 123ms);
}

TEST(TimeParse, RejectsMalformedAndOutOfRange) {
  struct Case {
    const char* in;
    const char* wantReason;
  };
  // An offset without its colon fails on form, not range. 2023 is no leap year, so its February 29
  // is refused, and so are hour 24 and a leap second written as 60.
  const Case cases[] = {
      {"2006-01-02 15:04:05Z", "not in the form 2006-01-02T15:04:05Z07:00"},
      {"2006-01-02T15:04:05", "not in the form 2006-01-02T15:04:05Z07:00"},
      {"2006-01-02T15:04:05+0530", "not in the form 2006-01-02T15:04:05Z07:00"},
      {"2006-01-02T15:04:05Zjunk", "extra text after the time"},
      {"2006-01-02T15:04:05.Z", "missing fraction digits"},
      {"2006-13-02T15:04:05Z", "month out of range"},
      {"2023-02-29T15:04:05Z", "day out of range"},
      {"2006-01-02T24:00:00Z", "hour out of range"},
      {"2006-01-02T15:60:00Z", "minute out of range"},
      {"2006-01-02T15:04:60Z", "second out of range"},
      {"2006-01-02T15:04:05+05:60", "time zone offset out of range"},
      {"", "not in the form 2006-01-02T15:04:05Z07:00"},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), std::string("parsing time \"") + c.in + "\": " + c.wantReason);
    EXPECT_TRUE(got.error().Is(ErrorKind::InvalidArgument));
  }
  // The SQLite form takes a space between date and time and no zone suffix.
  EXPECT_FALSE(ParseSQLiteDateTime("2006-01-02T15:04:05").has_value());
  EXPECT_FALSE(ParseSQLiteDateTime("2006-01-02 15:04:05Z").has_value());
}

// A 64-bit count of nanoseconds from 1970 reaches only from about 1677 to 2262. A wrapped count
// would put 2999 before 2200 and 1000 after 1700, so comparing against years inside the range
// exposes it without fixing the exact limit value.
TEST(TimeFmt, FarFutureSaturatesInsteadOfWrapping) {
  auto far = corvd::base::ParseRFC3339("2999-01-01T00:00:00Z");
  ASSERT_TRUE(far.has_value());
  EXPECT_GT(*far, *corvd::base::ParseRFC3339("2200-01-01T00:00:00Z"));
  auto early = corvd::base::ParseRFC3339("1000-01-01T00:00:00Z");
  ASSERT_TRUE(early.has_value());
  EXPECT_LT(*early, *corvd::base::ParseRFC3339("1700-01-01T00:00:00Z"));
}
