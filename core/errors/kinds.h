// Every range of Error::kind() in one place. A kind tells callers what
// failed without reading (English) texts; the ranges are disjoint, so a kind
// from one module can never be mistaken for another's.
#pragma once

#include <cerrno>

namespace tessarix {

// The HTTP client's own failures: kClientKindBase + http::ErrorKind.
inline constexpr int kClientKindBase = 0x10000;
// A failure that stands for an HTTP status: kStatusKindBase + status.
inline constexpr int kStatusKindBase = 0x20000;
// An operating-system failure: kSystemKindBase + its error number.
inline constexpr int kSystemKindBase = 0x30000;
// Failures the program names itself, listed below.
inline constexpr int kProgramKindBase = 0x40000;
inline constexpr int kKindRangeSize = 0x10000;

// A full disk is the system's own ENOSPC, whichever layer met it.
inline constexpr int kDiskFullKind = kSystemKindBase + ENOSPC;
// A run the owner or the program stopped.
inline constexpr int kCancelledKind = kProgramKindBase + 1;
// A JSON text nested deeper than the readers go.
inline constexpr int kJsonTooDeepKind = kProgramKindBase + 2;
// A workflow bundle whose model a stored workflow pinned to another digest.
inline constexpr int kModelPinConflictKind = kProgramKindBase + 3;
// A stored value that is no protected blob at all (a reader that also
// takes secrets written in the clear takes it as it stands). A blob that
// is one but does not open has no such kind.
inline constexpr int kNotProtectedKind = kProgramKindBase + 4;

// The kind of an operating-system error number (0 for none).
constexpr int system_kind(int err) { return err > 0 && err < kKindRangeSize ? kSystemKindBase + err : 0; }

// Whether `kind` lies in the range that starts at `base`.
constexpr bool kind_in(int kind, int base) { return kind > base && kind < base + kKindRangeSize; }

}  // namespace tessarix
