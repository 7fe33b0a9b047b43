// Reading members of outside JSON (hub replies, bundle manifests, records of
// any shape) without a throwing accessor: a missing member or one of another
// type counts as absent.
#pragma once

#include <optional>
#include <string>

#include "core/json/value.h"

namespace tessarix::studio {

inline const json::Value* json_member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline std::optional<std::string> json_text(const json::Value* object, const char* key) {
  const json::Value* v = object ? json_member(*object, key) : nullptr;
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace tessarix::studio
