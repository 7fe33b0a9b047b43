// Reading a finished task's reply: the result links it holds and the
// extension each downloaded result is kept under.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace tessarix::cloud_studio {

// The result links of a task reply (inside "result" when it has one),
// each once, in the order first found.
std::vector<std::string> collect_result_urls(const json::OrderedValue& reply);

// The extension of a downloaded result: from its Content-Type, else its
// link, else the job's mode.
std::string result_extension(std::optional<std::string_view> content_type, std::string_view link,
                             std::string_view mode);

}  // namespace tessarix::cloud_studio
