// Record readers and writers declared field by field.
//
// A `Record<T>` lists T's fields in field order. Reading accepts the keyed
// form (an object) and the positional form (an array of the values in field
// order) and keeps these rules: keys match by exact bytes; unknown keys are
// skipped with their values; a known key given twice fails with
// "duplicate field `k`"; the first missing required field in field order is
// named in "missing field `k`"; a positional form that stops before a
// required field fails with "invalid length N, expected struct T with M
// elements". Writing gives the keyed form in field order.
//
// Field kinds:
//   required   key must be present; must be given in the positional form.
//   optional   std::optional member: a missing key or null gives nullopt;
//              may be left off the end of the positional form (unless
//              required_in_array()); written as null when absent (unless
//              omit_when_default()).
//   defaulted  a missing key (or a value left off the end of the positional
//              form) keeps the member's value in a value-initialised T; null
//              is read like any other value, so it is a type error unless
//              the field's codec accepts it.
//
// A field's value is read and written by a codec: Codec<M> for the member
// type unless another is given. Codecs are types with
//   Result<M> read(Source&) and void write(Writer&, const M&).
#pragma once

#include <array>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/result.h"

namespace tessarix::json {

template <class T>
struct Codec;

namespace detail {
// Unsigned integer rules: a negative number or one above `max` is an invalid
// value ("invalid value: integer `-1`, expected u32"); a real number (a
// fraction, an exponent, beyond 2^64-1, -0) or a non-number is a type error.
Result<std::uint64_t> read_unsigned(Source& s, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(Source& s, std::int64_t min, std::int64_t max,
                                 std::string_view expected);
Result<double> read_real(Source& s, std::string_view expected);

template <class N>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<N>;
  switch (sizeof(N)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class N>
  requires(std::integral<N> && !std::same_as<N, bool> && !std::same_as<N, char>)
struct Codec<N> {
  static Result<N> read(Source& s) {
    if constexpr (std::is_signed_v<N>) {
      auto r = detail::read_signed(s, std::numeric_limits<N>::min(), std::numeric_limits<N>::max(),
                                   detail::integer_name<N>());
      if (!r.ok()) return std::move(r).error();
      return static_cast<N>(*r);
    } else {
      auto r = detail::read_unsigned(s, std::numeric_limits<N>::max(), detail::integer_name<N>());
      if (!r.ok()) return std::move(r).error();
      return static_cast<N>(*r);
    }
  }
  static void write(Writer& w, N n) {
    if constexpr (std::is_signed_v<N>) {
      w.number(static_cast<std::int64_t>(n));
    } else {
      w.number(static_cast<std::uint64_t>(n));
    }
  }
};

// An unsigned count whose errors expect "usize" (a 64-bit member).
struct Usize {
  static Result<std::uint64_t> read(Source& s) {
    return detail::read_unsigned(s, std::numeric_limits<std::uint64_t>::max(), "usize");
  }
  static void write(Writer& w, std::uint64_t n) { w.number(n); }
};

template <>
struct Codec<bool> {
  static Result<bool> read(Source& s) { return s.read_bool("a boolean"); }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

// Any JSON number; an integer becomes the nearest double. Written in the
// shortest form, null when not finite.
template <>
struct Codec<double> {
  static Result<double> read(Source& s) { return detail::read_real(s, "f64"); }
  static void write(Writer& w, double d) { w.number(d); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(Source& s) { return s.read_string("a string"); }
  static void write(Writer& w, const std::string& t) { w.string(t); }
};

template <>
struct Codec<std::filesystem::path> {
  static Result<std::filesystem::path> read(Source& s) {
    auto r = s.read_string("path string");
    if (!r.ok()) return std::move(r).error();
    return std::filesystem::path(std::move(*r));
  }
  // A path that is not Unicode has no text form: the document fails.
  static void write(Writer& w, const std::filesystem::path& p) {
    if (!is_utf8(p.native())) w.fail("path contains invalid UTF-8 characters");
    w.string(p.string());
  }
};

// Any JSON value, nesting counted; keys given twice keep the later value.
template <>
struct Codec<Value> {
  static Result<Value> read(Source& s) { return s.read_value(); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};
template <>
struct Codec<OrderedValue> {
  static Result<OrderedValue> read(Source& s) { return s.read_ordered_value(); }
  static void write(Writer& w, const OrderedValue& v) { w.value(v); }
};

// null gives nullopt; anything else is read by the inner codec.
template <class C>
struct OptionalOf {
  C inner{};
  using Inner = std::remove_cvref_t<decltype(*std::declval<C>().read(std::declval<Source&>()))>;
  Result<std::optional<Inner>> read(Source& s) const {
    auto kind = s.peek();
    if (!kind.ok()) return std::move(kind).error();
    if (*kind == Kind::null) {
      auto n = s.read_null("");
      if (!n.ok()) return std::move(n).error();
      return std::optional<Inner>();
    }
    auto r = inner.read(s);
    if (!r.ok()) return std::move(r).error();
    return std::optional<Inner>(std::move(*r));
  }
  void write(Writer& w, const std::optional<Inner>& v) const {
    if (v) {
      inner.write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};

// null gives the member's value-initialised default (an empty text, 0,
// false, an empty list); anything else is read by the inner codec. Written
// by the inner codec.
template <class C>
struct NullAsDefault {
  C inner{};
  using Inner = std::remove_cvref_t<decltype(*std::declval<C>().read(std::declval<Source&>()))>;
  Result<Inner> read(Source& s) const {
    auto kind = s.peek();
    if (!kind.ok()) return std::move(kind).error();
    if (*kind == Kind::null) {
      TX_TRY(s.read_null(""));
      return Inner{};
    }
    return inner.read(s);
  }
  void write(Writer& w, const Inner& v) const { inner.write(w, v); }
};

template <class T>
using OrNull = NullAsDefault<Codec<T>>;

// Any JSON value kept as its exact text (a std::string member): nothing is
// reformatted, so numbers beyond a double's precision survive; numbers are
// checked for their grammar only, never converted. Nesting is counted as
// for any value. An empty text is written as null.
struct RawJson {
  static Result<std::string> read(Source& s) { return s.read_raw(); }
  static void write(Writer& w, const std::string& raw) {
    if (raw.empty()) {
      w.null();
    } else {
      w.raw(raw);
    }
  }
};

// An identifier sent either as a string or as an unsigned integer of up to
// 64 bits, kept as text: a number keeps its digits as written. Anything
// else (null, a sign, a fraction, an exponent) fails with `refused`, the
// place and the found value as its cause. Written as a string.
struct StringOrUnsigned {
  std::string_view refused = "invalid identifier";
  Result<std::string> read(Source& s) const {
    auto kind = s.peek();
    if (!kind.ok()) return std::move(kind).error();
    if (*kind == Kind::string) return s.read_string("a string or an unsigned integer");
    if (*kind == Kind::number) {
      auto n = s.read_number("a string or an unsigned integer");
      if (!n.ok()) return std::move(n).error();
      if (n->type == Number::Type::unsigned_integer) return std::move(n->text);
      return Error(std::string(refused))
          .because(s.error(invalid_type_message(describe(*n), "an unsigned integer")).text());
    }
    if (*kind == Kind::end || *kind == Kind::other) return s.type_error("a string or an unsigned integer");
    return Error(std::string(refused)).because(s.type_error("a string or an unsigned integer"));
  }
  void write(Writer& w, const std::string& id) const { w.string(id); }
};

// An array ("a sequence"); each element by the inner codec.
template <class C>
struct SequenceOf {
  C inner{};
  using Inner = std::remove_cvref_t<decltype(*std::declval<C>().read(std::declval<Source&>()))>;
  Result<std::vector<Inner>> read(Source& s) const {
    TX_TRY(s.begin_array("a sequence"));
    std::vector<Inner> out;
    for (;;) {
      auto more = s.next_element();
      if (!more.ok()) return std::move(more).error();
      if (!*more) break;
      auto r = inner.read(s);
      if (!r.ok()) return std::move(r).error();
      out.push_back(std::move(*r));
    }
    TX_TRY(s.end_array());
    return out;
  }
  void write(Writer& w, const std::vector<Inner>& v) const {
    w.begin_array();
    for (const auto& e : v) inner.write(w, e);
    w.end_array();
  }
};

template <class T>
struct Codec<std::vector<T>> : SequenceOf<Codec<T>> {};

// An array read into a set: repeats collapse, written in ascending order.
template <class T>
struct Codec<std::set<T>> {
  static Result<std::set<T>> read(Source& s) {
    auto list = Codec<std::vector<T>>{}.read(s);
    if (!list.ok()) return std::move(list).error();
    return std::set<T>(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  }
  static void write(Writer& w, const std::set<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// An object ("a map") from string keys; a key given twice keeps its later
// value; written in ascending key order.
template <class C>
struct MapOf {
  C inner{};
  using Inner = std::remove_cvref_t<decltype(*std::declval<C>().read(std::declval<Source&>()))>;
  Result<std::map<std::string, Inner>> read(Source& s) const {
    TX_TRY(s.begin_object("a map"));
    std::map<std::string, Inner> out;
    for (;;) {
      auto key = s.next_key();
      if (!key.ok()) return std::move(key).error();
      if (!*key) break;
      auto r = inner.read(s);
      if (!r.ok()) return std::move(r).error();
      out.insert_or_assign(std::move(**key), std::move(*r));
    }
    TX_TRY(s.end_object());
    return out;
  }
  void write(Writer& w, const std::map<std::string, Inner>& v) const {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      inner.write(w, e);
    }
    w.end_object();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> : MapOf<Codec<T>> {};

// An enumeration whose members are 0..N-1 in the order of `Names`:
//   inline constexpr std::array<std::string_view, 2> kEngineNames{"comfyui", "tela"};
//   template <> struct json::Codec<Engine> : json::EnumCodec<Engine, kEngineNames> {};
// Read from the member's name or a one-key object {"name": null}; written
// as the name. Other names fail with "unknown variant `x`, expected ...".
template <class E, const auto& Names>
struct EnumCodec {
  static Result<E> read(Source& s) {
    auto i = s.read_variant(Names.data(), Names.size());
    if (!i.ok()) return std::move(i).error();
    return static_cast<E>(*i);
  }
  static void write(Writer& w, E e) { w.string(Names[static_cast<std::size_t>(e)]); }
};

template <class T>
class Record {
 public:
  // `name` as error texts give it: "Job" yields "struct Job" and "struct Job
  // with 21 elements".
  explicit Record(std::string name) : name_(std::move(name)) {}

  template <class M, class C = Codec<M>>
  Record& required(std::string_view key, M T::*member, C codec = C{}) {
    return add(key, Mode::required, member, std::move(codec));
  }
  template <class M, class C = Codec<M>>
  Record& defaulted(std::string_view key, M T::*member, C codec = C{}) {
    return add(key, Mode::defaulted, member, std::move(codec));
  }
  // `codec` reads the value inside the optional.
  template <class M, class C = Codec<M>>
  Record& optional(std::string_view key, std::optional<M> T::*member, C codec = C{}) {
    return add(key, Mode::optional, member, OptionalOf<C>{std::move(codec)});
  }

  // The last field added is left out of the written object when it equals
  // its value in a value-initialised T (nullopt, empty text, 0, false).
  Record& omit_when_default() {
    TX_CHECK(!fields_.empty() && fields_.back().is_default, "omit_when_default needs ==");
    fields_.back().omit_default = true;
    return *this;
  }
  // Only the keyed form is read; an array is a type error.
  Record& keyed_only() {
    keyed_only_ = true;
    return *this;
  }
  // The last (optional) field must be given in the positional form.
  Record& required_in_array() {
    TX_CHECK(!fields_.empty(), "required_in_array without a field");
    fields_.back().needed_in_array = true;
    return *this;
  }

  const std::string& name() const { return name_; }

  Result<T> read(Source& s) const {
    auto kind = s.peek();
    if (!kind.ok()) return std::move(kind).error();
    if (*kind == Kind::array) {
      if (keyed_only_) return s.type_error(expected());
      return read_positional(s);
    }
    return read_keyed(s);  // begin_object reports every other kind
  }

  void write(Writer& w, const T& v) const {
    w.begin_object();
    for (const auto& f : fields_) {
      if (f.omit_default && f.is_default(v)) continue;
      w.key(f.key);
      f.write(w, v);
    }
    w.end_object();
  }

 private:
  enum class Mode { required, optional, defaulted };
  template <class X>
  struct is_optional : std::false_type {};
  template <class X>
  struct is_optional<std::optional<X>> : std::true_type {};
  struct Field {
    std::string key;
    Mode mode;
    bool needed_in_array = false;
    bool omit_default = false;
    std::function<Status(Source&, T&)> read;
    std::function<void(Writer&, const T&)> write;
    std::function<bool(const T&)> is_default;
  };

  template <class M, class C>
  Record& add(std::string_view key, Mode mode, M T::*member, C codec) {
    Field f;
    f.key = std::string(key);
    f.mode = mode;
    f.needed_in_array = mode == Mode::required;
    f.read = [member, codec](Source& s, T& out) -> Status {
      auto r = codec.read(s);
      if (!r.ok()) return std::move(r).error();
      out.*member = std::move(*r);
      return {};
    };
    f.write = [member, codec](Writer& w, const T& v) { codec.write(w, v.*member); };
    if constexpr (is_optional<M>::value) {
      f.is_default = [member](const T& v) { return !(v.*member).has_value(); };
    } else if constexpr (std::equality_comparable<M>) {
      f.is_default = [member](const T& v) {
        static const T blank{};
        return v.*member == blank.*member;
      };
    }
    fields_.push_back(std::move(f));
    return *this;
  }

  std::string expected() const { return "struct " + name_; }
  std::string expected_length() const {
    return "struct " + name_ + " with " + std::to_string(fields_.size()) +
           (fields_.size() == 1 ? " element" : " elements");
  }

  Result<T> read_keyed(Source& s) const {
    TX_TRY(s.begin_object(expected()));
    T out{};
    // Records are read by the thousand: no allocation for the usual few fields.
    std::bitset<64> few;
    std::vector<bool> many(fields_.size() > few.size() ? fields_.size() : 0, false);
    auto seen = [&](std::size_t i) { return fields_.size() > few.size() ? bool(many[i]) : bool(few[i]); };
    auto see = [&](std::size_t i) {
      if (fields_.size() > few.size())
        many[i] = true;
      else
        few[i] = true;
    };
    for (;;) {
      auto key = s.next_key();
      if (!key.ok()) return std::move(key).error();
      if (!*key) break;
      std::size_t i = 0;
      while (i < fields_.size() && fields_[i].key != **key) ++i;
      if (i == fields_.size()) {
        TX_TRY(s.skip_value());
        continue;
      }
      if (seen(i)) return s.error(duplicate_field_message(**key));
      see(i);
      TX_TRY(fields_[i].read(s, out));
    }
    TX_TRY(s.end_object());
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen(i) && fields_[i].mode == Mode::required) {
        return s.error(missing_field_message(fields_[i].key));
      }
    }
    return out;
  }

  Result<T> read_positional(Source& s) const {
    TX_TRY(s.begin_array(expected()));
    T out{};
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      auto more = s.next_element();
      if (!more.ok()) return std::move(more).error();
      if (*more) {
        TX_TRY(fields_[i].read(s, out));
        continue;
      }
      // The array ended: the rest keep their defaults unless one is needed.
      for (std::size_t j = i; j < fields_.size(); ++j) {
        if (fields_[j].needed_in_array) {
          TX_TRY(s.end_array());
          return s.error(invalid_length_message(j, expected_length()));
        }
      }
      break;
    }
    TX_TRY(s.end_array());
    return out;
  }

  std::string name_;
  std::vector<Field> fields_;
  bool keyed_only_ = false;
};

// Makes a declared record the Codec of its type:
//   const json::Record<Job>& job_record();   // built once, in a .cpp
//   template <> struct json::Codec<Job> : json::RecordCodec<Job, &job_record> {};
template <class T, const Record<T>& (*Declared)()>
struct RecordCodec {
  static Result<T> read(Source& s) { return Declared().read(s); }
  static void write(Writer& w, const T& v) { Declared().write(w, v); }
};

// One whole document: the value, then only white space.
template <class T, class C = Codec<T>>
Result<T> read_text(std::string_view text, C codec = C{}) {
  TextSource src(text);
  auto r = codec.read(src);
  if (!r.ok()) return std::move(r).error();
  TX_TRY(src.finish());
  return std::move(r).value();
}

// The first value of the text; whatever follows it is not looked at.
template <class T, class C = Codec<T>>
Result<T> read_first(std::string_view text, C codec = C{}) {
  TextSource src(text);
  return codec.read(src);
}

// The same rules over an in-memory value; errors carry no position.
template <class T, class C = Codec<T>>
Result<T> read_json(const Value& value, C codec = C{}) {
  ValueSource src(value);
  return codec.read(src);
}

// The stored form: compact, keys in field order. A value without a JSON
// form is written as its nearest readable text; try_write_text refuses it.
template <class T, class C = Codec<T>>
std::string write_text(const T& v, C codec = C{}) {
  Writer w;
  codec.write(w, v);
  return w.take();
}

// The stored form, or the error of a value without a JSON form ("path
// contains invalid UTF-8 characters") or nested deeper than a reader takes
// ("recursion limit exceeded"): what is stored always reads back.
template <class T, class C = Codec<T>>
Result<std::string> try_write_text(const T& v, C codec = C{}) {
  Writer w;
  codec.write(w, v);
  if (w.failure()) return Error(*w.failure());
  return w.take();
}

// The view form: the same content as a Value (keys in ascending order).
// Fails like try_write_text.
template <class T, class C = Codec<T>>
Result<Value> to_value(const T& v, C codec = C{}) {
  auto text = try_write_text(v, codec);
  if (!text.ok()) return std::move(text).error();
  return parse(*text, Duplicates::keep_last);
}

// The same content as an OrderedValue, keys in field order: a record's
// declaration also serves a view that callers extend. Fails like
// try_write_text.
template <class T, class C = Codec<T>>
Result<OrderedValue> to_ordered_value(const T& v, C codec = C{}) {
  auto text = try_write_text(v, codec);
  if (!text.ok()) return std::move(text).error();
  return parse_ordered(*text, Duplicates::keep_last);
}

// One member of the object being written: the key, then the value by its codec.
template <class T, class C = Codec<T>>
void write_member(Writer& w, std::string_view key, const T& v, C codec = C{}) {
  w.key(key);
  codec.write(w, v);
}

// json_map_put_field: puts `key` into the object under construction,
// replacing an earlier value. A value that cannot be converted leaves the
// object without the key and is the error.
template <class T, class C = Codec<T>>
Status put(Value& object, std::string_view key, const T& v, C codec = C{}) {
  auto value = to_value(v, codec);
  if (!value.ok()) return std::move(value).error();
  object[std::string(key)] = std::move(value).value();
  return {};
}

}  // namespace tessarix::json
