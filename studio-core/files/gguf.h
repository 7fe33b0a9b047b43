// What a GGUF model's header says about the context it can run with: its
// training context and the sizes that fix its KV cache per token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace tessarix::studio {

struct GgufFacts {
  std::optional<std::uint64_t> context_length;  // the training context
  std::optional<std::uint64_t> block_count;
  std::optional<std::uint64_t> embedding_length;
  std::optional<std::uint64_t> head_count;
  std::optional<std::uint64_t> head_count_kv;
};

// The facts of the file's header; each absent where the file is no GGUF,
// cannot be read or does not say. Never fails.
GgufFacts read_gguf_facts(const std::filesystem::path& file);

// Whether the file is a GGUF model llama.cpp can open: version 2 or 3, its
// metadata and tensor list whole, at least one tensor, and every tensor's
// data starting inside the file. The error says in English where it fails
// ("the tensor list is cut short").
Status check_gguf_file(const std::filesystem::path& file);

// Bytes of a 16-bit KV cache per token of context, when the header tells.
std::optional<std::uint64_t> kv_bytes_per_token(const GgufFacts& facts);

// The context the assistant is given room in: its fixed prompt and tool
// list take about 1,600 tokens, a reply 512, and a few turns with their
// tool results several thousand more.
inline constexpr std::uint32_t kAssistantContext = 8192;

// The context of a start that names none: kAssistantContext, no more than
// the model was trained for, halved (down to 2048) while its KV cache
// would take more than an eighth of the machine's memory.
std::uint32_t default_llama_context(const GgufFacts& facts, std::optional<std::uint64_t> ram_bytes);

}  // namespace tessarix::studio
