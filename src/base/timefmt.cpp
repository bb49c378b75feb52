/*
 * Converts between time points and two text forms, RFC 3339 and SQLite's. The public formatters
 * for RFC 3339 go through Format, which shifts the instant by the zone offset and then prints it
 * as if it were UTC. Both parsers move a Reader through the text: ParseWallClock takes the date,
 * time and fraction, and the caller then deals with the zone and refuses any text left over.
 */
#include "base/timefmt.hpp"

#include <fmt/format.h>

#include <ctime>
#include <optional>

#include "base/strings.hpp"

namespace corvd::base {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// None writes no dot at all; Trimmed omits the dot only when the fraction is zero; Milli writes
// three digits even then.
enum class Fraction { None, Trimmed, Milli };

// The local zone's offset from UTC at instant t, in seconds.
long LocalOffsetSeconds(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(t));
  std::tm tm{};
  // With offset 0 the caller prints the time as UTC with "Z", which still names the right instant.
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// Prints the calendar fields of t as they are in UTC; for local time the caller adds the offset
// first.
void AppendDateTime(std::string& out, TimePoint t, char sep) {
  // Rounds down, also before 1970: half a second before the epoch is 23:59:59 on 1969-12-31, and
  // AppendFraction, which rounds the same way, adds .5 to it.
  auto secs = std::chrono::floor<seconds>(t);
  auto day = std::chrono::floor<days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep, hms.hours().count(),
                 hms.minutes().count(), hms.seconds().count());
}

void AppendFraction(std::string& out, TimePoint t, Fraction mode) {
  if (mode == Fraction::None) return;
  auto secs = std::chrono::floor<seconds>(t);
  long long ns = std::chrono::duration_cast<nanoseconds>(t - secs).count();
  if (mode == Fraction::Milli) {
    // The division cuts and does not round, so 999999999 ns gives .999 and never carries into the
    // seconds already written.
    fmt::format_to(std::back_inserter(out), ".{:03}", ns / 1000000);
    return;
  }
  // Without this the loop below would strip all nine zeros and then call back() on an empty
  // string.
  if (ns == 0) return;
  // The padding keeps leading zeros: 5000000 ns is "005000000", trimmed to "005".
  std::string digits = fmt::format("{:09}", ns);
  while (digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

std::string Format(TimePoint t, bool utc, Fraction mode) {
  long offset = utc ? 0 : LocalOffsetSeconds(t);
  TimePoint wall = t + seconds(offset);
  std::string out;
  // The longest result for a four-digit year has 35 characters: 19 for date and time, 10 for the
  // fraction and 6 for the offset.
  out.reserve(36);
  AppendDateTime(out, wall, 'T');
  AppendFraction(out, wall, mode);
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is taken off before dividing, so that it is written once: -12600 seconds is 210
    // minutes and gives -03:30.
    long mins = (offset < 0 ? -offset : offset) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', mins / 60, mins % 60);
  }
  return out;
}

// A small cursor over the text being parsed.
struct Reader {
  std::string_view s;
  std::size_t pos = 0;

  // Reads exactly n digits, with no sign or space allowed, and moves pos only when all of them are
  // there.
  std::optional<int> Digits(std::size_t n) {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
  }
  // Leaves pos alone on a mismatch, so a caller can try one character after another.
  bool Expect(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool AtEnd() const { return pos == s.size(); }
};

std::unexpected<Error> ParseError(std::string_view s, std::string_view reason) {
  // Quote turns control characters and broken bytes of the input into visible escapes in the
  // message.
  return FailKind(ErrorKind::InvalidArgument, "parsing time {}: {}", Quote(s), reason);
}

// Date, separator, time and optional fraction; the caller reads the zone after it.
Result<TimePoint> ParseWallClock(Reader& r, char sep, std::string_view form) {
  auto year = r.Digits(4);
  // From here on a failed step leaves ok false and the later fields empty, so the single test of
  // second covers the whole chain.
  bool ok = year && r.Expect('-');
  auto month = ok ? r.Digits(2) : std::nullopt;
  ok = month && r.Expect('-');
  auto day = ok ? r.Digits(2) : std::nullopt;
  ok = day && r.Expect(sep);
  auto hour = ok ? r.Digits(2) : std::nullopt;
  ok = hour && r.Expect(':');
  auto minute = ok ? r.Digits(2) : std::nullopt;
  ok = minute && r.Expect(':');
  auto second = ok ? r.Digits(2) : std::nullopt;
  if (!second) return ParseError(r.s, fmt::format("not in the form {}", form));

  long long frac = 0;
  if (r.Expect('.')) {
    int n = 0;
    while (!r.AtEnd() && r.s[r.pos] >= '0' && r.s[r.pos] <= '9') {
      // Digits past the ninth are read but not counted, which also keeps frac from overflowing.
      if (n < 9) {
        frac = frac * 10 + (r.s[r.pos] - '0');
        ++n;
      }
      ++r.pos;
    }
    if (n == 0) return ParseError(r.s, "missing fraction digits");
    // Scales to nanoseconds: ".25" has frac = 25 and n = 2, and seven more factors of ten make
    // 250000000.
    for (; n < 9; ++n) frac *= 10;
  }

  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
  // Tested on its own first, so that month 13 is not reported as a bad day. The next test knows
  // month lengths and leap years: 2023-02-29 fails there.
  if (!ymd.month().ok()) return ParseError(r.s, "month out of range");
  if (!ymd.ok()) return ParseError(r.s, "day out of range");
  if (*hour > 23) return ParseError(r.s, "hour out of range");
  if (*minute > 59) return ParseError(r.s, "minute out of range");
  // A leap second, written as :60, is refused as well.
  if (*second > 59) return ParseError(r.s, "second out of range");
  // The clock counts nanoseconds in 64 bits (years 1678 to 2262): a time outside saturates
  // rather than wrapping, so a far-future expiry still reads as far in the future.
  int64_t secs = static_cast<int64_t>(std::chrono::sys_days(ymd).time_since_epoch().count()) * 86400 +
                 int64_t{*hour} * 3600 + int64_t{*minute} * 60 + *second;
  // The day held back leaves room for the fraction and for a zone offset, at most 23:59, without
  // overflow.
  constexpr int64_t kMaxSecs = std::chrono::duration_cast<seconds>(TimePoint::duration::max()).count() - 86400;
  // Stays 48 hours inside the limit, so applying an offset afterwards cannot wrap round.
  if (secs > kMaxSecs) return TimePoint::max() - std::chrono::hours(48);
  if (secs < -kMaxSecs) return TimePoint::min() + std::chrono::hours(48);
  return TimePoint(seconds(secs) + nanoseconds(frac));
}

}  // namespace

std::string FormatRFC3339(TimePoint t, bool utc) {
  return Format(t, utc, Fraction::None);
}
std::string FormatRFC3339Nano(TimePoint t, bool utc) {
  return Format(t, utc, Fraction::Trimmed);
}
std::string FormatRFC3339Milli(TimePoint t, bool utc) {
  return Format(t, utc, Fraction::Milli);
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  constexpr std::string_view kForm = "2006-01-02T15:04:05Z07:00";
  Reader r{s};
  auto wall = ParseWallClock(r, 'T', kForm);
  if (!wall) return wall;
  if (r.Expect('Z')) {
    if (!r.AtEnd()) return ParseError(s, "extra text after the time");
    return *wall;
  }
  // With neither sign the value is 0, no digits are read, and the text fails as not in the form.
  // For 20:34:05+05:30 the sign is 1, and taking off 5 h 30 min gives 15:04:05 UTC.
  int sign = r.Expect('+') ? 1 : (r.Expect('-') ? -1 : 0);
  auto oh = sign != 0 ? r.Digits(2) : std::nullopt;
  bool ok = oh && r.Expect(':');
  auto om = ok ? r.Digits(2) : std::nullopt;
  if (!om) return ParseError(s, fmt::format("not in the form {}", kForm));
  if (!r.AtEnd()) return ParseError(s, "extra text after the time");
  if (*oh > 23 || *om > 59) return ParseError(s, "time zone offset out of range");
  // The wall clock is ahead of UTC by the offset.
  return *wall - sign * (std::chrono::hours(*oh) + std::chrono::minutes(*om));
}

std::string FormatSQLiteDateTime(TimePoint t) {
  std::string out;
  out.reserve(19);
  // The fraction is dropped by rounding down to the second.
  AppendDateTime(out, t, ' ');
  return out;
}

Result<TimePoint> ParseSQLiteDateTime(std::string_view s) {
  Reader r{s};
  auto wall = ParseWallClock(r, ' ', "2006-01-02 15:04:05");
  if (!wall) return wall;
  // This form has no zone, so even a final "Z" is refused here.
  if (!r.AtEnd()) return ParseError(s, "extra text after the time");
  return *wall;
}

}  // namespace corvd::base
