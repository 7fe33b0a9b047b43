// The local language model: llama.cpp's server started on a free loopback
// port with a GGUF model from the library, and the connection data that
// the chat, the prompt expansion and the loopback APIs use to reach it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/studio/chat_endpoint.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

// Process-wide so that tests can shorten the health wait.
struct LlamaLaunchSettings {
  double health_seconds = 120;
};
LlamaLaunchSettings& llama_launch_settings();

// "gguf-" and the first 16 characters of the digest; none when shorter.
std::optional<std::string> llama_model_alias(std::string_view sha);

// The `start_llama` action: (re)starts the server for library model `id`
// and returns its information object {context, cpu, model_id}, `context`
// being what the server runs with. Without a context asked for, the model
// gets default_llama_context. Every check that can refuse runs before a
// running engine is stopped.
Result<json::Value> start_llama_server(Studio& studio, const std::string& id, std::optional<std::uint32_t> context,
                                       bool cpu);

}  // namespace tessarix::studio
