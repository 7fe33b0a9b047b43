// Reading members of JSON that outside programs sent: a missing member, or
// one of another type, is simply not there.
#pragma once

#include <string>

#include "core/json/value.h"
#include "studio-core/install/json_members.h"

namespace tessarix::studio_agent {

inline const json::Value* member(const json::Value& v, const char* key) { return studio::json_member(v, key); }

inline const std::string* text_member(const json::Value& v, const char* key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace tessarix::studio_agent
