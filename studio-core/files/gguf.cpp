/*
 * Reads the header of a GGUF model file without loading its tensor data. Both header passes go
 * through a bounded forward reader, which must consume each field in file order, since nothing but
 * the fields themselves says where the next one begins. The strict pass returns an error for the
 * first thing wrong; the lenient one gathers a few sizes and leaves unset what it could not find.
 * From those sizes come the memory needed per token of context and a context length to start with.
 */
#include "studio-core/files/gguf.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace tessarix::studio {

namespace {

// GGUF value types.
enum : std::uint32_t { kU8 = 0, kI8, kU16, kI16, kU32, kI32, kF32, kBool, kString, kArray, kU64, kI64, kF64 };

// A header is read only this far: real ones hold a vocabulary of a few
// hundred thousand strings, nothing near these.
constexpr std::uint64_t kMaxEntries = 1u << 16;
constexpr std::uint64_t kMaxString = 1u << 20;
constexpr std::uint64_t kMaxArray = 1u << 24;
constexpr std::uint64_t kMaxTensors = 1u << 20;
constexpr std::uint32_t kMaxDims = 4;  // llama.cpp's own limit
constexpr std::uint32_t kDefaultAlignment = 32;

std::uint64_t fixed_size(std::uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    // Zero means no fixed size: strings, arrays and unknown types, which value() must tell apart
    // itself.
    default: return 0;
  }
}

// Forward-only cursor over the file. A failed read leaves the stream failed, so later reads fail
// too and callers may take several fields before testing them.
class Reader {
 public:
  explicit Reader(const std::filesystem::path& file) : in_(file, std::ios::binary) {
    std::error_code ec;
    size_ = std::filesystem::file_size(file, ec);
    // Without a size skip() has no bound, so a failed lookup makes ok() false as well.
    if (ec) in_.setstate(std::ios::failbit);
  }
  bool ok() const { return static_cast<bool>(in_); }
  std::uint64_t size() const { return size_; }
  std::uint64_t position() { return static_cast<std::uint64_t>(in_.tellg()); }

  template <class T>
  std::optional<T> take() {
    char bytes[sizeof(T)];
    if (!in_.read(bytes, sizeof(T))) return std::nullopt;
    T value{};
    std::memcpy(&value, bytes, sizeof(T));  // little-endian, as GGUF and the machines it runs on
    return value;
  }
  std::optional<std::string> text() {
    auto n = take<std::uint64_t>();
    // The length comes from the file, so it is capped before the string is allocated.
    if (!n || *n > kMaxString) return std::nullopt;
    std::string s(*n, '\0');
    if (!in_.read(s.data(), static_cast<std::streamsize>(*n))) return std::nullopt;
    return s;
  }
  // A seek past the end succeeds on its own; a skip past it fails here.
  bool skip(std::uint64_t bytes) {
    // The remaining bytes are compared by subtraction, after at > size_ is ruled out, so neither
    // side can wrap around.
    std::uint64_t at = position();
    if (!in_ || at > size_ || bytes > size_ - at) return false;
    return static_cast<bool>(in_.seekg(static_cast<std::streamoff>(bytes), std::ios::cur));
  }

  // Reads one value: outer none when the header is cut or malformed, inner
  // none for a value that is no non-negative integer.
  std::optional<std::optional<std::uint64_t>> value(std::uint32_t type) {
    using Out = std::optional<std::optional<std::uint64_t>>;
    // A bare nullopt here is the outer none, a failed read; an empty inner optional is a value
    // read but unusable. An int8 of -1 gives the second, and parsing goes on.
    auto as = [](auto v) -> Out {
      if (!v) return std::nullopt;
      if (*v < 0) return std::optional<std::uint64_t>();
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v));
    };
    switch (type) {
      case kU8: return as(take<std::uint8_t>());
      case kI8: return as(take<std::int8_t>());
      case kU16: return as(take<std::uint16_t>());
      case kI16: return as(take<std::int16_t>());
      case kU32: return as(take<std::uint32_t>());
      case kI32: return as(take<std::int32_t>());
      case kU64: return as(take<std::uint64_t>());
      case kI64: return as(take<std::int64_t>());
      case kF32: case kF64: case kBool:
        if (!skip(fixed_size(type))) return std::nullopt;
        return std::optional<std::uint64_t>();
      case kString:
        if (!text()) return std::nullopt;
        return std::optional<std::uint64_t>();
      case kArray: {
        auto inner = take<std::uint32_t>();
        auto count = take<std::uint64_t>();
        if (!inner || !count || *count > kMaxArray) return std::nullopt;
        // Elements of fixed size are skipped in one seek. The product cannot overflow: at most 8 *
        // 2^24 bytes, 128 MiB.
        if (std::uint64_t size = fixed_size(*inner)) {
          if (!skip(size * *count)) return std::nullopt;
        } else {
          // Arrays of arrays end here too, so a file cannot drive this into recursion.
          if (*inner != kString) return std::nullopt;
          // Each string carries its own length, so they must be walked one by one to find the
          // array's end.
          for (std::uint64_t i = 0; i < *count; ++i)
            if (!text()) return std::nullopt;
        }
        return std::optional<std::uint64_t>();
      }
      default:
        return std::nullopt;
    }
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

}  // namespace

// Checks run in file order and stop at the first failure. Tensor contents, types and dimension
// sizes are not judged, only that their fields are present.
Status check_gguf_file(const std::filesystem::path& file) {
  Reader r(file);
  if (!r.ok()) return Error("the file cannot be read");
  auto magic = r.take<std::uint32_t>();
  if (!magic || *magic != 0x46554747u) return Error("the file does not begin with GGUF");
  auto version = r.take<std::uint32_t>();
  if (!version) return Error("the header is cut short before its version");
  if (*version < 2 || *version > 3) return Error("GGUF version " + std::to_string(*version) + " is not 2 or 3");
  auto tensors = r.take<std::uint64_t>();
  auto entries = r.take<std::uint64_t>();
  if (!tensors || !entries) return Error("the header is cut short before its counts");
  if (*tensors == 0) return Error("the file holds no tensors");
  // Both counts bound the loops below, so they are limited before either starts.
  if (*tensors > kMaxTensors || *entries > kMaxEntries) return Error("the header's counts are out of range");

  std::uint64_t alignment = kDefaultAlignment;
  for (std::uint64_t i = 0; i < *entries; ++i) {
    auto key = r.text();
    auto type = r.take<std::uint32_t>();
    if (!key || !type) return Error("the metadata is cut short at entry " + std::to_string(i));
    // Even an entry nobody uses has to be read, to reach the next key.
    auto v = r.value(*type);
    if (!v) return Error("the metadata entry " + *key + " is cut short or of an unknown type");
    if (*key == "general.alignment") {
      // A power of two shares no bit with the number below it: 32 & 31 is 0, while 48 & 47 is 32.
      // Zero would pass that test and then divide by zero below, so it is refused apart.
      if (*type != kU32 || !*v || **v == 0 || (**v & (**v - 1)) != 0)
        return Error("general.alignment is not a power of two");
      alignment = **v;
    }
  }

  std::uint64_t last_offset = 0;
  for (std::uint64_t i = 0; i < *tensors; ++i) {
    auto name = r.text();
    auto dims = r.take<std::uint32_t>();
    if (!name || !dims) return Error("the tensor list is cut short at tensor " + std::to_string(i));
    if (*dims == 0 || *dims > kMaxDims) return Error("tensor " + *name + " has " + std::to_string(*dims) + " dimensions");
    for (std::uint32_t d = 0; d < *dims; ++d)
      if (!r.take<std::uint64_t>()) return Error("the tensor list is cut short at tensor " + *name);
    auto type = r.take<std::uint32_t>();
    auto offset = r.take<std::uint64_t>();
    if (!type || !offset) return Error("the tensor list is cut short at tensor " + *name);
    // The metadata precedes the tensor list, so alignment has its final value here.
    if (*offset % alignment != 0) return Error("tensor " + *name + " is not aligned");
    last_offset = std::max(last_offset, *offset);
  }
  const std::uint64_t end = r.position();
  // Rounds up to the next multiple: end 1000 with alignment 32 leaves 8 over, adds 24 and gives
  // 1024. The outer modulo keeps an end already on a boundary where it is.
  const std::uint64_t data = end + (alignment - end % alignment) % alignment;
  // Offsets count from data. The first test keeps the subtraction from wrapping; the second wants
  // the furthest tensor to start inside the file. With 2000 bytes and data at 1024, offset 960
  // passes and 992 fails.
  if (data >= r.size() || last_offset >= r.size() - data) return Error("the tensor data is cut short");
  return {};
}

// Never reports an error: an unreadable or foreign file gives empty facts, and a header cut midway
// still yields what was read before the cut.
GgufFacts read_gguf_facts(const std::filesystem::path& file) {
  GgufFacts facts;
  Reader r(file);
  if (!r.ok()) return facts;
  auto magic = r.take<std::uint32_t>();
  if (!magic || *magic != 0x46554747u) return facts;  // "GGUF"
  auto version = r.take<std::uint32_t>();
  auto tensors = r.take<std::uint64_t>();
  auto entries = r.take<std::uint64_t>();
  if (!version || *version < 2 || !tensors || !entries || *entries > kMaxEntries) return facts;
  std::string arch;
  std::map<std::string, std::uint64_t> numbers;
  for (std::uint64_t i = 0; i < *entries; ++i) {
    auto key = r.text();
    auto type = r.take<std::uint32_t>();
    if (!key || !type) break;
    // value() discards text, so this string is taken here; the continue matters because its bytes
    // are already consumed.
    if (*key == "general.architecture" && *type == kString) {
      auto name = r.text();
      if (!name) break;
      arch = *name;
      continue;
    }
    auto v = r.value(*type);
    if (!v) break;
    if (*v) numbers[*key] = **v;
  }
  if (arch.empty()) return facts;
  // Looked up only after the loop, because the keys start with the architecture's name, which may
  // come after them in the file.
  auto get = [&](const char* name) -> std::optional<std::uint64_t> {
    auto it = numbers.find(arch + "." + name);
    return it == numbers.end() ? std::nullopt : std::optional(it->second);
  };
  facts.context_length = get("context_length");
  facts.block_count = get("block_count");
  facts.embedding_length = get("embedding_length");
  facts.head_count = get("attention.head_count");
  facts.head_count_kv = get("attention.head_count_kv");
  // Without a count of its own, every attention head is taken to have its own K and V.
  if (!facts.head_count_kv) facts.head_count_kv = facts.head_count;
  return facts;
}

// None when a needed size is missing or the head count is zero. For example 32 blocks, embedding
// 4096, 32 heads and 8 KV heads give a head size of 128 and 4 * 32 * 8 * 128 = 131072 bytes per
// token.
std::optional<std::uint64_t> kv_bytes_per_token(const GgufFacts& f) {
  if (!f.block_count || !f.embedding_length || !f.head_count || !f.head_count_kv || *f.head_count == 0)
    return std::nullopt;
  const std::uint64_t head_dim = *f.embedding_length / *f.head_count;
  // K and V, two bytes each, for every layer's KV heads.
  return 2 * 2 * *f.block_count * *f.head_count_kv * head_dim;
}

std::uint32_t default_llama_context(const GgufFacts& facts, std::optional<std::uint64_t> ram_bytes) {
  std::uint64_t context = kAssistantContext;
  // A stated length under 512 is ignored rather than obeyed.
  if (facts.context_length && *facts.context_length >= 512) context = std::min(context, *facts.context_length);
  // Halves until the cache fits an eighth of the memory or the context is 2048 or less. At 131072
  // bytes per token and 8 GiB, 16384 needs 2 GiB and drops to 8192, which exactly fits 1 GiB. With
  // either figure unknown, memory sets no limit.
  if (auto per_token = kv_bytes_per_token(facts); per_token && ram_bytes)
    while (context > 2048 && *per_token * context > *ram_bytes / 8) context /= 2;
  return static_cast<std::uint32_t>(context);
}

}  // namespace tessarix::studio
