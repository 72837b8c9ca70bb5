/*
 * Pins the text forms of dates and UUIDs by exact comparison. Dates are built with at(), written
 * by format_date and read by parse_date, and a round trip joins the two. UUIDs go from text to
 * value and back, and fresh ids take the same path.
 */
#include "records/values.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using records::Date;
using records::format_date;
using records::parse_date;

// Counts from midnight of the given day in UTC, with no time zone step. The parts are simply
// added, so us may hold the whole fraction of a second: 250'999 is 250.999 ms.
Date at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return Date(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
}

TEST(DateText, WritesMillisecondsCutTowardThePast) {
  struct Case {
    Date date;
    // The instants before 1970 tell flooring from cutting toward zero: -1 µs floors to -1 ms,
    // which reads 23:59:59.999 on the day before, while cutting toward zero would give 1970-01-01
    // 00:00:00.000.
    std::string text;
  } cases[] = {
      {at(2024, 3, 5, 14, 7, 9, 250'000), "2024-03-05 14:07:09.250"},
      {at(2024, 3, 5, 14, 7, 9, 250'999), "2024-03-05 14:07:09.250"},
      {at(2000, 1, 1, 0, 0, 0, 0) - microseconds(1), "1999-12-31 23:59:59.999"},
      {Date(microseconds(-1)), "1969-12-31 23:59:59.999"},
      {at(1, 1, 1, 0, 0, 0, 0), "0001-01-01 00:00:00.000"},
      {at(9999, 12, 31, 23, 59, 59, 999'999), "9999-12-31 23:59:59.999"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_date(c.date), c.text);
}

TEST(DateText, YearsOutsideOneToNineThousandNineHundredNinetyNineAreNotWritten) {
  // One microsecond before year 1 falls in year 0, and the next line takes the first instant of
  // year 10000, so both ends of the range are tried at their edges.
  EXPECT_FALSE(format_date(at(1, 1, 1, 0, 0, 0, 0) - microseconds(1)));
  EXPECT_FALSE(format_date(at(10000, 1, 1, 0, 0, 0, 0)));
}

TEST(DateText, ReadsBothFormsAndNothingElse) {
  EXPECT_EQ(parse_date("2024-03-05 14:07:09.250"), at(2024, 3, 5, 14, 7, 9, 250'000));
  EXPECT_EQ(parse_date("2024-03-05 14:07:09"), at(2024, 3, 5, 14, 7, 9, 0));
  // Each text breaks one rule: a zone mark, a T separator, two or four fraction digits, a day,
  // month, year or time out of range, a leading space, a non-ASCII character in front, nothing at
  // all, or a sign among the fraction digits.
  for (const char* bad : {"2024-03-05 14:07:09Z", "2024-03-05T14:07:09.250", "2024-03-05 14:07:09.25",
                          "2024-03-05 14:07:09.2500", "2024-02-30 00:00:00", "2024-13-01 00:00:00",
                          "0000-01-01 00:00:00", "2024-03-05 24:00:00", "2024-03-05 14:60:00", " 2024-03-05 14:07:09",
                          "\xef\xbc\x92" "024-03-05 14:07:09", "", "2024-03-05 14:07:09.+50"}) {
    EXPECT_FALSE(parse_date(bad)) << bad;
  }
  // Every written text reads back to the instant it stands for.
  auto text = format_date(at(2023, 7, 1, 1, 2, 3, 456'789));
  EXPECT_EQ(parse_date(*text), at(2023, 7, 1, 1, 2, 3, 456'000));
}

TEST(UuidText, LowerCaseOutEitherCaseIn) {
  auto id = records::parse_uuid("123E4567-E89B-12D3-A456-426614174000");
  ASSERT_TRUE(id);
  EXPECT_EQ(records::uuid_text(*id), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(records::parse_uuid("123e4567-e89b-12d3-a456-426614174000"), id);
  for (const char* bad : {"123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
                          "123e4567-e89b-12d3-a456-4266141740000", "g23e4567-e89b-12d3-a456-426614174000", ""}) {
    EXPECT_FALSE(records::parse_uuid(bad)) << bad;
  }
  // new_id gives text, not a value; reading it and writing it again must change nothing, which
  // also shows that it is lower case.
  auto fresh = records::new_id();
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(records::uuid_text(*records::parse_uuid(fresh)), fresh);
  EXPECT_NE(fresh, records::new_id());
}

}  // namespace
