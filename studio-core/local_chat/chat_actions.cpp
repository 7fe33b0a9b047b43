/*
 * Unpacks the arguments of the language model actions, calls the matching studio function and
 * hands back its JSON reply or error. Chat text goes out twice: fragments as events while the
 * answer forms, then the whole answer as the reply. Stopping merely sets a flag on the shared
 * studio object and returns at once.
 */
#include "studio-core/local_chat/chat_actions.h"

#include <cstdint>
#include <limits>

#include "studio-core/local_chat/llama_engine.h"
#include "studio-core/local_chat/local_chat.h"
#include "studio-core/studio/actions.h"

namespace tessarix::studio {

Result<json::Value> act_chat(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string text, c.str("text"));
  const StudioDesk& desk = c.desk;
  TX_ASSIGN_OR_RETURN(std::string answer, run_local_chat(c.studio, text, [&desk](const std::string& fragment) {
                        if (desk.emit_event) desk.emit_event("chat-fragment", json::Value(fragment));
                      }));
  return json::Value(std::move(answer));
}

Result<json::Value> act_stop_chat(ActionCall& c) {
  c.studio.chat_stop = true;
  return empty_reply();
}

Result<json::Value> act_clear_chat(ActionCall& c) {
  TX_TRY(clear_chat_history(c.studio));
  return empty_reply();
}

Result<json::Value> act_expand_h3_prompt(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string prompt, c.str("prompt"));
  const json::Value& mode = studio_arg(c.args, "mode");
  // A mode that is not a string falls back to t2v.
  return expand_h3_prompt(c.studio, prompt, mode.is_string() ? mode.get_ref<const std::string&>() : "t2v");
}

Result<json::Value> act_start_llama(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  const json::Value& arg = studio_arg(c.args, "context");
  // None: the start picks a context that fits the model and the assistant.
  std::optional<std::uint32_t> context;
  if (arg.is_number_unsigned()) {
    // 4294967295 is the largest value taken; 4294967296 would wrap to 0 in the cast, so it is
    // refused.
    if (arg.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return Error("out of range integral type conversion attempted");
    context = static_cast<std::uint32_t>(arg.get<std::uint64_t>());
  }
  return start_llama_server(c.studio, id, context, c.flag("cpu"));
}

}  // namespace tessarix::studio
