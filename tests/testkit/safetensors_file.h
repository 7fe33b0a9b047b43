// The smallest safetensors model the studio takes: one U8 tensor "weight"
// whose bytes are `data`, its header padded with spaces to a multiple of 8
// as writers do. The data sets the files' digests and sizes apart.
//
//   testkit::write_file(dir / "m.safetensors", testkit::tiny_safetensors());
//   tiny_safetensors(4000, 'w');   // 4,000 bytes of 'w' as its data
//   out << safetensors_head(n);    // then n bytes of data, written by the caller
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessarix::testkit {

// The 8-byte header length and the header of such a file holding `size`
// bytes of data.
inline std::string safetensors_head(std::uint64_t size) {
  const std::string n = std::to_string(size);
  std::string header = R"({"weight":{"dtype":"U8","shape":[)" + n + R"(],"data_offsets":[0,)" + n + "]}}";
  header.append((8 - header.size() % 8) % 8, ' ');
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((static_cast<std::uint64_t>(header.size()) >> (8 * i)) & 0xFF);
  return out + header;
}

inline std::string tiny_safetensors(std::string_view data = "weights") {
  return safetensors_head(data.size()) + std::string(data);
}

inline std::string tiny_safetensors(std::size_t size, char fill) { return tiny_safetensors(std::string(size, fill)); }

}  // namespace tessarix::testkit
