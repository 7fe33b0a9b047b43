// The smallest GGUF model the studio takes: a version 3 header with its
// architecture, a name, a small vocabulary and the given 32-bit integer
// entries, then one tensor of one 32-bit float. The name sets the files'
// digests apart.
//
//   testkit::write_file(dir / "m.gguf", testkit::tiny_gguf("chat"));
//   tiny_gguf("7b", {{"qwen2.context_length", 32768}});
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessarix::testkit {

inline std::string tiny_gguf(const std::string& name = "test-model",
                             const std::vector<std::pair<std::string, std::uint32_t>>& numbers = {}) {
  std::string out = "GGUF";
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u64 = [&](std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); };
  auto text = [&](const std::string& s) {
    u64(s.size());
    out += s;
  };
  constexpr std::uint32_t kU32 = 4, kString = 8, kArray = 9;
  u32(3);
  u64(1);
  u64(3 + numbers.size());
  text("general.architecture");
  u32(kString);
  text("qwen2");
  text("general.name");
  u32(kString);
  text(name);
  text("tokenizer.ggml.tokens");
  u32(kArray);
  u32(kString);
  u64(3);
  for (const char* t : {"a", "bc", "def"}) text(t);
  for (const auto& [key, value] : numbers) {
    text(key);
    u32(kU32);
    u32(value);
  }
  // One tensor: a single F32 at the start of the data, which begins at the
  // next multiple of the default alignment (32).
  text("token_embd.weight");
  u32(1);
  u64(1);
  u32(0);
  u64(0);
  out.append((32 - out.size() % 32) % 32, '\0');
  out.append(4, '\0');
  return out;
}

}  // namespace tessarix::testkit
