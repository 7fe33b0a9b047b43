/*
 * Opens the file once and checks it from the outside in: file type, header length, header text,
 * JSON, then where each tensor lies. The order matters: the length is bounded before memory is
 * taken for it, and sizes are compared before they are subtracted. HeaderCodec turns the header
 * into a map of tensors, which the last stage sorts by offset and walks, with dtype_bits and
 * tensor_bytes giving the size to expect. No tensor data is read.
 */
#include "studio-core/files/safetensors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/errors/system_error.h"
#include "core/fs/read_file.h"
#include "core/json/json.h"
#include "studio-core/files/file_io.h"

namespace tessarix::studio {

namespace {

// An empty `shape` is one element, the product over no dimensions. `data_offsets` may have any
// length here; check_safetensors_file wants exactly two.
struct Tensor {
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint64_t> data_offsets;
};

const json::Record<Tensor>& tensor_record() {
  static const auto r = json::Record<Tensor>("TensorInfo")
                            .required("dtype", &Tensor::dtype)
                            .required("shape", &Tensor::shape, json::SequenceOf<json::Usize>{})
                            .required("data_offsets", &Tensor::data_offsets, json::SequenceOf<json::Usize>{});
  return r;
}

using Tensors = std::map<std::string, Tensor>;

// The header's object: tensors by name (a name given twice keeps its later
// entry, as the loader's map does) and the optional map of texts.
struct HeaderCodec {
  static Result<Tensors> read(json::Source& s) {
    TX_TRY(s.begin_object("a map"));
    Tensors out;
    for (;;) {
      TX_ASSIGN_OR_RETURN(std::optional<std::string> key, s.next_key());
      if (!key) break;
      if (*key == "__metadata__") {
        // The texts are read only to check them and move past them; null is taken because the type
        // is optional.
        auto metadata = json::Codec<std::optional<std::map<std::string, std::string>>>{}.read(s);
        if (!metadata.ok()) return Error("__metadata__: " + metadata.error().text());
        continue;
      }
      auto tensor = json::RecordCodec<Tensor, &tensor_record>::read(s);
      if (!tensor.ok()) return Error("tensor `" + *key + "`: " + tensor.error().text());
      out.insert_or_assign(std::move(*key), std::move(*tensor));
    }
    TX_TRY(s.end_object());
    return out;
  }
};

// Bits per element of the dtypes the loader knows.
std::optional<std::uint64_t> dtype_bits(std::string_view dtype) {
  static const std::map<std::string_view, std::uint64_t> bits{
      {"BOOL", 8},    {"F4", 4},      {"F6_E2M3", 6}, {"F6_E3M2", 6},  {"U8", 8},
      {"I8", 8},      {"F8_E5M2", 8}, {"F8_E4M3", 8}, {"F8_E8M0", 8},  {"I16", 16},
      {"U16", 16},    {"F16", 16},    {"BF16", 16},   {"I32", 32},     {"U32", 32},
      {"F32", 32},    {"C64", 64},    {"F64", 64},    {"I64", 64},     {"U64", 64}};
  auto it = bits.find(dtype);
  return it == bits.end() ? std::nullopt : std::optional(it->second);
}

// The bytes a tensor's elements take; none when they overflow or do not
// end on a byte.
std::optional<std::uint64_t> tensor_bytes(const std::vector<std::uint64_t>& shape, std::uint64_t bits) {
  // Starting from the bits puts the whole product under the overflow check. F4 with shape [6] is
  // 24 bits, so 3 bytes; with [3] it is 12 bits, so none. A lone 0 dimension gives 0 bytes.
  std::uint64_t n = bits;
  for (std::uint64_t d : shape)
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  if (n % 8 != 0) return std::nullopt;
  return n / 8;
}

// Exactly `size` bytes at `offset`; false when the file is shorter.
Result<bool> read_exactly(int fd, char* out, std::uint64_t size, std::uint64_t offset) {
  const tessarix::fs::ReadAt r = tessarix::fs::read_fully_at(fd, out, static_cast<std::size_t>(size), offset);
  if (r.err != 0) return Error("the file cannot be read").because(tessarix::system_error(r.err));
  return r.got == size;
}

}  // namespace

Status check_safetensors_file(const std::filesystem::path& file) {
  // O_NONBLOCK lets a FIFO open without a writer, so that the type test below can refuse it;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return Error("the file cannot be read").because(tessarix::system_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error("the file cannot be read").because(tessarix::system_error(errno));
  if (!S_ISREG(st.st_mode)) return Error("the file is not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);

  unsigned char head[8];
  TX_ASSIGN_OR_RETURN(bool whole, read_exactly(fd.get(), reinterpret_cast<char*>(head), sizeof head, 0));
  // The second test matters if the file grew after fstat: `size` must be at least 8 for `room` not
  // to wrap.
  if (!whole || size < sizeof head) return Error("the file is shorter than its 8-byte header length");
  std::uint64_t length = 0;
  // The lowest byte comes first in the file, so the loop runs down from the highest: 02 01 and six
  // zeros give 1, then 1 * 256 + 2 = 258.
  for (int i = 7; i >= 0; --i) length = (length << 8) | head[i];
  if (length < 2 || length > kMaxSafetensorsHeader)
    return Error("the header length " + std::to_string(length) + " is not within 2..100000000");
  const std::uint64_t room = size - sizeof head;
  if (length > room)
    return Error("the header length " + std::to_string(length) + " runs past the end of the file (" +
                 std::to_string(room) + " bytes follow it)");

  std::string header(length, '\0');
  TX_ASSIGN_OR_RETURN(whole, read_exactly(fd.get(), header.data(), length, sizeof head));
  if (!whole) return Error("the file is cut short inside its header");
  if (!json::is_utf8(header)) return Error("the header is not UTF-8");
  // front() needs a non-empty header, which the minimum of 2 ensures. JSON allows space before the
  // object; this check does not.
  if (header.front() != '{') return Error("the header does not begin with \"{\"");
  auto tensors = json::read_text<Tensors>(header, HeaderCodec{});
  if (!tensors.ok()) return Error("the header is not a safetensors header: " + tensors.error().text());

  // The loader's own walk: tensors in the order of their offsets, each
  // starting where the one before it ended, the last ending at the end.
  struct Span {
    std::uint64_t begin, end;
    const std::string* name;
    const Tensor* tensor;
  };
  std::vector<Span> spans;
  for (const auto& [name, t] : *tensors) {
    if (t.data_offsets.size() != 2)
      return Error("tensor `" + name + "`: data_offsets holds " + std::to_string(t.data_offsets.size()) +
                   " numbers, not [begin, end]");
    // The pointers lead into `tensors`, which must stay unchanged while the spans are in use.
    spans.push_back({t.data_offsets[0], t.data_offsets[1], &name, &t});
  }
  // The end breaks ties so that an empty tensor comes before a filled one at the same place: [0,0]
  // then [0,3] joins up, while the other order would meet 0 where 3 is due.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return std::tie(a.begin, a.end) < std::tie(b.begin, b.end); });
  const std::uint64_t data = room - length;
  std::uint64_t at = 0;
  for (const Span& s : spans) {
    const std::string& name = *s.name;
    if (s.end < s.begin) return Error("tensor `" + name + "` ends before it begins");
    if (s.end > data)
      return Error("tensor `" + name + "` ends at byte " + std::to_string(s.end) + " past the data (" +
                   std::to_string(data) + " bytes)");
    if (s.begin != at)
      return Error("tensor `" + name + "` begins at byte " + std::to_string(s.begin) + ", not where the data before it ends (" +
                   std::to_string(at) + ")");
    if (auto bits = dtype_bits(s.tensor->dtype)) {
      auto bytes = tensor_bytes(s.tensor->shape, *bits);
      if (!bytes || *bytes != s.end - s.begin)
        return Error("tensor `" + name + "` holds " + std::to_string(s.end - s.begin) +
                     " bytes, not what its dtype and shape need");
    }
    at = s.end;
  }
  // The loop has refused ends past the data, so a difference here means bytes left over. With no
  // tensors `at` stays 0, so "{}" passes only when no data follows.
  if (at != data)
    return Error("the tensors fill " + std::to_string(at) + " of the data's " + std::to_string(data) + " bytes");
  return {};
}

}  // namespace tessarix::studio
