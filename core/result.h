// Errors as values. Every fallible operation returns Result<T>; a failure
// carries one fixed user-facing text plus the causes that led to it. The
// text is what callers show the owner; the chain is for logs and tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tessarix {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // The fixed text of this failure, as the owner sees it.
  const std::string& text() const { return text_; }
  // Lower-level explanations, outermost first.
  const std::vector<std::string>& causes() const { return causes_; }
  // The kind of failure, as a number the module that made the error gives
  // it (the HTTP client's, for one), so callers act on it without reading
  // texts; 0 when none. An error that wraps another without a kind of its
  // own takes the inner one's.
  int kind() const { return kind_; }
  Error& with_kind(int kind) & {
    kind_ = kind;
    return *this;
  }
  Error&& with_kind(int kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  // Adds an explanation below the ones already present.
  Error& because(std::string cause) & {
    causes_.push_back(std::move(cause));
    return *this;
  }
  Error&& because(std::string cause) && {
    causes_.push_back(std::move(cause));
    return std::move(*this);
  }
  // Wraps another error: its text and its causes become our causes.
  Error&& because(const Error& inner) && {
    causes_.push_back(inner.text_);
    causes_.insert(causes_.end(), inner.causes_.begin(), inner.causes_.end());
    if (kind_ == 0) kind_ = inner.kind_;
    return std::move(*this);
  }

  // "top: cause: cause"
  std::string chain() const {
    std::string out = text_;
    for (const auto& c : causes_) {
      out += ": ";
      out += c;
    }
    return out;
  }

  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  std::vector<std::string> causes_;
  int kind_ = 0;
};

// Stops the program: an internal invariant does not hold. Never used for
// outside input, which always yields an Error.
[[noreturn]] inline void invariant_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "invariant violated: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

#define TX_CHECK(cond, what)                                              \
  do {                                                                    \
    if (!(cond)) ::tessarix::invariant_failed((what), __FILE__, __LINE__); \
  } while (0)

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<T, Error>, "Result<Error> is meaningless");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    TX_CHECK(!ok(), "error() of a successful result");
    return std::get<1>(v_);
  }
  Error&& error() && {
    TX_CHECK(!ok(), "error() of a successful result");
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  T& checked_value() {
    TX_CHECK(ok(), "value() of a failed result");
    return std::get<0>(v_);
  }
  std::variant<T, Error> v_;
};

// Success or an Error, for operations with nothing to return.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    TX_CHECK(!ok(), "error() of a successful result");
    return *e_;
  }
  Error&& error() && {
    TX_CHECK(!ok(), "error() of a successful result");
    return std::move(*e_);
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace tessarix

#define TX_CONCAT_INNER(a, b) a##b
#define TX_CONCAT(a, b) TX_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define TX_TRY(expr)                                             \
  do {                                                           \
    auto&& tx_try_result_ = (expr);                              \
    if (!tx_try_result_.ok()) return std::move(tx_try_result_).error(); \
  } while (0)

// `lhs = value of expr`, or returns its error from the enclosing function.
#define TX_ASSIGN_OR_RETURN(lhs, expr)                                   \
  auto&& TX_CONCAT(tx_aor_, __LINE__) = (expr);                          \
  if (!TX_CONCAT(tx_aor_, __LINE__).ok())                                \
    return std::move(TX_CONCAT(tx_aor_, __LINE__)).error();              \
  lhs = std::move(TX_CONCAT(tx_aor_, __LINE__)).value()
