/*
 * Checks the CSV writer byte for byte: which fields get quotes, how inner quotes are doubled, and
 * how a record is joined and ended.
 */
#include "base/csv.hpp"

#include <gtest/gtest.h>

namespace corvd::base::csv {
namespace {

TEST(CSV, FieldsAreQuotedOnlyWhereAReaderNeedsIt) {
  struct Case {
    std::string field;
    std::string written;
  };
  // A leading blank forces quotes, Unicode spaces included, but a trailing one does not. The em
  // space literal is split because the "e" after \x83 would be read as another hex digit.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" leading space", "\" leading space\""},
      {"\tleading tab", "\"\tleading tab\""},
      {"\xC2\xA0no-break space", "\"\xC2\xA0no-break space\""},
      {"\xE2\x80\x83"
       "em space",
       "\"\xE2\x80\x83"
       "em space\""},
      {"trailing space ", "trailing space "},
      {"\\.", "\"\\.\""},
      {"a\\.", "a\\."},
      {"\\", "\\"},
      {"\xFF invalid lead", "\xFF invalid lead"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendRecord(out, {c.field});
    EXPECT_EQ(out, c.written + "\n") << c.field;
  }
}

TEST(CSV, RecordsJoinFieldsWithCommasAndEndWithALineFeed) {
  std::string out;
  AppendRecord(out, {"id", "", "x,y"});
  AppendRecord(out, {""});
  EXPECT_EQ(out, "id,,\"x,y\"\n\n");
}

}  // namespace
}  // namespace corvd::base::csv
