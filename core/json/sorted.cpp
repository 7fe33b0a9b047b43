#include <algorithm>
#include <charconv>
#include <deque>
#include <forward_list>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/text_rules.h"
#include "core/json/writer.h"

namespace tessarix::json {

namespace {

// Writes the text of one document as write(parse(text)) would, straight
// from the bytes. It takes only the plain forms of JSON and gives up
// (false) on anything else: a syntax error, a key given twice, deep
// nesting, a \u escape, a number that is not a plain 64-bit integer or a
// finite double. Giving up is always safe, since the caller then parses the
// document, and so gets the same text, or the same error, the slow way.
class SortedWriter {
 public:
  SortedWriter(std::string_view text, std::string& out) : text_(text), out_(out) {}

  bool document() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return at_ == text_.size();
  }

 private:
  // Far below the reader's own limit, so that limit never decides here.
  static constexpr int kDepth = 64;

  struct Member {
    std::string_view key;   // as it compares: the decoded bytes
    std::size_t begin = 0;  // `"key":value` in out_
    std::size_t end = 0;
  };

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    out_.append(word);
    at_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        std::string_view decoded;
        if (!string(decoded)) return false;
        put_string(decoded);
        return true;
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // The decoded bytes of the string at at_: a view into the text when it
  // has no escape, else into scratch storage that lives as long as *this.
  bool string(std::string_view& decoded) {
    const std::size_t start = ++at_;
    std::string* copy = nullptr;
    std::size_t run = start;
    for (;;) {
      if (at_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(text_, at_);
        if (n == 0) return false;
        at_ += n;
        continue;
      }
      if (c != '\\') {
        ++at_;
        continue;
      }
      if (at_ + 1 >= text_.size()) return false;
      const char plain = detail::simple_escape(text_[at_ + 1]);
      if (plain == 0) return false;  // \u and anything else
      if (!copy) copy = &scratch_.emplace_front();
      copy->append(text_.substr(run, at_ - run));
      copy->push_back(plain);
      at_ += 2;
      run = at_;
    }
    if (copy) {
      copy->append(text_.substr(run, at_ - run));
      decoded = *copy;
    } else {
      decoded = text_.substr(start, at_ - start);
    }
    ++at_;  // the closing quote
    return true;
  }

  // A string read without escapes is checked UTF-8 with nothing to escape:
  // the writer would put it out byte for byte.
  void put_string(std::string_view decoded) {
    if (decoded.data() >= text_.data() && decoded.data() < text_.data() + text_.size()) {
      out_.push_back('"');
      out_.append(decoded);
      out_.push_back('"');
    } else {
      append_string(out_, decoded);
    }
  }

  bool number() {
    const std::size_t start = at_;
    const detail::NumberScan scan = detail::scan_number_text(text_, at_);
    if (scan.fault != detail::NumberScan::Fault::none) return false;
    at_ = scan.end;
    const bool integral = scan.integral;
    const std::string_view t = text_.substr(start, at_ - start);
    if (integral) {
      // Written back as it stands, which is what the writer prints for it;
      // -0 and integers beyond 64 bits read as doubles.
      const bool negative = t.front() == '-';
      const std::string_view digits = negative ? t.substr(1) : t;
      std::uint64_t mag = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
      if (ec != std::errc() || p != digits.data() + digits.size()) return false;
      if (negative && (mag == 0 || mag > (std::uint64_t{1} << 63))) return false;
      out_.append(t);
      return true;
    }
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(d)) return false;
    out_ += format_f64(d);
    return true;
  }

  bool array(int depth) {
    if (depth > kDepth) return false;
    ++at_;
    out_.push_back('[');
    skip_space();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      out_.push_back(']');
      return true;
    }
    for (;;) {
      skip_space();
      if (!value(depth)) return false;
      skip_space();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == ']') break;
      if (c != ',') return false;
      out_.push_back(',');
    }
    out_.push_back(']');
    return true;
  }

  bool object(int depth) {
    if (depth > kDepth) return false;
    ++at_;
    const std::size_t open = out_.size();
    out_.push_back('{');
    skip_space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      out_.push_back('}');
      return true;
    }
    if (members_.size() < static_cast<std::size_t>(depth)) members_.resize(depth);
    std::vector<Member>& members = members_[depth - 1];
    members.clear();
    bool ascending = true;
    for (;;) {
      skip_space();
      if (at_ >= text_.size() || text_[at_] != '"') return false;
      Member m;
      if (!string(m.key)) return false;
      skip_space();
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      skip_space();
      if (!members.empty()) {
        out_.push_back(',');
        if (!(members.back().key < m.key)) ascending = false;
      }
      m.begin = out_.size();
      put_string(m.key);
      out_.push_back(':');
      if (!value(depth)) return false;
      m.end = out_.size();
      members.push_back(m);
      skip_space();
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == '}') break;
      if (c != ',') return false;
    }
    if (!ascending) {
      // Laid out again in key order from a copy of what was written.
      std::stable_sort(members.begin(), members.end(),
                       [](const Member& a, const Member& b) { return a.key < b.key; });
      for (std::size_t i = 1; i < members.size(); ++i)
        if (members[i - 1].key == members[i].key) return false;  // the reader names it
      // Objects inside this one are done, so one buffer serves every level.
      moved_.assign(out_, open);
      out_.resize(open + 1);
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out_.push_back(',');
        out_.append(moved_, members[i].begin - open, members[i].end - members[i].begin);
      }
    }
    out_.push_back('}');
    return true;
  }

  std::string_view text_;
  std::string& out_;
  std::size_t at_ = 0;
  // Neither moves what a caller further up still holds: one list of
  // members per level, made as deep levels are first met, and a list of
  // decoded strings.
  std::deque<std::vector<Member>> members_;
  std::forward_list<std::string> scratch_;  // keys and strings that had escapes
  std::string moved_;
};

}  // namespace

bool append_sorted(std::string& out, std::string_view text) {
  const std::size_t size = out.size();
  if (SortedWriter(text, out).document()) return true;
  out.resize(size);
  return false;
}

Result<std::string> write_sorted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (SortedWriter(text, out).document()) {
    out.shrink_to_fit();  // texts like this are kept by the thousand
    return out;
  }
  TX_ASSIGN_OR_RETURN(Value value, parse(text));
  return write(value);
}

}  // namespace tessarix::json
