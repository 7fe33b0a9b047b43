// What the language-model API refuses before the engine sees it: a body
// nested past the readers' limit (llama-server's own parse of it crashes
// the engine), and a messages request of the wrong shape (llama-server
// holds its only slot for minutes on a member of the wrong type instead of
// refusing it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"

namespace tessarix::local_api {

// The message of a 400 for this body on this path, or nothing when it goes
// on to the engine. Malformed text goes on on the OpenAI paths: the engine
// answers it itself.
std::optional<std::string> llm_request_refusal(std::string_view path, std::string_view body);

// What is wrong with a messages request, naming the member
// ("messages[0].content 须是文字或内容块列表"), or nothing when the engine can
// take it. Members the engine does not read are not looked at; null counts
// as absent for optional ones.
std::optional<std::string> anthropic_request_problem(const json::Value& body);

}  // namespace tessarix::local_api
