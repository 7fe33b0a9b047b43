// JSON values in memory and the texts that describe them in error messages.
//
// `Value` keeps object keys in ascending byte order and replaces a key that
// is put again: it is the form of every view, reply and event. `OrderedValue`
// keeps keys in insertion order, for content that must be stored as received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessarix::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// Arrays and objects may nest this deep, the outermost counting as level 1.
inline constexpr int kMaxDepth = 128;

// A JSON number as the reader classified it: a non-negative integer that fits
// 64 bits, a negative one that fits 64 bits, or anything else as a double
// (fractions, exponents, integers beyond 64 bits, and -0).
struct Number {
  enum class Type { unsigned_integer, negative_integer, real };
  Type type = Type::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  // The number exactly as written in the text (a formatted form when the
  // number came from a Value).
  std::string text;
};

// The value as an unsigned 64-bit integer when it is a non-negative integer;
// nothing for anything else, floats such as 3.0 included.
inline std::optional<std::uint64_t> as_u64(const Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The held value, or null when there is none: `J` picks Value or OrderedValue.
template <class J = Value, class T>
J or_null(const std::optional<T>& value) {
  return value ? J(*value) : J();
}

// Shortest text that reads back as the same double: plain notation with at
// least one digit after the point for magnitudes in [1e-5, 1e16), exponent
// notation otherwise ("1.0", "0.25", "1e21", "1.5e-7", "-0.0"). Callers
// write non-finite values as null; here they give "NaN", "inf" or "-inf".
std::string format_f64(double value);

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when
// none starts there (a stray continuation byte, an overlong form, a
// surrogate, a cut-off sequence).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);
// The whole text is well-formed UTF-8.
bool is_utf8(std::string_view text);
// The text with every byte that starts no well-formed sequence replaced by
// U+FFFD, so that it can always be written as JSON.
std::string to_utf8_lossy(std::string_view text);

// How error messages name a value that was found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const Value& value);
std::string describe(const Number& number);
std::string describe_string(std::string_view text);

// "invalid type: {found}, expected {expected}" and its relatives, without a
// position; sources add it.
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
// "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view name, const std::string_view* names,
                                    std::size_t count);

// A value already written as JSON text: `write` puts it out as it stands, so
// a large reply can be assembled from texts rendered earlier without parsing
// them again. `json` must be one well-formed JSON value. Anything that looks
// into the value finds a binary value, not what the text holds.
Value raw_json(std::string_view json);
// The array of `items`, each one well-formed JSON value, made as raw_json
// makes it without a copy of the whole text on the way.
Value raw_json_array(const std::vector<std::string_view>& items);
// The text of `object` with one member more, `key`, holding the array of
// `items` (each one well-formed JSON), as raw_json: the whole text written
// once, with the array in its place among the keys in ascending order. A
// member `key` of the object itself is left out.
Value raw_json_object_with_array(const Value& object, std::string_view key,
                                 const std::vector<std::string_view>& items);
// The text of a value made by raw_json; nothing for any other value.
std::optional<std::string_view> raw_json_text(const Value& value);
std::optional<std::string_view> raw_json_text(const OrderedValue& value);

// Compact JSON text (no white space). `Value` objects come out in ascending
// key order, `OrderedValue` objects in insertion order; doubles as
// format_f64, non-finite ones as null; raw_json texts as they stand, other
// binary values as null.
std::string write(const Value& value);
std::string write(const OrderedValue& value);
// The same text laid out for people: each member and element on a line of
// its own, indented by `indent` spaces per level, ": " after keys; empty
// containers stay "{}" and "[]".
std::string write_indented(const Value& value, int indent);
std::string write_indented(const OrderedValue& value, int indent);

}  // namespace tessarix::json
