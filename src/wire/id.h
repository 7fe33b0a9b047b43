// A platform identifier: a JSON string or an unsigned 64-bit integer, kept
// in the form received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/json/record.h"
#include "core/json/value.h"
#include "core/result.h"

namespace tessarix::wire {

using json::Value;

class Id {
 public:
  Id() = default;
  explicit Id(std::string text) : v_(std::move(text)) {}
  explicit Id(std::uint64_t number) : v_(number) {}

  static Result<Id> read(const Value& v);

  bool is_number() const { return std::holds_alternative<std::uint64_t>(v_); }
  // Decimal digits or the text itself; none for 0, "" and "0".
  std::optional<std::string> identity() const;
  Value to_json() const;
  bool operator==(const Id&) const = default;

 private:
  std::variant<std::string, std::uint64_t> v_;
};

}  // namespace tessarix::wire

// An Id reads from a string or an unsigned integer and is written back in
// the form it came in.
template <>
struct tessarix::json::Codec<tessarix::wire::Id> {
  static Result<tessarix::wire::Id> read(Source& s);
  static void write(Writer& w, const tessarix::wire::Id& id) { w.value(id.to_json()); }
};
