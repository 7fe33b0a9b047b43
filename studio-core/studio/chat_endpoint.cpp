/*
 * Copies the connection data of the running language model out of the engine slot, or returns none
 * if the process, its key or its model id is missing.
 */
#include "studio-core/studio/chat_endpoint.h"

#include "studio-core/processes/engine_process.h"

namespace tessarix::studio {

std::optional<LocalChatEndpoint> local_chat_endpoint(Studio& studio) {
  // Held until the return, so the process cannot be swapped through this lock while its fields are
  // copied.
  std::lock_guard slot(studio.llama_process.lock);
  auto& engine = studio.llama_process.process;
  if (!engine || !engine_running(*engine)) return std::nullopt;
  const json::Value& info = engine->stats;
  if (!info.is_object() || !engine->api_key) return std::nullopt;
  auto model_id = info.find("model_id");
  if (model_id == info.end() || !model_id->is_string()) return std::nullopt;
  LocalChatEndpoint endpoint;
  endpoint.base = engine->base_url;
  endpoint.model_id = model_id->get<std::string>();
  endpoint.api_key = *engine->api_key;
  if (auto c = info.find("context"); c != info.end()) {
    if (c->is_number_unsigned()) endpoint.context = c->get<std::uint64_t>();
    // A non-negative signed number counts as well; a negative one leaves the default of 2048.
    if (c->is_number_integer() && !c->is_number_unsigned() && c->get<std::int64_t>() >= 0)
      endpoint.context = static_cast<std::uint64_t>(c->get<std::int64_t>());
  }
  if (auto c = info.find("cpu"); c != info.end() && c->is_boolean()) endpoint.cpu = c->get<bool>();
  // Zero is treated as not known, so the field stays empty.
  if (auto t = info.find("trained_context"); t != info.end() && t->is_number_unsigned() && t->get<std::uint64_t>() > 0)
    endpoint.trained_context = t->get<std::uint64_t>();
  return endpoint;
}


}  // namespace tessarix::studio
