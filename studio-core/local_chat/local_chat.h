// The studio's local chat with the running llama.cpp server: one stored
// conversation, answers streamed fragment by fragment to whoever listens,
// and the prompt expansion for the Tela video model.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/local_chat/chat_stream.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

// Process-wide so that tests can shorten them.
struct ChatLimits {
  std::chrono::milliseconds chat_request{180'000};  // one whole streamed answer
  std::chrono::milliseconds expand_request{45'000};
};
ChatLimits& chat_limits();

inline constexpr std::size_t kMaxChatTextBytes = 32000;

// Called with every text fragment as it arrives, on the chat's thread.
using FragmentSink = std::function<void(const std::string& fragment)>;

// The `chat` action: the stored conversation plus `text` to the local
// server, the answer streamed to `on_fragment`, the grown conversation
// stored, the whole answer returned.
Result<std::string> run_local_chat(Studio& studio, const std::string& text, const FragmentSink& on_fragment);

// The modes the expansion has its own wording for, the default first, and
// the sources its reply names.
std::vector<std::string_view> h3_expansion_modes();
inline constexpr std::array<std::string_view, 2> kExpansionSources{"local_llm", "template"};

// The `expand_h3_prompt` action: {prompt, source}.
Result<json::Value> expand_h3_prompt(Studio& studio, std::string_view prompt, std::string_view mode);

// Empties the stored conversation; refused while the engine lock is held.
Status clear_chat_history(Studio& studio);

}  // namespace tessarix::studio
