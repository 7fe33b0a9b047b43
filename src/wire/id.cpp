/*
 * Reads an identifier as text or as an unsigned integer and keeps that form, so writing it back
 * does not turn 7 into "7".
 */
#include "src/wire/id.h"

namespace tessarix::wire {

Result<Id> Id::read(const Value& v) { return json::read_json<Id>(v); }

std::optional<std::string> Id::identity() const {
  std::string text = is_number() ? std::to_string(std::get<std::uint64_t>(v_)) : std::get<std::string>(v_);
  // Numbers are already text here, so one test covers 0, "0" and the empty default Id; "00" still
  // counts as an identifier.
  if (text.empty() || text == "0") return std::nullopt;
  return text;
}

Value Id::to_json() const {
  if (is_number()) return Value(std::get<std::uint64_t>(v_));
  return Value(std::get<std::string>(v_));
}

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
    // A negative or fractional number matches neither form and falls through to the error below.
    if (n.type == Number::Type::unsigned_integer) return wire::Id(n.u);
  }
  return Error("invalid record").because("data did not match any variant of untagged enum Id");
}
