// Where the running local language model answers: the llama.cpp server's
// address, model id and key, read from the studio's engine slot. The chat,
// the prompt expansion and the loopback APIs reach it through this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "studio-core/studio/studio.h"

namespace tessarix::studio {

inline constexpr std::uint32_t kDefaultChatContext = 2048;

// What a client needs to talk to the running server.
struct LocalChatEndpoint {
  std::string base;  // "http://127.0.0.1:<port>"
  std::string model_id;
  std::string api_key;
  std::uint64_t context = kDefaultChatContext;
  bool cpu = false;
  // The model's training context, when its header says: no start runs it
  // at more.
  std::optional<std::uint64_t> trained_context = std::nullopt;
};

// The running server's connection data, or none when no usable server
// runs. Never fails; takes only the slot's lock.
std::optional<LocalChatEndpoint> local_chat_endpoint(Studio& studio);

}  // namespace tessarix::studio
