// Feeds arbitrary bytes to the strict reader and checks what must always
// hold: a document that reads writes back to one that reads the same, the
// skipper, the raw reader, the sorted writer and the reader agree on
// well-formedness, any bytes written as a string read back, and record
// reading never misbehaves on any input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace json = tessarix::json;

namespace {

struct Sample {
  std::string id;
  std::uint32_t count = 0;
  std::optional<std::int64_t> code;
  std::optional<double> ratio;
  std::vector<std::string> tags;
  std::map<std::string, json::Value> values;
  bool flag = false;
};

const json::Record<Sample>& sample_record() {
  static const auto r = json::Record<Sample>("Sample")
                            .required("id", &Sample::id)
                            .defaulted("count", &Sample::count)
                            .optional("code", &Sample::code)
                            .optional("ratio", &Sample::ratio)
                            .defaulted("tags", &Sample::tags)
                            .defaulted("values", &Sample::values)
                            .defaulted("flag", &Sample::flag);
  return r;
}

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "invariant broken: %s\ninput: %.*s\n", what, static_cast<int>(input.size()),
               input.data());
  std::abort();
}

bool limit_error(const tessarix::Error& e) {
  return e.text().starts_with("recursion limit exceeded") ||
         e.text().starts_with("number out of range");
}

}  // namespace

template <>
struct tessarix::json::Codec<Sample> : json::RecordCodec<Sample, &sample_record> {};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(text, json::Duplicates::keep_last);
  if (value.ok()) {
    std::string once = json::write(*value);
    auto again = json::parse(once);
    if (!again.ok()) fail("written text does not read back", text);
    if (*again != *value) fail("written text reads back differently", text);
    if (json::write(*again) != once) fail("writing is not stable", text);
  }

  auto strict = json::parse(text);
  if (strict.ok() && (!value.ok() || *strict != *value)) fail("strict parse disagrees", text);

  // The one-pass sorted writer gives what writing the parsed value gives.
  auto sorted = json::write_sorted(text);
  if (sorted.ok() != strict.ok()) fail("sorted writing disagrees on readability", text);
  if (sorted.ok() && *sorted != json::write(*strict)) fail("sorted writing gives another text", text);
  if (!sorted.ok() && sorted.error().text() != strict.error().text()) fail("sorted writing gives another error", text);

  auto ordered = json::parse_ordered(text, json::Duplicates::keep_last);
  if (ordered.ok() != value.ok()) fail("ordered parse disagrees", text);

  json::TextSource skipper(text);
  auto skipped = skipper.skip_value();
  bool skip_ok = skipped.ok() && skipper.finish().ok();
  if (value.ok() && !skip_ok) fail("skipping refuses a readable document", text);
  if (!value.ok() && skip_ok && !limit_error(value.error())) {
    fail("skipping accepts a malformed document", text);
  }

  // A raw value is the value's own text, read by the same rules; like the
  // skipper it leaves numbers unconverted, so none is out of range.
  auto raw = json::read_text<std::string>(text, json::RawJson{});
  if (value.ok() && !raw.ok()) fail("raw reading refuses a readable document", text);
  if (!value.ok() && raw.ok() && !value.error().text().starts_with("number out of range")) {
    fail("raw reading accepts a malformed document", text);
  }
  if (value.ok()) {
    auto reread = json::parse(*raw, json::Duplicates::keep_last);
    if (!reread.ok() || *reread != *value) fail("raw text reads differently", text);
  }

  // Any bytes written as a string read back.
  if (!json::parse(json::write(json::Value(std::string(text)))).ok()) fail("written string does not read", text);

  auto sample = json::read_text<Sample>(text);
  if (sample.ok()) {
    std::string stored = json::write_text(*sample);
    auto back = json::read_text<Sample>(stored);
    if (!back.ok() || json::write_text(*back) != stored) fail("record does not round-trip", text);
  }
  if (value.ok()) {
    auto from_value = json::read_json<Sample>(*value);
    if (from_value.ok() && !sample.ok() && strict.ok()) {
      fail("a record reads from the value but not from its text", text);
    }
  }
  return 0;
}
