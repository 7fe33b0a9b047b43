/*
 * Turns JSON values into text, as compact or indented documents and as the wording of error
 * messages, and checks and repairs UTF-8. Finished JSON text can travel inside a value as binary
 * data under a private subtype: the raw_json functions put it in, raw_text recognises it by that
 * subtype, and the writer copies it out unchanged. write runs a Writer over the value and takes
 * its buffer, and write_indented reworks that compact result instead of walking the value again.
 * Doubles go through format_f64 in messages and documents alike.
 */
#include "core/json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/json/writer.h"

namespace tessarix::json {

// Yields 2, 3 or 4. An ASCII byte gets 0 as well, so callers test for bytes below 0x80 first.
// Reads past the end give 0, which is no continuation byte, so a cut-off sequence fails without a
// bounds check of its own.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  unsigned c = at(i);
  auto cont = [&](std::size_t k) { return (at(k) & 0xc0) == 0x80; };
  // Lead bytes 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    unsigned c1 = at(i + 1);
    // Some lead bytes narrow the range of the second byte: 0xe0 0x80 would be overlong, and 0xed
    // 0xa0 0x80 would be the surrogate U+D800.
    if (c == 0xe0 && c1 < 0xa0) return 0;
    if (c == 0xed && c1 > 0x9f) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    unsigned c1 = at(i + 1);
    if (c == 0xf0 && c1 < 0x90) return 0;
    // 0xf4 0x90 would begin a code point beyond U+10FFFF, the last one in Unicode.
    if (c == 0xf4 && c1 > 0x8f) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = static_cast<unsigned char>(text[i]) < 0x80 ? 1 : utf8_sequence_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Gives up one byte only, so the next byte gets its own chance to start a sequence: 0xe2
      // 0x82 0x41 becomes two U+FFFD and then A.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string format_f64(double value) {
  // Non-finite values leave first, because the split at the 'e' below needs digits and an
  // exponent.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits from the library, laid out by our own rules.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi accepts the plus sign that to_chars writes, as in e+21, and needs a terminated copy
  // because sci is only a view into buf.
  int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  // value = 0.digits * 10^point
  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;
  // Whole numbers: 1500 has digits 15 and point 4, so two zeros and .0 are added to give 1500.0.
  // Zero comes here too, with the digit 0 and point 1. 1e16 has point 17 and goes to exponent
  // notation.
  if (n <= point && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    // 1234.5 has digits 12345 and point 4, so the point falls inside the digits.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    // The smallest magnitude to get here is 1e-5, with point -4: four zeros and then the 1 give
    // 0.00001.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // 1.5e-7 has digits 15 and point -6. One digit stands before the point, so the exponent
    // written is point - 1. A lone digit gets no point, as in 1e21.
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default: {
        char hex[16];
        if (c < 0x20 || c == 0x7f) {
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // C1 control characters are shown escaped too.
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
          out += hex;
          // The escape covers both bytes: 0xc2 0x85 is U+0085, whose code point equals the second
          // byte.
          ++i;
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

// Reads only the member that type selects. The text as written plays no part, so 1.50 is named as
// 1.5.
std::string describe(const Number& number) {
  switch (number.type) {
    case Number::Type::unsigned_integer: return "integer `" + std::to_string(number.u) + "`";
    case Number::Type::negative_integer: return "integer `" + std::to_string(number.i) + "`";
    case Number::Type::real: break;
  }
  return "floating point `" + format_f64(number.f) + "`";
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + format_f64(value.get<double>()) + "`";
    case Value::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::discarded: break;
  }
  return "unknown value";
}

namespace {
std::string found_expected(std::string_view what, std::string_view found,
                           std::string_view expected) {
  std::string out(what);
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}
}  // namespace

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return found_expected("invalid type: ", found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return found_expected("invalid value: ", found, expected);
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(length) + ", expected ";
  out += expected;
  return out;
}

std::string missing_field_message(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

std::string duplicate_field_message(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += '`';
  return out;
}

// names must point to count entries; with a count of zero it is not read.
std::string unknown_variant_message(std::string_view name, const std::string_view* names,
                                    std::size_t count) {
  std::string out = "unknown variant `";
  out += name;
  out += "`, expected ";
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 0) {
    out += "there are no variants";
  } else if (count == 1) {
    out += quoted(names[0]);
  } else if (count == 2) {
    out += quoted(names[0]) + " or " + quoted(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) out += ", ";
      out += quoted(names[i]);
    }
  }
  return out;
}

namespace {

// Marks the binary values that hold JSON text (no binary format we write
// uses subtypes).
constexpr std::uint64_t kRawJsonSubtype = 0x7478726a;

// The view points into the value's own bytes, so it lasts only while the value lives and stays
// unchanged. This is a template because Value and OrderedValue are separate types.
template <class J>
std::optional<std::string_view> raw_text(const J& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& b = value.get_binary();
  if (!b.has_subtype() || b.subtype() != kRawJsonSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

// Copies the text without checking it, so the caller's buffer may go away afterwards.
Value raw_json(std::string_view json) {
  return Value::binary(std::vector<std::uint8_t>(json.begin(), json.end()), kRawJsonSubtype);
}

Value raw_json_array(const std::vector<std::string_view>& items) {
  // Two brackets and one comma between neighbours; the empty case is split off because size() - 1
  // would wrap around. Items 1 and 22 give 2 + 1 + 3 = 6, the length of [1,22].
  std::size_t size = 2 + (items.empty() ? 0 : items.size() - 1);
  for (auto item : items) size += item.size();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size);
  bytes.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) bytes.push_back(',');
    bytes.insert(bytes.end(), items[i].begin(), items[i].end());
  }
  bytes.push_back(']');
  return Value::binary(std::move(bytes), kRawJsonSubtype);
}

// Renders the members first, so that the full length is known before the output buffer is
// reserved. An argument that is no JSON object counts as having no members. With members a and c
// and the key b, list_at ends as 1 and the array lands between them.
Value raw_json_object_with_array(const Value& object, std::string_view key,
                                 const std::vector<std::string_view>& items) {
  std::vector<std::string> members;  // `"key":value`, in key order
  std::size_t size = 2;
  auto put = [&](std::string member) {
    // The extra byte is a comma: with the array there is one entry more than members, so there are
    // as many commas as members.
    size += member.size() + 1;
    members.push_back(std::move(member));
  };
  auto head = [](std::string_view name) {
    std::string text;
    append_string(text, name);
    text += ':';
    return text;
  };
  std::size_t list_at = 0;
  if (object.is_object()) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (it.key() == key) continue;
      // Value iterates in ascending key order, so the number of smaller keys is also the index
      // where the array belongs.
      if (it.key() < key) ++list_at;
      put(head(it.key()) + write(it.value()));
    }
  }
  const std::string list_head = head(key);
  size += list_head.size() + 2 + (items.empty() ? 0 : items.size() - 1);
  for (auto item : items) size += item.size();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size);
  auto append = [&](std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); };
  bytes.push_back('{');
  // Runs one step past the last member, so that an array whose key sorts last is still written.
  for (std::size_t i = 0; i <= members.size(); ++i) {
    if (i == list_at) {
      if (i > 0) bytes.push_back(',');
      append(list_head);
      bytes.push_back('[');
      for (std::size_t k = 0; k < items.size(); ++k) {
        if (k > 0) bytes.push_back(',');
        append(items[k]);
      }
      bytes.push_back(']');
    }
    if (i == members.size()) break;
    bytes.push_back(',');
    // The first member takes its comma back unless the array already stands in front of it.
    if (i == 0 && list_at != 0) bytes.pop_back();
    append(members[i]);
  }
  bytes.push_back('}');
  return Value::binary(std::move(bytes), kRawJsonSubtype);
}

std::optional<std::string_view> raw_json_text(const Value& value) { return raw_text(value); }
std::optional<std::string_view> raw_json_text(const OrderedValue& value) { return raw_text(value); }

std::string write(const Value& value) {
  Writer w;
  // A reply assembled from a large ready text grows its buffer once.
  if (value.is_object()) {
    std::size_t raw = 0;
    // Looks at direct members only; a ready text nested deeper is not counted. The added 64 KiB
    // leave room for the rest of the document.
    for (const auto& [key, member] : value.items())
      if (auto text = raw_text(member)) raw += text->size();
    if (raw > 0) w.reserve(raw + 64 * 1024);
  }
  w.value(value);
  return w.take();
}

std::string write(const OrderedValue& value) {
  Writer w;
  w.value(value);
  return w.take();
}

namespace {

// Lays out compact text, so both forms share one writer and its escaping.
std::string indent_compact(const std::string& compact, int indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth * indent), ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    // Strings are copied whole, so that brackets, commas and colons inside them are not taken for
    // structure.
    if (c == '"') {
      std::size_t end = i + 1;
      // Bounded even though the writer's own text always closes its strings.
      while (end < compact.size() && compact[end] != '"') end += compact[end] == '\\' ? 2 : 1;
      end = std::min(end, compact.size() - 1);
      out.append(compact, i, end - i + 1);
      i = end;
    } else if (c == '{' || c == '[') {
      out.push_back(c);
      char close = c == '{' ? '}' : ']';
      // An empty container is finished here at once, so it neither changes depth nor gets a line
      // break.
      if (i + 1 < compact.size() && compact[i + 1] == close) {
        out.push_back(close);
        ++i;
      } else {
        ++depth;
        newline();
      }
    } else if (c == '}' || c == ']') {
      // Drops the level before the line break, so that the bracket lines up with the line that
      // opened it.
      --depth;
      newline();
      out.push_back(c);
    } else if (c == ',') {
      out.push_back(c);
      newline();
    } else if (c == ':') {
      out += ": ";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string write_indented(const Value& value, int indent) { return indent_compact(write(value), indent); }
std::string write_indented(const OrderedValue& value, int indent) {
  return indent_compact(write(value), indent);
}

}  // namespace tessarix::json
