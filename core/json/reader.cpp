/*
 * Reads JSON through one pull interface with two backings, text and an already built Value tree,
 * and builds whole values on top of it. read_any drives that interface: it peeks at the kind, then
 * reads a scalar or opens a container and alternates next_key or next_element with one value read
 * until the container is closed. TextSource does this by moving index_ through text_, while
 * ValueSource hands out pointers to nodes and keeps a stack of frames. A container opened by
 * begin_object or begin_array takes a nesting level that the matching end call gives back, so
 * these calls must pair up. Failures travel back as results, with a line and column when the
 * source is text.
 */
#include "core/json/reader.h"

#include "core/json/text_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_map>

namespace tessarix::json {

namespace {

constexpr char kRecursion[] = "recursion limit exceeded";

// Keeps the message and adds a kind, so that a caller can tell a depth refusal from a syntax error
// without comparing text.
Error too_deep(Error e) { return std::move(e).with_kind(kTooDeepKind); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit; hex4 must test for that before it shifts the digit in.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a finished code point: surrogate pairs must be joined beforehand, since a lone half
// would be encoded here unnoticed. U+20AC takes the three-byte branch: 0x20ac >> 12 is 2, giving
// e2, and the two lower groups of six bits give 82 and ac.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Reads a whole value through the Source interface, so both sources share
// one definition of what a value is. Depth is bounded by begin_*.
template <class J>
Result<J> read_any(Source& s, bool refuse_duplicates) {
  auto kind = s.peek();
  if (!kind.ok()) return std::move(kind).error();
  switch (*kind) {
    case Kind::null: {
      // The expected text can stay empty here and in the reads below, because peek has already
      // matched the kind and the type error that would quote it is not reached.
      TX_TRY(s.read_null(""));
      return J(nullptr);
    }
    case Kind::boolean: {
      auto b = s.read_bool("");
      if (!b.ok()) return std::move(b).error();
      return J(*b);
    }
    case Kind::number: {
      auto n = s.read_number("");
      if (!n.ok()) return std::move(n).error();
      // Keeps the integer types apart from doubles, so large integers do not lose digits by
      // passing through a double.
      switch (n->type) {
        case Number::Type::unsigned_integer: return J(n->u);
        case Number::Type::negative_integer: return J(n->i);
        case Number::Type::real: return J(n->f);
      }
      return J(n->f);
    }
    case Kind::string: {
      auto t = s.read_string("");
      if (!t.ok()) return std::move(t).error();
      return J(std::move(*t));
    }
    case Kind::array: {
      TX_TRY(s.begin_array(""));
      J out = J::array();
      for (;;) {
        // Each true answer leaves the source in front of one element, which must be read in full
        // before the next call.
        auto more = s.next_element();
        if (!more.ok()) return std::move(more).error();
        if (!*more) break;
        auto e = read_any<J>(s, refuse_duplicates);
        if (!e.ok()) return std::move(e).error();
        out.push_back(std::move(*e));
      }
      TX_TRY(s.end_array());
      return out;
    }
    case Kind::object: {
      TX_TRY(s.begin_object(""));
      J out = J::object();
      auto& members = out.template get_ref<typename J::object_t&>();
      // An ordered object finds keys by a linear search; an index of its
      // own keeps reading a large object linear.
      std::unordered_map<std::string, std::size_t> ordered_index;
      for (;;) {
        auto key = s.next_key();
        if (!key.ok()) return std::move(key).error();
        if (!*key) break;
        if constexpr (std::is_same_v<J, OrderedValue>) {
          // The index records the place the member is about to get. The key is copied into it, not
          // moved, because it is still needed for the message or the member itself. With
          // {"a":1,"b":2,"a":3}, the second "a" finds place 0, so the result is a:3, b:2.
          auto [at, fresh] = ordered_index.try_emplace(**key, members.size());
          // Checked before the value is read, so that in text the error is placed right after the
          // repeated key and not after its value.
          if (!fresh && refuse_duplicates) return s.error(duplicate_field_message(**key));
          auto e = read_any<J>(s, refuse_duplicates);
          if (!e.ok()) return std::move(e).error();
          // A repeated key keeps its first place and takes the later value.
          if (fresh) {
            members.emplace_back(std::move(**key), std::move(*e));
          } else {
            (members.begin() + static_cast<std::ptrdiff_t>(at->second))->second = std::move(*e);
          }
        } else {
          // Without the refusal, the assignment below lets a later value replace the earlier one,
          // the same outcome as in the ordered branch.
          if (refuse_duplicates && members.count(**key) != 0) {
            return s.error(duplicate_field_message(**key));
          }
          auto e = read_any<J>(s, refuse_duplicates);
          if (!e.ok()) return std::move(e).error();
          members[std::move(**key)] = std::move(*e);
        }
      }
      TX_TRY(s.end_object());
      return out;
    }
    case Kind::end:
    case Kind::other: break;
  }
  // Reached for a missing value or a byte that starts none; the source picks the fitting message,
  // such as "EOF while parsing a value".
  return s.type_error("any valid JSON value");
}

// Where `name` stands among an enumeration's members, or "unknown variant"
// placed where the source stands.
Result<std::size_t> variant_index(const Source& s, std::string_view name, const std::string_view* names,
                                  std::size_t count) {
  // An exact, case-sensitive comparison in list order; the index returned is the position in the
  // caller's own array.
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == name) return i;
  }
  return s.error(unknown_variant_message(name, names, count));
}

template <class J>
Result<J> parse_document(std::string_view text, Duplicates duplicates) {
  TextSource src(text);
  auto v = read_any<J>(src, duplicates == Duplicates::refuse);
  if (!v.ok()) return std::move(v).error();
  // read_any stops right after the first value, so this step is what refuses "1 2" as a whole
  // document.
  TX_TRY(src.finish());
  return std::move(v).value();
}

}  // namespace

// Reads one value at the source's current position and leaves what follows to the caller. Repeated
// keys are accepted, with the later value kept.
Result<Value> Source::read_value() { return read_any<Value>(*this, false); }
Result<OrderedValue> Source::read_ordered_value() { return read_any<OrderedValue>(*this, false); }

Result<Value> parse(std::string_view text, Duplicates duplicates) {
  return parse_document<Value>(text, duplicates);
}

Result<OrderedValue> parse_ordered(std::string_view text, Duplicates duplicates) {
  return parse_document<OrderedValue>(text, duplicates);
}

// The number is derived from kMaxDepth, so the message follows the limit when the constant
// changes.
std::string too_deep_text() { return "请求内容嵌套超过 " + std::to_string(kMaxDepth - 1) + " 层"; }

// A text that fails to parse and the literal null give the same result; use parse where the two
// must be told apart.
Value parse_or_null(std::string_view text) {
  auto v = parse_document<Value>(text, Duplicates::keep_last);
  return v.ok() ? std::move(v).value() : Value();
}

// ---------------------------------------------------------------------------
// TextSource

TextSource::Place TextSource::place_of(std::size_t index) const {
  // Counts bytes, not characters, so a three-byte character moves the column by 3. In "ab\ncd",
  // index 5 is one line down at column 2. An index beyond the text stops at its end. The scan
  // starts from the beginning of the text, a cost paid when an error is built.
  Place p;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

Error TextSource::error_at(std::string message, std::size_t index) const {
  Place p = place_of(index);
  return Error(std::move(message) + " at line " + std::to_string(p.line) + " column " +
               std::to_string(p.column));
}

// Places the error at the last byte consumed, so scanners step past an offending byte before
// calling this.
Error TextSource::error(std::string message) const { return error_at(std::move(message), index_); }

// For a byte that was looked at but not consumed: the extra 1 makes the column point at it. With
// "]" at index 0, error gives column 0 and this gives column 1. At the end of the text the index
// is clamped.
Error TextSource::peek_error(std::string message) const {
  return error_at(std::move(message), std::min(text_.size(), index_ + 1));
}

void TextSource::skip_space() {
  while (index_ < text_.size() && is_space(text_[index_])) ++index_;
}

// The colon is taken late, when the value after a key is first touched, and not in next_key. An
// error about the key itself is therefore placed at the key, even if the colon is missing. Without
// a pending colon this does nothing.
Status TextSource::consume_colon() {
  if (!colon_pending_) return {};
  skip_space();
  if (index_ >= text_.size()) return peek_error("EOF while parsing an object");
  if (text_[index_] != ':') return peek_error("expected `:`");
  ++index_;
  colon_pending_ = false;
  return {};
}

// Moves past a pending colon and spaces but leaves the value in place, so peeking twice gives the
// same answer. It judges by the first byte alone: "txyz" counts as boolean here and fails later in
// scan_literal.
Result<Kind> TextSource::peek() {
  TX_TRY(consume_colon());
  skip_space();
  if (index_ >= text_.size()) return Kind::end;
  char c = text_[index_];
  switch (c) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default: break;
  }
  if (c == '-' || is_digit(c)) return Kind::number;
  return Kind::other;
}

// Takes the letters after the first, which the caller has already consumed. What follows the word
// is not checked: in "nullx" the x is left for the next reading step to refuse.
Status TextSource::scan_literal(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return error("EOF while parsing a value");
    char c = text_[index_++];
    if (c != expected) return error("expected ident");
  }
  return {};
}

Result<std::string> TextSource::scan_string() {
  std::string out;
  TX_TRY(scan_string_into(&out));
  return out;
}

Status TextSource::skip_string() { return scan_string_into(nullptr); }

// A null `out` checks the string without storing it, so a skipped string obeys the same rules as
// one that is read. The caller must have index_ on the opening quote; on success it ends just past
// the closing one.
Status TextSource::scan_string_into(std::string* out) {
  ++index_;  // the opening quote
  // Consumes exactly four digits, each shifting the earlier ones up by four bits: 00e9 becomes
  // 0xe9. Errors are placed after the bad digit.
  auto hex4 = [&]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (index_ >= text_.size()) return error("EOF while parsing a string");
      int h = hex_value(text_[index_++]);
      if (h < 0) return error("invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return v;
  };
  for (;;) {
    // Plain ASCII is gathered as a run and appended in one piece; the loop stops at a byte that
    // needs a decision of its own.
    std::size_t run = index_;
    while (index_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++index_;
    }
    if (out) out->append(text_.substr(run, index_ - run));
    if (index_ >= text_.size()) return error("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c < 0x20) {
      ++index_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      // A length of 0 marks a malformed sequence. A valid one is copied as it stands, without
      // decoding.
      std::size_t n = utf8_sequence_length(text_, index_);
      if (n == 0) {
        ++index_;
        return error("invalid unicode code point");
      }
      if (out) out->append(text_.substr(index_, n));
      index_ += n;
      continue;
    }
    // A backslash.
    ++index_;
    if (index_ >= text_.size()) return error("EOF while parsing a string");
    char e = text_[index_++];
    const char plain = detail::simple_escape(e);
    // A 0 means no simple escape; `u` is exempt because its four digits are handled below.
    if (plain == 0 && e != 'u') return error("invalid escape");
    if (e != 'u') {
      if (out) out->push_back(plain);
      continue;
    }
    auto first = hex4();
    if (!first.ok()) return std::move(first).error();
    std::uint32_t cp = *first;
    // A low surrogate may only come second in a pair, so meeting one first is refused.
    if (cp >= 0xdc00 && cp <= 0xdfff) return error("lone leading surrogate in hex escape");
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
        if (index_ < text_.size()) ++index_;
        return error("unexpected end of hex escape");
      }
      index_ += 2;
      auto second = hex4();
      if (!second.ok()) return std::move(second).error();
      if (*second < 0xdc00 || *second > 0xdfff) {
        return error("lone leading surrogate in hex escape");
      }
      cp = 0x10000 + ((cp - 0xd800) << 10) + (*second - 0xdc00);
    }
    if (out) append_utf8(*out, cp);
  }
}

Status TextSource::scan_number_grammar(bool* integral) {
  const detail::NumberScan r = detail::scan_number_text(text_, index_);
  // Moves even when the scan failed, because both error placements below are relative to index_;
  // fault_ahead tells whether the faulty byte is still unconsumed.
  index_ = r.end;
  *integral = r.integral;
  if (r.fault == detail::NumberScan::Fault::none) return {};
  const char* message = r.fault == detail::NumberScan::Fault::eof ? "EOF while parsing a value" : "invalid number";
  return r.fault_ahead ? peek_error(message) : error(message);
}

// Chooses the narrowest fitting type: unsigned for integers from 0 up, signed for negative ones,
// and double for the rest. The original spelling is kept in n.text.
Result<Number> TextSource::scan_number() {
  const std::size_t start = index_;
  bool integral = true;
  TX_TRY(scan_number_grammar(&integral));
  Number n;
  n.text = std::string(text_.substr(start, index_ - start));
  // A view into n.text, so n.text must stay unchanged while the number is being worked out.
  std::string_view t = n.text;
  const bool negative = t.front() == '-';
  if (integral) {
    std::string_view digits = negative ? t.substr(1) : t;
    std::uint64_t mag = 0;
    // The sign is cut off so that the magnitude can use all 64 bits. A larger integer, such as
    // 18446744073709551616, fails here and falls through to the double below.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    (void)p;
    if (ec == std::errc()) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (!negative) {
        n.type = Number::Type::unsigned_integer;
        n.u = mag;
        return n;
      }
      // -0 and integers below the signed range are read as real numbers.
      if (mag != 0 && mag <= kMinMagnitude) {
        n.type = Number::Type::negative_integer;
        // The magnitude 2^63 does not fit a signed 64-bit integer, so negating it after the cast
        // would not work; the minimum is given directly.
        n.i = mag == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(mag);
        return n;
      }
    }
  }
  n.type = Number::Type::real;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n.f);
  (void)p;
  // from_chars reports overflow and underflow with the same code and leaves n.f unset, so the code
  // works out the direction from the decimal digits.
  if (ec == std::errc::result_out_of_range) {
    // Too small underflows to zero; too large is refused.
    std::size_t e_at = t.find_first_of("eE");
    std::string_view mantissa = t.substr(0, e_at);
    long long exp10 = 0;
    if (e_at != std::string_view::npos) {
      std::string_view ex = t.substr(e_at + 1);
      bool neg_exp = !ex.empty() && ex.front() == '-';
      if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) ex.remove_prefix(1);
      for (char c : ex) {
        // The cap keeps a very long exponent from overflowing the counter; beyond it only the sign
        // of the sum matters.
        exp10 = std::min<long long>(exp10 * 10 + (c - '0'), 1'000'000'000);
      }
      if (neg_exp) exp10 = -exp10;
    }
    // Position of the first significant digit relative to the point.
    long long lead = 0;
    // In "123" the first significant digit is three places left of the point, so lead is 3; in
    // "0.001" it is -2. A leading minus sign shifts both positions equally and cancels out.
    std::size_t dot = mantissa.find('.');
    std::size_t int_end = dot == std::string_view::npos ? mantissa.size() : dot;
    std::size_t first_sig = mantissa.find_first_of("123456789");
    if (first_sig == std::string_view::npos) {
      // Low enough that even the capped exponent brings the sum to just 0, so a mantissa of zeros
      // is not refused as too large.
      lead = -1'000'000'000;
    } else if (first_sig < int_end) {
      lead = static_cast<long long>(int_end - first_sig);
    } else {
      lead = -static_cast<long long>(first_sig - int_end - 1);
    }
    // An out-of-range number is far from 1, so the sign of its decimal magnitude settles the
    // matter: 123e400 gives 403 and is refused, 0.001e-400 gives -402 and becomes zero with its
    // sign kept.
    if (lead + exp10 > 0) return error("number out of range");
    n.f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return error("invalid number");
  }
  return n;
}

// Consumes a scalar in order to name it in the message, so the error stands after it. If that
// scalar is itself malformed, its syntax error is returned instead. Arrays and objects are named
// by their kind alone and stay unread.
Error TextSource::type_error(std::string_view expected) {
  auto kind = peek();
  if (!kind.ok()) return std::move(kind).error();
  std::string found;
  switch (*kind) {
    case Kind::end: return peek_error("EOF while parsing a value");
    case Kind::other: return peek_error("expected value");
    case Kind::null: {
      ++index_;
      auto s = scan_literal("ull");
      if (!s.ok()) return std::move(s).error();
      found = "null";
      break;
    }
    case Kind::boolean: {
      bool t = text_[index_++] == 't';
      auto s = scan_literal(t ? "rue" : "alse");
      if (!s.ok()) return std::move(s).error();
      found = t ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::number: {
      auto n = scan_number();
      if (!n.ok()) return std::move(n).error();
      found = describe(*n);
      break;
    }
    case Kind::string: {
      auto s = scan_string();
      if (!s.ok()) return std::move(s).error();
      found = describe_string(*s);
      break;
    }
    case Kind::array: found = "sequence"; break;
    case Kind::object: found = "map"; break;
  }
  return error(invalid_type_message(found, expected));
}

// As in the other typed reads, peek comes first because it takes the pending colon and spaces;
// only then does index_ stand on the value's first byte.
Status TextSource::read_null(std::string_view expected) {
  TX_ASSIGN_OR_RETURN(Kind kind, peek());
  if (kind != Kind::null) return type_error(expected);
  ++index_;
  return scan_literal("ull");
}

Result<bool> TextSource::read_bool(std::string_view expected) {
  TX_ASSIGN_OR_RETURN(Kind kind, peek());
  if (kind != Kind::boolean) return type_error(expected);
  bool t = text_[index_++] == 't';
  TX_TRY(scan_literal(t ? "rue" : "alse"));
  return t;
}

Result<std::string> TextSource::read_string(std::string_view expected) {
  TX_ASSIGN_OR_RETURN(Kind kind, peek());
  if (kind != Kind::string) return type_error(expected);
  return scan_string();
}

Result<Number> TextSource::read_number(std::string_view expected) {
  TX_ASSIGN_OR_RETURN(Kind kind, peek());
  if (kind != Kind::number) return type_error(expected);
  return scan_number();
}

Status TextSource::begin_object(std::string_view expected) {
  TX_ASSIGN_OR_RETURN(Kind kind, peek());
  if (kind != Kind::object) return type_error(expected);
  // The level is claimed before the brace is consumed, so the refusal points at the brace that
  // went too deep.
  if (!enter_level()) return too_deep(peek_error(kRecursion));
  ++index_;
  // One flag per open container, innermost last: true means no item has been asked for yet, so no
  // comma is due.
  first_.push_back(true);
  return {};
}

// Returns an empty optional at the closing brace and leaves the brace for end_object. The previous
// member's value must have been read or skipped, or its colon is met where a comma is expected.
Result<std::optional<std::string>> TextSource::next_key() {
  skip_space();
  if (index_ >= text_.size()) return peek_error("EOF while parsing an object");
  char c = text_[index_];
  if (c == '}') return std::optional<std::string>();
  // Only later members need a comma. In {,"a":1} the comma is therefore refused as a bad key,
  // while {"a":1,} reaches the trailing comma check.
  if (first_.back()) {
    first_.back() = false;
  } else if (c == ',') {
    ++index_;
    skip_space();
    if (index_ >= text_.size()) return peek_error("EOF while parsing a value");
    c = text_[index_];
    if (c == '}') return peek_error("trailing comma");
  } else {
    return peek_error("expected `,` or `}`");
  }
  if (c != '"') return peek_error("key must be a string");
  TX_ASSIGN_OR_RETURN(std::string key, scan_string());
  colon_pending_ = true;
  return std::optional<std::string>(std::move(key));
}

// Accepts nothing but the closing brace, so a caller that stops before the last member gets an
// error here.
Status TextSource::end_object() {
  skip_space();
  if (index_ >= text_.size()) return peek_error("EOF while parsing an object");
  if (text_[index_] != '}') return peek_error("trailing characters");
  ++index_;
  first_.pop_back();
  leave_level();
  return {};
}

Status TextSource::begin_array(std::string_view expected) {
  TX_ASSIGN_OR_RETURN(Kind kind, peek());
  if (kind != Kind::array) return type_error(expected);
  if (!enter_level()) return too_deep(peek_error(kRecursion));
  ++index_;
  first_.push_back(true);
  return {};
}

// Answers whether an element follows and passes the comma before it, but reads nothing of the
// element. A closing bracket is left for end_array.
Result<bool> TextSource::next_element() {
  skip_space();
  if (index_ >= text_.size()) return peek_error("EOF while parsing a list");
  char c = text_[index_];
  if (c == ']') return false;
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (c != ',') return peek_error("expected `,` or `]`");
  ++index_;
  skip_space();
  if (index_ >= text_.size()) return peek_error("EOF while parsing a value");
  if (text_[index_] == ']') return peek_error("trailing comma");
  return true;
}

Status TextSource::end_array() {
  skip_space();
  if (index_ >= text_.size()) return peek_error("EOF while parsing a list");
  char c = text_[index_];
  if (c == ']') {
    ++index_;
    first_.pop_back();
    leave_level();
    return {};
  }
  // Tells two failures apart: [1,] has a trailing comma, while a caller that stopped early in
  // [1,2] left a real element, reported as trailing characters.
  if (c == ',') {
    ++index_;
    skip_space();
    if (index_ < text_.size() && text_[index_] == ']') return peek_error("trailing comma");
  }
  return peek_error("trailing characters");
}

// Checks the grammar without building anything. Numbers are not converted, so 1e999 can be skipped
// although scan_number refuses it. On success index_ stands just past the value, which read_raw
// relies on to cut out the text.
Status TextSource::skip_value() {
  TX_TRY(consume_colon());
  // Containers still open, innermost last. No recursion and no depth limit:
  // a skipped value may nest as deep as the text allows.
  std::string open;
  for (;;) {
    // A value starts here.
    skip_space();
    if (index_ >= text_.size()) return peek_error("EOF while parsing a value");
    char c = text_[index_];
    bool done_value = true;
    if (c == 'n' || c == 't' || c == 'f') {
      ++index_;
      TX_TRY(scan_literal(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"));
    } else if (c == '-' || is_digit(c)) {
      bool integral = true;
      TX_TRY(scan_number_grammar(&integral));
    } else if (c == '"') {
      TX_TRY(skip_string());
    } else if (c == '[') {
      ++index_;
      skip_space();
      if (index_ >= text_.size()) return peek_error("EOF while parsing a list");
      // An empty container is a complete value at once. Otherwise it goes on the stack and the
      // outer loop runs again for its first item.
      if (text_[index_] == ']') {
        ++index_;
      } else {
        open.push_back('[');
        done_value = false;
      }
    } else if (c == '{') {
      ++index_;
      skip_space();
      if (index_ >= text_.size()) return peek_error("EOF while parsing an object");
      if (text_[index_] == '}') {
        ++index_;
      } else {
        if (text_[index_] != '"') return peek_error("key must be a string");
        TX_TRY(skip_string());
        // Set by hand because next_key is not involved; consume_colon does nothing unless the flag
        // is up.
        colon_pending_ = true;
        TX_TRY(consume_colon());
        open.push_back('{');
        done_value = false;
      }
    } else {
      return peek_error("expected value");
    }
    if (!done_value) continue;

    // After a value: close containers until one wants another item.
    for (;;) {
      // With nothing left open, the value that just ended was the outermost one. For [1,{"a":2}],
      // the 1 leads to the comma, the 2 is followed by } and ] which empty the stack, and the
      // method returns here.
      if (open.empty()) return {};
      skip_space();
      const bool list = open.back() == '[';
      if (index_ >= text_.size()) {
        return peek_error(list ? "EOF while parsing a list" : "EOF while parsing an object");
      }
      char d = text_[index_];
      if (d == (list ? ']' : '}')) {
        ++index_;
        open.pop_back();
        continue;
      }
      if (d != ',') return peek_error(list ? "expected `,` or `]`" : "expected `,` or `}`");
      ++index_;
      skip_space();
      if (index_ >= text_.size()) return peek_error("EOF while parsing a value");
      d = text_[index_];
      if (d == (list ? ']' : '}')) return peek_error("trailing comma");
      if (!list) {
        if (d != '"') return peek_error("key must be a string");
        TX_TRY(skip_string());
        colon_pending_ = true;
        TX_TRY(consume_colon());
      }
      // Leaves only the inner loop, with index_ in front of the next element or member value.
      break;
    }
  }
}

// Accepts a variant without data in two spellings, "name" or {"name": null}, and returns its place
// in `names`.
Result<std::size_t> TextSource::read_variant(const std::string_view* names, std::size_t count) {
  TX_ASSIGN_OR_RETURN(Kind kind, peek());
  if (kind == Kind::end) return peek_error("EOF while parsing a value");
  if (kind == Kind::string) {
    TX_ASSIGN_OR_RETURN(std::string name, scan_string());
    return variant_index(*this, name, names, count);
  }
  if (kind != Kind::object) return peek_error("expected value");
  // {"name": null}
  if (!enter_level()) return too_deep(peek_error(kRecursion));
  // The braces are handled here and not through begin_object, so first_ gets no entry; only the
  // nesting level has to be given back at the end.
  ++index_;
  TX_ASSIGN_OR_RETURN(Kind key_kind, peek());
  if (key_kind != Kind::string) return type_error("variant identifier");
  TX_ASSIGN_OR_RETURN(std::string name, scan_string());
  TX_ASSIGN_OR_RETURN(std::size_t index, variant_index(*this, name, names, count));
  colon_pending_ = true;
  TX_TRY(consume_colon());
  TX_ASSIGN_OR_RETURN(Kind unit_kind, peek());
  if (unit_kind != Kind::null) return type_error("unit");
  ++index_;
  TX_TRY(scan_literal("ull"));
  skip_space();
  if (index_ >= text_.size()) return error("EOF while parsing an object");
  // Exactly one member is allowed: a comma after the null ends up here as well.
  if (text_[index_] != '}') return error("expected value");
  ++index_;
  leave_level();
  return index;
}

// Returns the value's own spelling, inner spaces included. The peek must come before `start` is
// taken, or the text would include the colon and leading spaces.
Result<std::string> TextSource::read_raw() {
  TX_ASSIGN_OR_RETURN(Kind kind, peek());
  if (kind == Kind::end || kind == Kind::other) return type_error("any valid JSON value");
  const std::size_t start = index_;
  TX_TRY(skip_value());
  std::string_view raw = text_.substr(start, index_ - start);
  // skip_value has no depth limit; the levels inside the value count here.
  int depth = 0;
  // The limit is what remains below the containers already open. With one level left, [[1]] is
  // refused at its second bracket.
  const int allowed = levels_left();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') {
      // Brackets inside strings must not count as nesting. The search for the closing quote has no
      // bounds check because skip_value has already accepted the string, and stepping over the
      // byte after a backslash keeps \" from ending it.
      for (++i; raw[i] != '"'; ++i) {
        if (raw[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > allowed) {
        return too_deep(error_at(kRecursion, start + i + 1));
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string(raw);
}

// Call it after the outermost value has been read; only white space may remain.
Status TextSource::finish() {
  skip_space();
  if (index_ < text_.size()) return peek_error("trailing characters");
  return {};
}

// ---------------------------------------------------------------------------
// ValueSource

ValueSource::ValueSource(const Value& root, Flavor flavor) : flavor_(flavor), current_(&root) {}

// Hands over the current node and clears it, so a value is consumed once and a null pointer means
// there is none to read. The pointers lead into the caller's tree, which must outlive this source.
const Value* ValueSource::take() {
  const Value* v = current_;
  current_ = nullptr;
  return v;
}

// A tree has no line or column, so the message stands alone.
Error ValueSource::error(std::string message) const { return Error(std::move(message)); }

Error ValueSource::type_error(std::string_view expected) {
  const Value* v = take();
  if (v == nullptr) return error("EOF while parsing a value");
  return error(invalid_type_message(describe(*v), expected));
}

// A missing current value is reported as the end, the counterpart of running out of text; binary
// and discarded nodes have no JSON form and count as other.
Result<Kind> ValueSource::peek() {
  if (current_ == nullptr) return Kind::end;
  switch (current_->type()) {
    case Value::value_t::null: return Kind::null;
    case Value::value_t::boolean: return Kind::boolean;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float: return Kind::number;
    case Value::value_t::string: return Kind::string;
    case Value::value_t::array: return Kind::array;
    case Value::value_t::object: return Kind::object;
    case Value::value_t::binary:
    case Value::value_t::discarded: break;
  }
  return Kind::other;
}

Status ValueSource::read_null(std::string_view expected) {
  if (current_ == nullptr || !current_->is_null()) return type_error(expected);
  take();
  return {};
}

Result<bool> ValueSource::read_bool(std::string_view expected) {
  if (current_ == nullptr || !current_->is_boolean()) return type_error(expected);
  return take()->get<bool>();
}

Result<std::string> ValueSource::read_string(std::string_view expected) {
  if (current_ == nullptr || !current_->is_string()) return type_error(expected);
  return take()->get<std::string>();
}

Result<Number> ValueSource::read_number(std::string_view expected) {
  if (current_ == nullptr || !current_->is_number()) return type_error(expected);
  const Value* v = take();
  Number n;
  // Must be tested first: is_number_integer is also true for unsigned values, and the upper half
  // of their range does not fit a signed integer.
  if (v->is_number_unsigned()) {
    n.type = Number::Type::unsigned_integer;
    n.u = v->get<std::uint64_t>();
    n.text = std::to_string(n.u);
  } else if (v->is_number_integer()) {
    std::int64_t i = v->get<std::int64_t>();
    // A tree built in code may store 5 as signed; it is turned into unsigned here, so callers see
    // the same type as when 5 is read from text.
    if (i >= 0) {
      n.type = Number::Type::unsigned_integer;
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.type = Number::Type::negative_integer;
      n.i = i;
    }
    n.text = std::to_string(i);
  } else {
    n.type = Number::Type::real;
    n.f = v->get<double>();
    // The tree no longer has the original spelling, so the text is made anew from the value.
    n.text = format_f64(n.f);
  }
  return n;
}

Status ValueSource::begin_object(std::string_view expected) {
  if (current_ == nullptr || !current_->is_object()) return type_error(expected);
  if (!enter_level()) return too_deep(error(kRecursion));
  const Value* v = take();
  // The frame remembers the container, the next item to hand out and how many were handed out;
  // end_array uses the count for its message.
  frames_.push_back(Frame{v, v->begin(), 0});
  return {};
}

// Makes the member's value current before moving the iterator on. A value the caller leaves unread
// is simply replaced at the next call.
Result<std::optional<std::string>> ValueSource::next_key() {
  Frame& f = frames_.back();
  if (f.next == f.container->end()) return std::optional<std::string>();
  std::string key = f.next.key();
  current_ = &f.next.value();
  ++f.next;
  ++f.taken;
  return std::optional<std::string>(std::move(key));
}

// Members not yet visited are dropped without an error, whereas the text source insists on having
// reached the closing brace.
Status ValueSource::end_object() {
  frames_.pop_back();
  leave_level();
  return {};
}

Status ValueSource::begin_array(std::string_view expected) {
  if (current_ == nullptr || !current_->is_array()) return type_error(expected);
  if (!enter_level()) return too_deep(error(kRecursion));
  const Value* v = take();
  frames_.push_back(Frame{v, v->begin(), 0});
  return {};
}

Result<bool> ValueSource::next_element() {
  Frame& f = frames_.back();
  if (f.next == f.container->end()) return false;
  current_ = &*f.next;
  ++f.next;
  ++f.taken;
  return true;
}

Status ValueSource::end_array() {
  // Copied, because the frame is still needed for the message after it has been popped.
  Frame f = frames_.back();
  frames_.pop_back();
  leave_level();
  if (f.next == f.container->end()) return {};
  std::size_t total = f.container->size();
  // The flavor decides only the wording. If two of three elements were taken, the other wording
  // gives the length 3 against "2 elements in sequence".
  if (flavor_ == Flavor::value) return error(invalid_length_message(total, "fewer elements in array"));
  std::string expected = std::to_string(f.taken) + (f.taken == 1 ? " element" : " elements") +
                         " in sequence";
  return error(invalid_length_message(total, expected));
}

Status ValueSource::skip_value() {
  // Having no current value here is a mistake in the calling code, not in the data, so it is a
  // check and not a returned error. Skipping then just drops the pointer, without walking the
  // subtree.
  TX_CHECK(current_ != nullptr, "skip_value without a value");
  take();
  return {};
}

// Serializes the node anew, so spacing and number spelling may differ from the text the tree was
// parsed from.
Result<std::string> ValueSource::read_raw() {
  const Value* v = take();
  if (v == nullptr) return error("EOF while parsing a value");
  return write(*v);
}

// Accepts the same two forms as the text source. `v` stays usable after take, which clears only
// current_ and leaves the node alone.
Result<std::size_t> ValueSource::read_variant(const std::string_view* names, std::size_t count) {
  const Value* v = current_;
  if (v == nullptr) return error("EOF while parsing a value");
  if (v->is_string()) {
    take();
    return variant_index(*this, v->get_ref<const std::string&>(), names, count);
  }
  if (!v->is_object()) return type_error("string or map");
  take();
  if (v->size() != 1) return error(invalid_value_message("map", "map with a single key"));
  auto it = v->begin();
  TX_ASSIGN_OR_RETURN(std::size_t index, variant_index(*this, it.key(), names, count));
  const Value& unit = it.value();
  // The content flavor also takes an empty object as "no data", so {"name": {}} is accepted there
  // and refused otherwise.
  bool empty_map = unit.is_object() && unit.empty();
  if (!unit.is_null() && !(flavor_ == Flavor::content && empty_map)) {
    return error(invalid_type_message(describe(unit), "unit"));
  }
  return index;
}

}  // namespace tessarix::json
