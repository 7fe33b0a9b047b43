/*
 * Decides in one forward pass whether a text is a single JSON object, without building a value. A
 * Checker holds a cursor into the text: object_document starts the walk, value follows nested
 * containers in a loop, and key, string and number move the cursor past what they accept. A
 * refusal by one of those three ends the check. The text is borrowed, so its characters must stay
 * alive during the call.
 */
#include "src/studio_agent/json_check.h"

#include <cstdint>

#include "core/json/value.h"

namespace tessarix::studio_agent {

namespace {

class Checker {
 public:
  explicit Checker(std::string_view t) : p_(t.data()), end_(t.data() + t.size()), text_(t) {}

  bool object_document() {
    space();
    // The first character is tested here because value() alone would also accept [] or "x".
    if (p_ == end_ || *p_ != '{') return false;
    if (!value()) return false;
    space();
    // For {"a":1}} the walk ends with one brace left over, so the text is refused.
    return p_ == end_;
  }

 private:
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word) {
    // The length test comes first so that the view cannot reach past end_. The cursor moves on a
    // full match alone, which lets value() try three words from the same place.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool string() {
    ++p_;  // the opening quote
    for (;;) {
      // Plain ASCII runs are the common case.
      while (p_ < end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ == end_) return false;
        char e = *p_++;
        if (e == 'u') {
          if (end_ - p_ < 4 || !hex(p_[0]) || !hex(p_[1]) || !hex(p_[2]) || !hex(p_[3])) return false;
          p_ += 4;
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        continue;
      }
      // Takes a whole multi-byte character at once; a length of 0 means malformed, such as E5 AD
      // without its third byte.
      std::size_t len = json::utf8_sequence_length(text_, static_cast<std::size_t>(p_ - text_.data()));
      if (len == 0) return false;
      p_ += len;
    }
  }

  // Needs at least one character left, which value() has checked. For 01 this returns true after
  // the 0, and value() then refuses the 1 as neither comma nor closer.
  bool number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (digit(*p_)) {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    return true;
  }

  // One value, containers walked with an explicit stack of open kinds.
  bool value() {
    char stack[json::kMaxDepth];
    int depth = 0;
    for (;;) {
      space();
      if (p_ == end_) return false;
      char c = *p_;
      bool scalar = true;
      if (c == '{' || c == '[') {
        // Tested before the push, so at most kMaxDepth - 1 containers are open and the write stays
        // inside the stack.
        if (depth + 1 >= json::kMaxDepth) return false;
        stack[depth++] = c;
        ++p_;
        space();
        // An empty container is popped at once and then handled like a finished scalar.
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          --depth;
        } else {
          scalar = false;
          if (c == '{' && !key()) return false;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == '-' || digit(c)) {
        if (!number()) return false;
      } else if (!(literal("true") || literal("false") || literal("null"))) {
        return false;
      }
      if (!scalar) continue;
      // After a value: close containers, or step to the next member.
      for (;;) {
        if (depth == 0) return true;
        space();
        if (p_ == end_) return false;
        char open = stack[depth - 1];
        if (*p_ == ',') {
          ++p_;
          // After a comma an object needs a key, which refuses {"a":1,}. An array goes back for a
          // value, which refuses [1,] since ] starts none.
          if (open == '{' && !key()) return false;
          break;
        }
        if (*p_ != (open == '{' ? '}' : ']')) return false;
        ++p_;
        --depth;
      }
    }
  }

  // A member's key and its colon.
  bool key() {
    space();
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  const char* p_;
  const char* end_;
  std::string_view text_;
};

}  // namespace

bool is_json_object_text(std::string_view text) { return Checker(text).object_document(); }

}  // namespace tessarix::studio_agent
