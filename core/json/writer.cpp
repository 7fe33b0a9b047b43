/*
 * Builds compact JSON text in one buffer, out_, with strings escaped and malformed UTF-8 replaced.
 * Two pieces of state decide where commas go: comma_ holds a flag for each open container, telling
 * whether it has an entry yet, and after_key_ tells that a key awaits its value. Calls must follow
 * the shape of the document, with a key before each value in an object and an end for each begin.
 * write_any walks a whole value through these same calls.
 */
#include "core/json/writer.h"

#include <cmath>

namespace tessarix::json {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_sequence_length(text, i);
      if (n != 0) {
        // The sequence stays in the pending run; the loop's own step moves past its last byte.
        i += n - 1;
        continue;
      }
      // A byte that is no UTF-8 would make the document unreadable.
      out.append(text.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      run = i + 1;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the pending run and starts the next one after the escaped byte.
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

// After a key no comma is due, since key has already placed it. At the top level there is no flag
// and so no comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!comma_.empty()) {
    if (comma_.back()) out_.push_back(',');
    comma_.back() = true;
  }
}

// A level that no reader would take makes the document unusable.
void Writer::enter_level() {
  if (static_cast<int>(comma_.size()) >= kMaxDepth) fail("recursion limit exceeded");
}

void Writer::begin_object() {
  // Has to come before the push, while comma_.back() is still the flag of the enclosing container.
  before_value();
  out_.push_back('{');
  comma_.push_back(false);
  enter_level();
}

// Needs an open object, since comma_ must not be empty here.
void Writer::key(std::string_view name) {
  if (comma_.back()) out_.push_back(',');
  comma_.back() = true;
  append_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::end_object() {
  comma_.pop_back();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  comma_.push_back(false);
  enter_level();
}

void Writer::end_array() {
  comma_.pop_back();
  out_.push_back(']');
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::number(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
}

void Writer::number(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
}

void Writer::number(double d) {
  if (!std::isfinite(d)) {
    // null calls before_value itself; a call here as well would put a second comma into an array.
    null();
    return;
  }
  before_value();
  out_ += format_f64(d);
}

namespace {

template <class J>
void write_any(Writer& w, const J& v) {
  switch (v.type()) {
    case J::value_t::boolean: w.boolean(v.template get<bool>()); return;
    case J::value_t::number_unsigned: w.number(v.template get<std::uint64_t>()); return;
    case J::value_t::number_integer: w.number(v.template get<std::int64_t>()); return;
    case J::value_t::number_float: w.number(v.template get<double>()); return;
    case J::value_t::string: w.string(v.template get_ref<const std::string&>()); return;
    case J::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_any(w, e);
      w.end_array();
      return;
    case J::value_t::object:
      w.begin_object();
      for (const auto& [k, e] : v.items()) {
        w.key(k);
        write_any(w, e);
      }
      w.end_object();
      return;
    case J::value_t::binary:
      // Binary data without the raw JSON mark ends up as null, as discarded values do.
      if (auto text = raw_json_text(v)) return w.raw(*text);
      break;
    case J::value_t::null:
    case J::value_t::discarded: break;
  }
  w.null();
}

}  // namespace

// Counts as one value for the commas; nesting inside the text is not added to the levels.
void Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
}

void Writer::value(const Value& v) { write_any(*this, v); }
void Writer::value(const OrderedValue& v) { write_any(*this, v); }

}  // namespace tessarix::json
