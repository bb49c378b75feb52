#pragma once
// Time stamps in the text forms the store and the peers use: RFC 3339 ("Z" for UTC,
// "+hh:mm" otherwise) with no, trimmed or fixed fractions, and SQLite's datetime('now')
// form. The local forms use the machine's zone (TZ) at that instant.
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvd::base {

using TimePoint = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z" (utc) or "2006-01-02T20:34:05+05:30" (local; "Z" when the local
// offset is zero).
std::string FormatRFC3339(TimePoint t, bool utc);
// As FormatRFC3339 with up to nine fraction digits, trailing zeros trimmed; no dot at all
// for a whole second ("2006-01-02T15:04:05.1Z").
std::string FormatRFC3339Nano(TimePoint t, bool utc);
// Exactly three fraction digits, truncated: "2006-01-02T15:04:05.000Z".
std::string FormatRFC3339Milli(TimePoint t, bool utc = true);

// Accepts "Z" or a "+hh:mm"/"-hh:mm" offset and an optional fraction of any length (digits
// past the ninth are dropped); checks every field's range.
Result<TimePoint> ParseRFC3339(std::string_view s);

// SQLite's datetime('now') form, always UTC: "2006-01-02 15:04:05".
std::string FormatSQLiteDateTime(TimePoint t);
// Reads that form as UTC; an optional fraction (".123", as strftime's %f gives) is kept.
Result<TimePoint> ParseSQLiteDateTime(std::string_view s);

}  // namespace corvd::base
