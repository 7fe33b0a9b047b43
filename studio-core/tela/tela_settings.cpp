/*
 * Turns a request and a workflow's spec into single run settings, without touching any state.
 * Where both supply a value, the request's non-blank text wins over the spec's, and blank text
 * counts as absent. The mode is worked out first when weights are needed, since the default
 * checkpoint depends on it.
 */
#include "studio-core/tela/tela_settings.h"

#include <charconv>

#include "studio-core/files/text.h"
#include "studio-core/tela/tela_engine.h"

namespace tessarix::studio {

namespace {

// Returns the trimmed text, so "  " and " x " give "x".
std::optional<std::string> first_nonblank(const std::string& a, const std::string& b) {
  std::string t = trim_text(a);
  if (!t.empty()) return t;
  t = trim_text(b);
  if (!t.empty()) return t;
  return std::nullopt;
}

}  // namespace

std::string tela_mode(const std::string& task, const ValueMap& overrides) {
  if (auto it = overrides.find("mode"); it != overrides.end() && it->second.is_string()) {
    std::string m = trim_text(it->second.get<std::string>());
    if (!m.empty()) return m;
  }
  std::string t = trim_text(task);
  return t.empty() ? "t2v" : t;
}

std::optional<std::string> tela_default_checkpoint(const std::string& mode) {
  if (mode == "t2v" || mode == "i2v" || mode == "fl2v" || mode == "fl2va") return kTelaFl2vaCheckpoint;
  if (mode == "ref2v" || mode == "ref2va") return kTelaRef2vaCheckpoint;
  // Other modes, such as "t2i", have no default, so the caller gets none unless the request or
  // spec names weights.
  return std::nullopt;
}

std::optional<std::string> choose_tela_checkpoint(const TelaSpec& spec, const RunInputs& request) {
  if (auto c = first_nonblank(request.checkpoint, spec.checkpoint)) return c;
  return tela_default_checkpoint(tela_mode(spec.task, request.overrides));
}

std::optional<std::string> choose_tela_lora(const TelaSpec& spec, const RunInputs& request) {
  return first_nonblank(request.lora, spec.lora);
}

std::optional<std::string> choose_vram_budget(const std::string& spec_value, const std::string& request_value) {
  // The source is picked before "auto" is tested, so a request of "auto" overrides a spec of "8"
  // and yields none.
  std::string v = trim_text(trim_text(request_value).empty() ? spec_value : request_value);
  if (v.empty() || ascii_lower(v) == "auto") return std::nullopt;
  return v;
}

std::optional<std::string> choose_step_cache(const std::string& spec_value, const std::string& request_value) {
  // An unknown request value still hides the spec's: "off" over "tea" gives none, which is how a
  // request can turn the cache off.
  std::string v = ascii_lower(trim_text(trim_text(request_value).empty() ? spec_value : request_value));
  if (v == "fast") return "tea";
  if (v == "tea" || v == "taylor" || v == "reuse") return v;
  return std::nullopt;
}

std::string choose_tela_audio(const TelaSpec& spec, const RunInputs& request) {
  return first_nonblank(request.audio_mode, spec.audio).value_or("generate");
}

std::optional<std::int64_t> parse_tela_seed(const std::string& text) {
  std::string_view t = text;
  // from_chars accepts "-" but not "+", so one plus is stripped: "+7" gives 7 and "+-7" is
  // refused.
  bool plus = !t.empty() && t[0] == '+';
  if (plus) t.remove_prefix(1);
  if (t.empty() || (plus && t[0] == '-')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Trailing text, blanks included, and values beyond 64 bits give none, so callers trim first
  // where blanks may occur.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  if (t[0] == '-' && t.size() == 1) return std::nullopt;
  return v;
}

bool is_tela_image_task(const std::string& task) {
  std::string t = ascii_lower(task);
  return t == "t2i" || t == "i2i";
}

}  // namespace tessarix::studio
