// processed_at times: written with their own offset, read back unchanged.
#include "common/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tessaly {
namespace {

using namespace std::chrono;

// Formatting drops trailing zeros of the fraction ("09.500" becomes "09.5"), leaves out a fraction
// that is all zeros and writes a zero offset as Z, whichever sign it was read with. The rows with
// nullptr must come back character for character.
TEST(TimestampTest, RoundTripsKeepOffsetAndFraction) {
  struct Case {
    const char* input;
    const char* written;  // nullptr: written exactly as read
  } cases[] = {
      {"2025-03-04T17:05:09.48213+01:00", nullptr},
      {"2025-03-04T17:05:09Z", nullptr},
      {"2025-03-04T17:05:09-05:00", nullptr},
      {"2025-03-04T17:05:09.5-03:30", nullptr},
      {"2025-03-04T23:59:59.999999999+14:00", nullptr},
      {"2024-02-29T00:00:00.1-12:00", nullptr},
      {"1999-12-31T23:59:59.12+05:45", nullptr},
      {"2025-03-04T17:05:09.123Z", nullptr},
      {"2025-03-04T17:05:09.1234+02:00", nullptr},
      {"2025-03-04T17:05:09.123456+02:00", nullptr},
      {"2025-03-04T17:05:09.1234567+02:00", nullptr},
      {"2025-03-04T17:05:09.12345678+02:00", nullptr},
      {"2025-03-04T17:05:09.000000001+02:00", nullptr},
      {"2025-03-04T17:05:09.500+01:00", "2025-03-04T17:05:09.5+01:00"},
      {"2025-03-04T17:05:09.000Z", "2025-03-04T17:05:09Z"},
      {"2025-03-04T17:05:09.120000000Z", "2025-03-04T17:05:09.12Z"},
      {"2025-03-04T17:05:09+00:00", "2025-03-04T17:05:09Z"},
      {"2025-03-04T17:05:09-00:00", "2025-03-04T17:05:09Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto t = ParseRFC3339(c.input);
    // Stops the test here, because the next line reads the value and an empty optional has none.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(FormatRFC3339Nano(*t), c.written ? c.written : c.input);
  }
}

// Three spellings of one moment: 17:05:09 less one hour and 10:35:09 plus five and a half hours
// are both 16:05:09 in UTC. The seconds must agree while each value keeps the offset it was
// written with.
TEST(TimestampTest, ParseGivesTheMomentAndItsOffset) {
  auto plusOne = ParseRFC3339("2025-03-04T17:05:09.25+01:00");
  auto utc = ParseRFC3339("2025-03-04T16:05:09.25Z");
  auto minus = ParseRFC3339("2025-03-04T10:35:09.25-05:30");
  ASSERT_TRUE(plusOne && utc && minus);
  const sys_seconds moment = sys_days{2025y / March / 4} + 16h + 5min + 9s;
  for (const auto& t : {plusOne, utc, minus}) {
    EXPECT_EQ(t->seconds, moment);
    // The fraction is held apart from the whole seconds and does not depend on the offset.
    EXPECT_EQ(t->subseconds, 250ms);
  }
  EXPECT_EQ(plusOne->offset, 1h);
  EXPECT_EQ(utc->offset, 0s);
  // The sign covers hours and minutes alike: -05:30 is -19800 s, not -5 h + 30 min = -16200 s.
  EXPECT_EQ(minus->offset, -(5h + 30min));
}

// The printed fields are the moment plus the offset, so the date and even the year can change:
// 00:30 on 1 January 2025 less 9 h 30 min is 15:00 on 31 December 2024. FormatRFC3339 writes the
// same fields without the fraction.
TEST(TimestampTest, FormatsTheLocalFieldsOfTheOffset) {
  // The same moment at the start of a day in UTC, seen from both sides.
  const sys_seconds moment = sys_days{2025y / January / 1} + 30min;
  struct Case {
    seconds offset;
    nanoseconds extra;
    const char* nano;
    const char* plain;
  } cases[] = {
      {0s, 0ns, "2025-01-01T00:30:00Z", "2025-01-01T00:30:00Z"},
      {-1h, 0ns, "2024-12-31T23:30:00-01:00", "2024-12-31T23:30:00-01:00"},
      {9h, 10ms, "2025-01-01T09:30:00.01+09:00", "2025-01-01T09:30:00+09:00"},
      {-(9h + 30min), 7ns, "2024-12-31T15:00:00.000000007-09:30", "2024-12-31T15:00:00-09:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nano);
    // The moment is given in UTC; the offset changes how it is written, not which moment it is.
    const Timestamp t{moment, c.extra, c.offset};
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano);
    EXPECT_EQ(FormatRFC3339(t), c.plain);
  }
}

// Every year that the form can hold, at the widest offsets, with the moments
// where a count of nanoseconds in 64 bits would have run out.
TEST(TimestampTest, WholeRangeOfYearsRoundTripsExactly) {
  // A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970, so the 2262
  // rows ending in 807 and 808 are the last that fits and the first that does not. The widest
  // offsets push the UTC moment out of the written years: 0000-01-01T00:00:00+23:59 is 00:01 on
  // the last day of year -1, and the row ending in -23:59 falls in year 10000.
  struct Case {
    const char* text;
    sys_seconds utc;  // the moment's whole seconds in UTC
  } cases[] = {
      {"0000-01-01T00:00:00Z", sys_days{year{0} / January / 1}},
      {"0000-01-01T00:00:00+23:59", sys_days{year{0} / January / 1} - 23h - 59min},
      {"0000-02-29T12:00:00.5-01:00", sys_days{year{0} / February / 29} + 13h},
      {"1677-09-21T00:12:43.145224191Z", sys_days{1677y / September / 21} + 12min + 43s},
      {"1677-09-21T00:12:43.145224193Z", sys_days{1677y / September / 21} + 12min + 43s},
      {"1969-12-31T23:59:59.999999999Z", sys_days{1970y / January / 1} - 1s},
      {"2262-04-11T23:47:16.854775807Z", sys_days{2262y / April / 11} + 23h + 47min + 16s},
      {"2262-04-11T23:47:16.854775808Z", sys_days{2262y / April / 11} + 23h + 47min + 16s},
      {"2300-01-01T00:00:00Z", sys_days{2300y / January / 1}},
      {"4000-02-29T23:59:59.000000001+05:30", sys_days{4000y / February / 29} + 18h + 29min + 59s},
      {"9999-12-31T23:59:59.999999999-23:59",
       sys_days{year{10000} / January / 1} + 23h + 58min + 59s},
      {"9999-12-31T23:59:59.999999999+23:59", sys_days{9999y / December / 31} + 59s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value());
    // Before 1970 the seconds are rounded down, not towards zero: 1969-12-31T23:59:59.999999999Z
    // must give -1, with the fraction counted forward from there.
    EXPECT_EQ(t->seconds, c.utc);
    EXPECT_EQ(FormatRFC3339Nano(*t), c.text);
    // Reading the written text once more also compares the parsed values themselves, not just
    // their spelling.
    auto again = ParseRFC3339(FormatRFC3339Nano(*t));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *t);
  }
}

// The parser has to check the calendar as well as the shape, so 30 February and 29 February 2023
// are refused. Second 60 is refused too, though RFC 3339 allows it for leap seconds. Field widths,
// separators and the colon in the offset are fixed, and nothing may follow the offset, not even a
// space.
TEST(TimestampTest, ParseRejectsWhatIsNotAnRfc3339Time) {
  const char* cases[] = {
      "",
      "2025-13-01T00:00:00Z",  // month
      "2025-00-01T00:00:00Z",
      "2025-02-30T00:00:00Z",  // day
      "2025-04-31T00:00:00Z",
      "2023-02-29T00:00:00Z",  // not a leap year
      "2025-01-00T00:00:00Z",
      "2025-01-01T24:00:00Z",  // hour
      "2025-01-01T00:60:00Z",  // minute
      "2025-01-01T00:00:60Z",  // second
      "2025-01-01T00:00:00",   // no offset
      "2025-01-01 00:00:00Z",  // no 'T'
      "2025-01-0100:00:00Z",
      "2025-01-01T00:00:00.Z",  // empty fraction
      "2025-01-01T00:00:00.+01:00",
      "2025-01-01T00:00:00+0100",  // offset without colon
      "2025-01-01T00:00:00+01",
      "2025-01-01T00:00:00+01:60",
      "2025-01-01T00:00:00Z ",  // trailing text
      "2025-01-01T00:00:00ZZ",
      "25-01-01T00:00:00Z",
      "2025-1-01T00:00:00Z",
      "2025/01/01T00:00:00Z",
      "2025-01-01T0a:00:00Z",
      "2025-03-04",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRFC3339(text).has_value());
  }
}

// Uses the real clock, so the fraction and offset differ from run to run. The text carries the
// offset in hours and minutes only, so equality also requires Now to give an offset of whole
// minutes.
TEST(TimestampTest, NowRoundTrips) {
  const Timestamp now = Timestamp::Now();
  auto back = ParseRFC3339(FormatRFC3339Nano(now));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, now);
}

}  // namespace
}  // namespace tessaly
