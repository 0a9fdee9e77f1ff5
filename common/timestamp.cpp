/*
 * Converts between moments and RFC 3339 text. Format shifts the UTC seconds by the offset, splits
 * them into date and time of day and fills a buffer at fixed positions; ParseRFC3339 reads those
 * same positions and takes the offset off again to return to UTC. Moments from the clock get their
 * offset from the C library's local time.
 */
#include "common/timestamp.h"

#include <ctime>

namespace tessaly {
namespace {
using namespace std::chrono;

// Writes `value` as exactly `width` decimal digits at `out`.
void PutDigits(char* out, long long value, int width) {
  // Fills from the right, so short values get leading zeros: 7 at width 2 gives "07". `value` must
  // not be negative, and digits beyond `width` are lost.
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
}

std::string Format(const Timestamp& t, bool withFraction) {
  const sys_seconds local = t.seconds + t.offset;
  // Rounds down, not towards zero, so that times before 1970 keep a time of day from 0 to 86399:
  // one second before the epoch is day -1, second 86399.
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const long long secondOfDay = (local - day).count();

  // YYYY-MM-DDTHH:MM:SS.fffffffff+hh:mm
  char buffer[40] = "0000-00-00T00:00:00";
  PutDigits(buffer, static_cast<int>(ymd.year()), 4);
  PutDigits(buffer + 5, static_cast<unsigned>(ymd.month()), 2);
  PutDigits(buffer + 8, static_cast<unsigned>(ymd.day()), 2);
  PutDigits(buffer + 11, secondOfDay / 3600, 2);
  PutDigits(buffer + 14, secondOfDay / 60 % 60, 2);
  PutDigits(buffer + 17, secondOfDay % 60, 2);
  // The longest result takes 19 + 10 + 6 = 35 characters, within the buffer's 40.
  size_t size = 19;

  // A non-zero fraction has a non-zero digit, which stops the zero-trimming loop before the point:
  // 482130000 is cut to 48213.
  if (withFraction && t.subseconds.count() != 0) {
    buffer[size++] = '.';
    PutDigits(buffer + size, t.subseconds.count(), 9);
    size += 9;
    while (buffer[size - 1] == '0') --size;
  }

  const long long offsetMinutes = duration_cast<minutes>(t.offset).count();
  if (offsetMinutes == 0) {
    buffer[size++] = 'Z';
  } else {
    // Split without the sign, since PutDigits takes no negative value: -330 minutes gives '-', 5
    // and 30.
    const long long a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    buffer[size] = offsetMinutes < 0 ? '-' : '+';
    PutDigits(buffer + size + 1, a / 60, 2);
    buffer[size + 3] = ':';
    PutDigits(buffer + size + 4, a % 60, 2);
    size += 6;
  }
  return std::string(buffer, size);
}

// Reads exactly `width` decimal digits at `pos`.
std::optional<int> Digits(std::string_view text, size_t pos, size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

Timestamp Timestamp::Now() { return At(system_clock::now()); }

Timestamp Timestamp::At(system_clock::time_point t) {
  const auto exact = time_point_cast<nanoseconds>(t);
  // Rounding down keeps the remainder from 0 to 999,999,999 before 1970 too: -0.25 s becomes -1 s
  // and 750,000,000 ns.
  const sys_seconds whole = floor<std::chrono::seconds>(exact);
  const std::time_t clock = system_clock::to_time_t(whole);
  struct tm local {};
  localtime_r(&clock, &local);
  return {whole, exact - whole, std::chrono::seconds(local.tm_gmtoff)};
}

std::string FormatRFC3339Nano(const Timestamp& t) { return Format(t, true); }
std::string FormatRFC3339(const Timestamp& t) { return Format(t, false); }

std::optional<Timestamp> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  auto y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
  auto h = Digits(s, 11, 2), mi = Digits(s, 14, 2), sec = Digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
  // These indexes are in range because the seconds were read up to position 18.
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)),
                           day(static_cast<unsigned>(*d))};
  // ok() refuses days the month lacks, such as 30 February. A leap second written as 60 is refused
  // as well.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;

  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t digits = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      // Digits after the ninth are passed over but not added, which also keeps `nanos` from
      // overflowing.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" is multiplied by ten eight times, to
    // 500,000,000.
    for (; digits < 9; ++digits) nanos *= 10;
  }

  seconds offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
    auto oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    offset = hours(*oh) + minutes(*om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  }
  // Anything after the offset makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;

  // The text gives local time, so the offset is subtracted: 17:05:09+01:00 is 16:05:09 UTC.
  const sys_seconds local = sys_days{ymd} + hours(*h) + minutes(*mi) + seconds(*sec);
  return Timestamp{local - offset, nanoseconds(nanos), offset};
}

}  // namespace tessaly
