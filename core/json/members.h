// Reading members of JSON that outside programs sent (replies, manifests,
// requests, records of any shape) without a throwing accessor: a missing
// member, or a value that is no object, is simply not there.
#pragma once

#include <string>
#include <string_view>

#include "core/json/value.h"

namespace tessarix::json {

// `J` is Value or OrderedValue.
template <class J>
const J* member(const J& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member, or a null value when it is not there: for chains of lookups
// that end in a type check.
template <class J>
const J& member_or_null(const J& object, std::string_view key) {
  static const J null;
  const J* v = member(object, key);
  return v ? *v : null;
}

// The member's text when it is a string; nothing for any other type.
template <class J>
const std::string* text_member(const J& object, std::string_view key) {
  const J* v = member(object, key);
  return v && v->is_string() ? v->template get_ptr<const std::string*>() : nullptr;
}

// The member's text, or "" when it is no string.
template <class J>
std::string text_or_empty(const J& object, std::string_view key) {
  const std::string* text = text_member(object, key);
  return text ? *text : std::string();
}

}  // namespace tessarix::json
