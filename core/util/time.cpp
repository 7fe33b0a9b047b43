/*
 * Turns clock instants into RFC 3339 text and back. Formatting splits an instant into whole
 * seconds and a nanosecond remainder, shifts the seconds by the zone offset, reads the calendar
 * fields from the shifted value and appends fraction and offset. Parsing walks the text once with
 * a single cursor, then checks the date and time ranges and subtracts the offset to get back to
 * UTC. Local formatting also depends on the process's time zone setting.
 */
#include "core/util/time.h"

#include <ctime>
#include <cstdio>
#include <limits>

namespace tessarix::util {

namespace {
using namespace std::chrono;

std::string two(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// Expects `nanos` from 0 to 999999999. The text brings its own dot, so an empty result leaves no
// stray one.
std::string fraction_text(std::int64_t nanos, Rfc3339Fraction style) {
  char b[32];
  switch (style) {
    case Rfc3339Fraction::kNone:
      return "";
    case Rfc3339Fraction::kMillis:
      std::snprintf(b, sizeof b, ".%03d", static_cast<int>(nanos / 1000000));
      return b;
    case Rfc3339Fraction::kGroupsOfThree:
      if (nanos == 0) return "";
      // The coarsest exact width wins: 120000 is no multiple of 1000000 but is one of 1000, so it
      // becomes ".000120".
      if (nanos % 1000000 == 0) {
        std::snprintf(b, sizeof b, ".%03d", static_cast<int>(nanos / 1000000));
      } else if (nanos % 1000 == 0) {
        std::snprintf(b, sizeof b, ".%06d", static_cast<int>(nanos / 1000));
      } else {
        std::snprintf(b, sizeof b, ".%09d", static_cast<int>(nanos));
      }
      return b;
    case Rfc3339Fraction::kTrimmed: {
      // Without this exit the trimming below would strip all nine zeros and leave a bare dot.
      if (nanos == 0) return "";
      std::snprintf(b, sizeof b, ".%09d", static_cast<int>(nanos));
      std::string s = b;
      while (s.back() == '0') s.pop_back();
      return s;
    }
  }
  return "";
}

// Seconds east of UTC at that very instant, so daylight saving counts; 0 when the conversion
// fails.
int local_offset_seconds(std::int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}
}  // namespace

std::string format_rfc3339(TimePoint t, Rfc3339Options options) {
  const auto ns = time_point_cast<nanoseconds>(t).time_since_epoch();
  // Floor rather than truncation keeps the remainder non-negative before 1970: half a second
  // before the epoch gives -1 s and 500000000 ns.
  const auto secs = floor<seconds>(ns);
  const std::int64_t nanos = (ns - secs).count();
  int offset = options.offset == Rfc3339Offset::kLocal ? local_offset_seconds(secs.count()) : 0;

  const sys_seconds shifted{secs + seconds(offset)};
  const auto day = floor<days>(shifted);
  const year_month_day ymd{day};
  const hh_mm_ss hms{shifted - day};

  char date[80];
  std::snprintf(date, sizeof date, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = date;
  out += fraction_text(nanos, options.fraction);
  if (options.offset == Rfc3339Offset::kZ) {
    out += 'Z';
  } else {
    out += offset < 0 ? '-' : '+';
    int a = offset < 0 ? -offset : offset;
    // 19800 gives "05:30"; seconds left over in an offset are dropped.
    out += two(a / 3600) + ":" + two(a / 60 % 60);
  }
  return out;
}

Result<TimePoint> parse_rfc3339(std::string_view s) {
  auto bad = [] { return Error("invalid date-time"); };
  std::size_t i = 0;
  // Reads exactly `n` digits and moves the cursor only on success, so a one-digit month is
  // refused.
  auto digits = [&](std::size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    i += n;
    return true;
  };
  auto expect = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };

  int y, mo, d, h, mi, se;
  if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d)) return bad();
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return bad();
  ++i;
  if (!digits(2, h) || !expect(':') || !digits(2, mi) || !expect(':') || !digits(2, se)) return bad();
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    // The first digit counts 100000000 ns and the ninth 1; after that the scale is 0, so further
    // digits are consumed but add nothing.
    std::int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();

  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // The digit reader lets 13 or 30 February through; the calendar check stops them here. Second 60
  // is refused too, so leap seconds do not parse.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  const sys_seconds secs = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offset);
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  // Checked in whole seconds, before the conversion to nanoseconds could overflow. The spare
  // second in the limit leaves room for the fraction.
  if (secs.time_since_epoch().count() > kLimit || secs.time_since_epoch().count() < -kLimit) return bad();
  return TimePoint(duration_cast<system_clock::duration>(secs.time_since_epoch() + nanoseconds(nanos)));
}

std::int64_t unix_seconds(TimePoint t) {
  // Floor, so half a second before the epoch is -1 and not 0.
  return floor<seconds>(t.time_since_epoch()).count();
}

TimePoint from_unix_seconds(std::int64_t s) { return TimePoint(seconds(s)); }

}  // namespace tessarix::util
