#include "common/timestamp.h"

#include <cstdio>
#include <ctime>

namespace tessaly {
namespace {
using namespace std::chrono;

std::string Format(const Timestamp& t, bool withFraction) {
  const auto local = t.instant + t.offset;
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<nanoseconds>(local - day)};

  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                        static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buffer, static_cast<size_t>(n));

  if (withFraction && hms.subseconds().count() != 0) {
    std::snprintf(buffer, sizeof buffer, "%09lld",
                  static_cast<long long>(hms.subseconds().count()));
    std::string fraction = buffer;
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }

  const long long offsetMinutes = duration_cast<minutes>(t.offset).count();
  if (offsetMinutes == 0) {
    out += 'Z';
  } else {
    const long long a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    std::snprintf(buffer, sizeof buffer, "%c%02lld:%02lld", offsetMinutes < 0 ? '-' : '+',
                  a / 60, a % 60);
    out += buffer;
  }
  return out;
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

Timestamp Timestamp::Now() {
  const auto now = time_point_cast<nanoseconds>(system_clock::now());
  const std::time_t seconds = system_clock::to_time_t(time_point_cast<std::chrono::seconds>(now));
  struct tm local {};
  localtime_r(&seconds, &local);
  return {now, std::chrono::seconds(local.tm_gmtoff)};
}

std::string FormatRFC3339Nano(const Timestamp& t) { return Format(t, true); }
std::string FormatRFC3339(const Timestamp& t) { return Format(t, false); }

std::optional<Timestamp> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  auto y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
  auto h = Digits(s, 11, 2), mi = Digits(s, 14, 2), sec = Digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const year_month_day ymd{year(*y), month(static_cast<unsigned>(*mo)),
                           day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;

  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t digits = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (digits == 0) return std::nullopt;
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
  if (pos != s.size()) return std::nullopt;

  const auto local = sys_days{ymd} + hours(*h) + minutes(*mi) + seconds(*sec) + nanoseconds(nanos);
  return Timestamp{local - offset, offset};
}

}  // namespace tessaly
