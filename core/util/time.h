// RFC 3339 date-times on system_clock::time_point (nanosecond precision).
//
//   format_rfc3339(t)                        "2024-05-01T08:09:10.5Z"
//   format_rfc3339(t, {.offset = Rfc3339Offset::kUtcNumeric,
//                      .fraction = Rfc3339Fraction::kGroupsOfThree})
//                                             "2024-05-01T08:09:10.500+00:00"
//   format_rfc3339(t, {.offset = Rfc3339Offset::kLocal})
//                                             "2024-05-01T16:09:10.5+08:00"
//   auto t = parse_rfc3339("2024-05-01 08:09:10.123456789-07:30");
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tessarix::util {

using TimePoint = std::chrono::system_clock::time_point;

enum class Rfc3339Offset {
  kZ,           // "Z"
  kUtcNumeric,  // "+00:00"
  kLocal,       // the machine's zone offset at that instant, "+08:00"
};
enum class Rfc3339Fraction {
  kTrimmed,        // up to 9 digits, trailing zeros dropped, none when zero
  kGroupsOfThree,  // 3, 6 or 9 digits, the fewest that are exact; none when zero
  kNone,           // whole seconds (truncated)
  kMillis,         // always 3 digits (truncated)
};
struct Rfc3339Options {
  Rfc3339Offset offset = Rfc3339Offset::kZ;
  Rfc3339Fraction fraction = Rfc3339Fraction::kTrimmed;
};

std::string format_rfc3339(TimePoint t, Rfc3339Options options = {});

// Accepts "T"/"t" or a space between date and time, an optional fraction of
// any length (digits past nanoseconds are dropped), "Z"/"z" or "+hh:mm" /
// "-hh:mm". Fails with "invalid date-time".
Result<TimePoint> parse_rfc3339(std::string_view text);

// Whole seconds since 1970-01-01 00:00:00 UTC (negative before).
std::int64_t unix_seconds(TimePoint t);
TimePoint from_unix_seconds(std::int64_t seconds);

}  // namespace tessarix::util
