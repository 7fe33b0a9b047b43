// Pull readers over JSON text and over JSON values.
//
// A `Source` hands out one value at a time; record readers (record.h) drive
// it. `TextSource` is the strict tokenizer: every error names the line and
// column where it was found (" at line L column C", columns counted in bytes
// from 1), arrays and objects nest at most kMaxDepth deep, and `skip_value`
// walks any well-formed value without a depth limit and without recursion.
// `ValueSource` reads an in-memory Value by the same rules, without positions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/kinds.h"
#include "core/json/value.h"
#include "core/result.h"

namespace tessarix::json {

// The kind of the readers' "recursion limit exceeded" errors, so a caller can tell
// a document refused for its depth from one that is malformed.
inline constexpr int kTooDeepKind = kJsonTooDeepKind;
inline bool nested_too_deep(const Error& error) { return error.kind() == kTooDeepKind; }
// How callers are told: "请求内容嵌套超过 127 层".
std::string too_deep_text();

enum class Kind { null, boolean, number, string, array, object, end, other };

class Source {
 public:
  virtual ~Source() = default;

  // The kind of the next value (`end` at the end of the text, `other` for a
  // byte that starts no value). Consumes nothing but white space and the
  // colon after a key.
  virtual Result<Kind> peek() = 0;

  // Each reads the next value; a value of another kind fails with
  // "invalid type: {found}, expected {expected}".
  virtual Status read_null(std::string_view expected) = 0;
  virtual Result<bool> read_bool(std::string_view expected) = 0;
  virtual Result<std::string> read_string(std::string_view expected) = 0;
  virtual Result<Number> read_number(std::string_view expected) = 0;

  // Objects: begin_object, then next_key until it gives nullopt (each key is
  // followed by reading or skipping its value), then end_object.
  virtual Status begin_object(std::string_view expected) = 0;
  virtual Result<std::optional<std::string>> next_key() = 0;
  virtual Status end_object() = 0;

  // Arrays: begin_array, next_element before each element, end_array. When
  // elements remain, end_array fails: over text with "trailing characters"
  // at the first extra element, over a Value with "invalid length N,
  // expected fewer elements in array".
  virtual Status begin_array(std::string_view expected) = 0;
  virtual Result<bool> next_element() = 0;
  virtual Status end_array() = 0;

  // Skips the next value, however deep; it must be well-formed.
  virtual Status skip_value() = 0;

  // Reads an enumeration member by name: a string, or an object with one
  // key (the name) whose value is null. Gives the index into `names`.
  virtual Result<std::size_t> read_variant(const std::string_view* names, std::size_t count) = 0;

  // The next value's text exactly as it stands, white space inside it
  // included; it must be well-formed and nest no deeper than the levels
  // still open allow. Over a Value: its compact written form.
  virtual Result<std::string> read_raw() = 0;

  // The next value whole, nesting counted; a key given twice keeps its
  // later value.
  Result<Value> read_value();
  Result<OrderedValue> read_ordered_value();

  // An error at the current place: the message plus the position, if any.
  virtual Error error(std::string message) const = 0;
  // "invalid type: {the next value}, expected {expected}"; consumes the
  // offending value when it is a scalar.
  virtual Error type_error(std::string_view expected) = 0;
  Error value_error(std::string_view found, std::string_view expected) const {
    return error(invalid_value_message(found, expected));
  }

 protected:
  // Called by begin_object/begin_array and enum objects; false when the
  // kMaxDepth-th level would open ("recursion limit exceeded").
  bool enter_level() { return --remaining_depth_ > 0; }
  void leave_level() { ++remaining_depth_; }
  // How many more levels may open before the limit.
  int levels_left() const { return remaining_depth_ - 1; }

 private:
  int remaining_depth_ = kMaxDepth;
};

class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  Result<Kind> peek() override;
  Status read_null(std::string_view expected) override;
  Result<bool> read_bool(std::string_view expected) override;
  Result<std::string> read_string(std::string_view expected) override;
  Result<Number> read_number(std::string_view expected) override;
  Status begin_object(std::string_view expected) override;
  Result<std::optional<std::string>> next_key() override;
  Status end_object() override;
  Status begin_array(std::string_view expected) override;
  Result<bool> next_element() override;
  Status end_array() override;
  Status skip_value() override;
  Result<std::size_t> read_variant(const std::string_view* names, std::size_t count) override;
  Result<std::string> read_raw() override;
  Error error(std::string message) const override;
  Error type_error(std::string_view expected) override;

  // After the document's value: only space, tab, line feed and carriage
  // return may follow, else "trailing characters".
  Status finish();

  // An error placed at the next unread byte (syntax errors point there).
  Error peek_error(std::string message) const;

 private:
  struct Place {
    std::size_t line = 1;
    std::size_t column = 0;
  };
  Place place_of(std::size_t index) const;
  Error error_at(std::string message, std::size_t index) const;
  void skip_space();
  Status consume_colon();
  // Strings and numbers start at the current byte (the quote, '-' or a
  // digit); skipping checks them exactly as reading does.
  Result<std::string> scan_string();
  Status skip_string();
  Status scan_string_into(std::string* out);
  Result<Number> scan_number();
  Status scan_number_grammar(bool* integral);
  Status scan_literal(std::string_view rest);  // after its first letter

  std::string_view text_;
  std::size_t index_ = 0;
  bool colon_pending_ = false;
  std::vector<bool> first_;  // per open container: no element read yet
};

class ValueSource final : public Source {
 public:
  // `content` reads values buffered from a larger text: an enumeration
  // member may then also carry an empty object, and too many elements fail
  // with "invalid length N, expected M elements in sequence".
  enum class Flavor { value, content };
  explicit ValueSource(const Value& root, Flavor flavor = Flavor::value);

  Result<Kind> peek() override;
  Status read_null(std::string_view expected) override;
  Result<bool> read_bool(std::string_view expected) override;
  Result<std::string> read_string(std::string_view expected) override;
  Result<Number> read_number(std::string_view expected) override;
  Status begin_object(std::string_view expected) override;
  Result<std::optional<std::string>> next_key() override;
  Status end_object() override;
  Status begin_array(std::string_view expected) override;
  Result<bool> next_element() override;
  Status end_array() override;
  Status skip_value() override;
  Result<std::size_t> read_variant(const std::string_view* names, std::size_t count) override;
  Result<std::string> read_raw() override;
  Error error(std::string message) const override;
  Error type_error(std::string_view expected) override;

 private:
  struct Frame {
    const Value* container;
    Value::const_iterator next;
    std::size_t taken = 0;
  };
  const Value* take();  // the next value, or nullptr when there is none

  Flavor flavor_;
  const Value* current_;  // the value the next read takes
  std::vector<Frame> frames_;
};

enum class Duplicates { refuse, keep_last };

// One whole JSON document, strict: nesting limit, only white space after the
// value, and by default a key given twice in an object refuses the document
// with "duplicate field `k`".
Result<Value> parse(std::string_view text, Duplicates duplicates = Duplicates::refuse);
Result<OrderedValue> parse_ordered(std::string_view text,
                                   Duplicates duplicates = Duplicates::refuse);
// A peer's reply read member by member: the document (a key given twice
// keeps its later value), or null when the text is none.
Value parse_or_null(std::string_view text);

// What write(parse(text)) gives, text or error, without building the value
// for the common plain documents: a stored record shown with its keys in
// ascending order at the cost of one pass over its bytes.
Result<std::string> write_sorted(std::string_view text);
// write_sorted's text appended to `out` for the plain documents it writes in
// one pass; false, with `out` as it was, for any other (ask write_sorted).
bool append_sorted(std::string& out, std::string_view text);

}  // namespace tessarix::json
