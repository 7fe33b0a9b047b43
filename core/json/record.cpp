/*
 * Narrows the Number a Source yields to the integer range or double a codec asks for, keeping
 * out-of-range integers (invalid value) apart from reals (invalid type).
 */
#include "core/json/record.h"

namespace tessarix::json::detail {

Result<std::uint64_t> read_unsigned(Source& s, std::uint64_t max, std::string_view expected) {
  TX_ASSIGN_OR_RETURN(Number n, s.read_number(expected));
  switch (n.type) {
    case Number::Type::unsigned_integer:
      // For u8, max is 255, so 300 fails here as an invalid value.
      if (n.u > max) return s.value_error(describe(n), expected);
      return n.u;
    case Number::Type::negative_integer: return s.value_error(describe(n), expected);
    case Number::Type::real: break;
  }
  // Reals land here, so 1.0 is refused although it is whole.
  return s.error(invalid_type_message(describe(n), expected));
}

Result<std::int64_t> read_signed(Source& s, std::int64_t min, std::int64_t max,
                                 std::string_view expected) {
  TX_ASSIGN_OR_RETURN(Number n, s.read_number(expected));
  switch (n.type) {
    case Number::Type::unsigned_integer:
      // Compared unsigned, before the cast below, so 2^63 is refused rather than turning negative.
      if (n.u > static_cast<std::uint64_t>(max)) return s.value_error(describe(n), expected);
      return static_cast<std::int64_t>(n.u);
    case Number::Type::negative_integer:
      if (n.i < min) return s.value_error(describe(n), expected);
      return n.i;
    case Number::Type::real: break;
  }
  return s.error(invalid_type_message(describe(n), expected));
}

Result<double> read_real(Source& s, std::string_view expected) {
  TX_ASSIGN_OR_RETURN(Number n, s.read_number(expected));
  switch (n.type) {
    // Beyond 2^53 this may round: 2^53+1 becomes 2^53.
    case Number::Type::unsigned_integer: return static_cast<double>(n.u);
    case Number::Type::negative_integer: return static_cast<double>(n.i);
    case Number::Type::real: break;
  }
  return n.f;
}

}  // namespace tessarix::json::detail
