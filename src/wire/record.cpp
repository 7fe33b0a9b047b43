/*
 * Turns parsed JSON into typed values without converting between kinds, so a quoted number is not
 * a number. Fields::of checks the shape of a record, get() finds a field by key or by position,
 * and the read functions take that pointer, treating null as a wrong type. Failures share one
 * error text, with the detail attached as its cause.
 */
#include "src/wire/record.h"

#include <openssl/crypto.h>

namespace tessarix::wire {

Error bad_record(std::string what) { return Error("invalid record").because(std::move(what)); }

Result<Id> Id::read(const Value& v) { return json::read_json<Id>(v); }

}  // namespace tessarix::wire

tessarix::Result<tessarix::wire::Id> tessarix::json::Codec<tessarix::wire::Id>::read(Source& s) {
  constexpr std::string_view kExpected = "a string or an unsigned integer";
  auto kind = s.peek();
  if (!kind.ok()) return std::move(kind).error();
  if (*kind == Kind::string) {
    TX_ASSIGN_OR_RETURN(auto text, s.read_string(kExpected));
    return wire::Id(std::move(text));
  }
  if (*kind == Kind::number) {
    TX_ASSIGN_OR_RETURN(auto n, s.read_number(kExpected));
    // -1 and 1.5 are numbers too, but fail this test and fall through to the same error as a
    // boolean or an object.
    if (n.type == Number::Type::unsigned_integer) return wire::Id(n.u);
  }
  return wire::bad_record("data did not match any variant of untagged enum Id");
}

namespace tessarix::wire {

std::optional<std::string> Id::identity() const {
  std::string text = is_number() ? std::to_string(std::get<std::uint64_t>(v_)) : std::get<std::string>(v_);
  // The number 0 has become "0" by now, so one comparison covers both forms. It is exact: "00"
  // still counts as an identity.
  if (text.empty() || text == "0") return std::nullopt;
  return text;
}

Value Id::to_json() const {
  if (is_number()) return Value(std::get<std::uint64_t>(v_));
  return Value(std::get<std::string>(v_));
}

Result<Fields> Fields::of(const Value& v, std::vector<std::string_view> names) {
  if (!v.is_object() && !v.is_array()) return bad_record("expected an object");
  if (v.is_array() && v.size() > names.size()) return bad_record("too many values in array form");
  Fields f;
  // Keeps a pointer, not a copy: `v` has to outlive this object and the pointers get() returns.
  f.value_ = &v;
  f.names_ = std::move(names);
  return f;
}

const Value* Fields::get(std::string_view name) const {
  if (value_->is_object()) {
    auto it = value_->find(name);
    return it == value_->end() ? nullptr : &*it;
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // With names {a, b} and the array [5], b has index 1, which is not below size 1, so it reads
    // as missing.
    if (names_[i] == name) return i < value_->size() ? &(*value_)[i] : nullptr;
  }
  return nullptr;
}

namespace {
Error wrong(std::string_view key, std::string_view expected) {
  return bad_record("`" + std::string(key) + "`: expected " + std::string(expected));
}
}  // namespace

Result<std::string> read_text(const Value* v, std::string_view key) {
  if (v == nullptr || !v->is_string()) return wrong(key, "a string");
  return v->get<std::string>();
}

Result<bool> read_bool(const Value* v, std::string_view key) {
  if (v == nullptr || !v->is_boolean()) return wrong(key, "a boolean");
  return v->get<bool>();
}

Result<std::uint64_t> read_u64(const Value* v, std::string_view key) {
  if (v == nullptr || !v->is_number_unsigned()) return wrong(key, "an unsigned integer");
  return v->get<std::uint64_t>();
}

Result<std::uint32_t> read_u32(const Value* v, std::string_view key) {
  TX_ASSIGN_OR_RETURN(std::uint64_t n, read_u64(v, key));
  // Without this check 4294967296 would be cut to 0 by the cast.
  if (n > 0xffffffffu) return wrong(key, "an unsigned 32-bit integer");
  return static_cast<std::uint32_t>(n);
}

Result<std::int64_t> read_i64(const Value* v, std::string_view key) {
  if (v != nullptr && v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  // Values above INT64_MAX, such as 9223372036854775808, fail here instead of turning negative in
  // the cast.
  if (v != nullptr && v->is_number_unsigned() && v->get<std::uint64_t>() <= INT64_MAX) {
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  return wrong(key, "a signed 64-bit integer");
}

Result<double> read_f64(const Value* v, std::string_view key) {
  if (v == nullptr || !v->is_number()) return wrong(key, "a number");
  return v->get<double>();
}

Result<std::vector<std::string>> deserialize_string_list(const Value* v, std::string_view key) {
  if (v == nullptr || !v->is_array()) return wrong(key, "an array of strings");
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return wrong(key, "an array of strings");
    out.push_back(e.get<std::string>());
  }
  return out;
}

void wipe(std::string& bytes) {
  // Growing to the capacity brings the spare bytes into range without a reallocation, which would
  // leave the old buffer behind uncleaned. clear() has to come last, or the size passed to
  // OPENSSL_cleanse would be 0.
  bytes.resize(bytes.capacity());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace tessarix::wire
