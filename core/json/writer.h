// Compact JSON text, written in the order the caller puts things. Stored
// records use it to keep their field order; commas and colons are placed
// automatically.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace tessarix::json {

class Writer {
 public:
  void begin_object();
  void key(std::string_view name);  // inside an object, before each value
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool b);
  void string(std::string_view text);
  void number(std::uint64_t n);
  void number(std::int64_t n);
  void number(double d);  // format_f64; null when not finite
  void value(const Value& v);
  void value(const OrderedValue& v);
  // `json` must be one well-formed JSON value; it goes out as it stands.
  void raw(std::string_view json);

  // Room for `bytes` of text, so a large document grows its buffer once.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  // Marks the document unusable: a value had no JSON form (a path that is
  // not Unicode) or it nests as deep as no reader takes (kMaxDepth levels,
  // "recursion limit exceeded"). The first message is kept.
  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void before_value();
  void enter_level();
  std::string out_;
  // Per open container: whether a comma is due before the next item.
  std::vector<bool> comma_;
  bool after_key_ = false;
  std::optional<std::string> failure_;
};

// Appends `text` as a JSON string literal (quotes included): `"` and `\`
// escaped, \b \f \n \r \t, other control bytes as \u00xx; a byte that
// starts no well-formed UTF-8 sequence becomes U+FFFD, so what is written
// always reads back.
void append_string(std::string& out, std::string_view text);

}  // namespace tessarix::json
