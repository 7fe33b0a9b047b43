// Typed reads over parsed JSON values, for the platform's replies and the
// small state files. A record may come as an object (unknown keys skipped)
// or as an array of its field values in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/record.h"
#include "core/json/value.h"
#include "core/result.h"

namespace tessarix::wire {

using json::Value;

// A platform identifier: a JSON string or an unsigned 64-bit integer, kept
// in the form received.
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

namespace tessarix::wire {

// The fields of one record, looked up by name.
class Fields {
 public:
  // Fails when `v` is neither an object nor an array of at most
  // `names.size()` values.
  static Result<Fields> of(const Value& v, std::vector<std::string_view> names);
  // nullptr when the key is missing (or the array ended early).
  const Value* get(std::string_view name) const;

 private:
  const Value* value_ = nullptr;
  std::vector<std::string_view> names_;
};

Error bad_record(std::string what);

Result<std::string> read_text(const Value* v, std::string_view key);
Result<bool> read_bool(const Value* v, std::string_view key);
Result<std::uint64_t> read_u64(const Value* v, std::string_view key);
Result<std::uint32_t> read_u32(const Value* v, std::string_view key);
Result<std::int64_t> read_i64(const Value* v, std::string_view key);
Result<double> read_f64(const Value* v, std::string_view key);
Result<std::vector<std::string>> deserialize_string_list(const Value* v, std::string_view key);

// A missing key or null.
inline bool absent(const Value* v) { return v == nullptr || v->is_null(); }

// Overwrites a buffer that held a secret or a reply, spare capacity included.
void wipe(std::string& bytes);

}  // namespace tessarix::wire
