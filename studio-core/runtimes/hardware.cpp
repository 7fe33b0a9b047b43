/*
 * Reads what hardware the machine has and judges whether its NVIDIA GPU and driver are good enough
 * for Tela. probe_hardware gathers a general report, while check_tela_gpu runs nvidia-smi and
 * hands the text to tela_preflight_from, which only parses and never touches the machine. A tool
 * that is absent, fails or runs out of time becomes an empty optional, and the reports show such
 * gaps as null or as a reason text.
 */
#include "studio-core/runtimes/hardware.h"

#include "core/json/value.h"
#include "platform/machine/machine.h"
#include "studio-core/files/paths.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/files/text.h"

namespace tessarix::studio {

namespace {

using Version = std::pair<std::uint32_t, std::uint32_t>;

// The driver's tool on the search path, else where the driver installs it.
std::optional<fs::path> find_nvidia_smi() {
  if (auto program = find_program_on_path("nvidia-smi")) return program;
  const auto& m = platform::machine();
  auto program_files = m.env("ProgramFiles");
  if (!program_files || program_files->empty()) return std::nullopt;
  fs::path candidate = fs::path(*program_files) / "NVIDIA Corporation" / "NVSMI" / m.program_file_name("nvidia-smi");
  std::error_code ec;
  // The error_code overload keeps an unreadable path from throwing; it simply counts as not found.
  if (fs::is_regular_file(fs::status(candidate, ec))) return candidate;
  return std::nullopt;
}

// Standard output of a run that exited cleanly, or nothing.
std::optional<std::string> nvidia_smi(const std::vector<std::string>& args) {
  auto program = find_nvidia_smi();
  if (!program) return std::nullopt;
  platform::ProcessOptions o;
  o.program = *program;
  o.args = args;
  auto run = platform::machine().run(o, probe_limits().nvidia_smi);
  // A clean exit that printed nothing still returns a value, an empty string, which differs from
  // no answer.
  if (!run || !run->status.success()) return std::nullopt;
  return std::move(run->out);
}

std::string version_text(Version v) {
  return std::to_string(v.first) + "." + std::to_string(v.second);
}

// Both numbers must be there: "12" or "12.x" is no level.
std::optional<Version> strict_major_minor(const std::string& text) {
  std::string t = trim_text(text);
  size_t dot = t.find('.');
  if (dot == std::string::npos) return std::nullopt;
  // Takes the text between the first and second dot, so "12.8.1" gives "8". Without a second dot,
  // find returns npos, the count turns huge and substr stops at the end of the text.
  std::string minor = t.substr(dot + 1, t.find('.', dot + 1) - dot - 1);
  if (!parse_major_minor(minor)) return std::nullopt;
  return parse_major_minor(t);
}

// Compares numbers, not text: 12.8 is lower than 12.10, though as strings they would sort the
// other way.
bool lower_than(Version a, Version b) {
  return a.first < b.first || (a.first == b.first && a.second < b.second);
}

}  // namespace

json::Value probe_hardware(Studio& studio) {
  const auto& m = platform::machine();
  json::Value out = json::Value::object();
  out["os"] = m.os_name();
  out["arch"] = m.arch_name();
  auto cpu = m.cpu_name();
  // Texts read from the system are made valid UTF-8, so the reply always
  // serialises.
  out["cpu"] = cpu ? json::Value(decode_utf8_lossy(*cpu)) : json::Value();
  auto ram = m.ram_bytes();
  out["ram"] = json::or_null(ram);
  // An empty adapter list gives an empty text, while a failed reading gives null. The names share
  // one string, which choose_comfy_build searches for makers.
  if (auto adapters = m.display_adapters()) {
    std::string joined;
    for (const auto& name : *adapters) joined += (joined.empty() ? "" : ", ") + name;
    out["gpu"] = decode_utf8_lossy(joined);
  } else {
    out["gpu"] = nullptr;
  }
  auto smi = nvidia_smi({"--query-gpu=name,memory.total,memory.free,driver_version,uuid",
                         "--format=csv,noheader,nounits"});
  // Output that is not valid UTF-8 is dropped here rather than repaired like the texts above.
  if (smi && valid_utf8(*smi)) out["nvidia"] = trim_text(*smi);
  else out["nvidia"] = nullptr;
  auto free = m.free_disk(studio.store().dir());
  out["free_disk"] = json::or_null(free);
  return out;
}

// Takes the plain banner and the name,compute_cap rows. The driver and the GPU are judged
// separately, and both must pass.
TelaPreflight tela_preflight_from(const std::string& banner, const std::string& gpus) {
  TelaPreflight p;
  // The driver's CUDA level from the banner.
  std::optional<Version> cuda;
  size_t at = banner.find("CUDA Version:");
  // The marker is the length of the label searched for, 13 here and 17 for the longer one; it must
  // change along with the label.
  size_t marker = 13;
  if (at == std::string::npos) {
    at = banner.find("CUDA UMD Version:");
    marker = 17;
  }
  if (at != std::string::npos) {
    size_t i = at + marker;
    while (i < banner.size() && (banner[i] == ' ' || banner[i] == '\t' || banner[i] == '\r' ||
                                 banner[i] == '\n'))
      ++i;
    size_t j = i;
    while (j < banner.size() && ((banner[j] >= '0' && banner[j] <= '9') || banner[j] == '.')) ++j;
    // "CUDA Version: 13.0  |" yields "13.0". A banner with no digits after the label yields an
    // empty text and so no level.
    cuda = strict_major_minor(banner.substr(i, j - i));
  }
  if (cuda) {
    p.driver_cuda = version_text(*cuda);
    // 12.8 itself passes, 12.6 does not. From 13.0 the recommendation also moves to cu134; below
    // that the default stays.
    p.driver_ok = !lower_than(*cuda, {12, 8});
    if (cuda->first >= 13) p.recommended_cuda = "cu134";
  }

  // The GPU with the highest compute capability; the first one on a tie.
  std::optional<Version> best;
  size_t start = 0;
  // The bound includes size() so that a last line without a newline is still read; start is then
  // set past the end to stop the loop.
  while (start <= gpus.size()) {
    size_t end = gpus.find('\n', start);
    std::string line = gpus.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? gpus.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trim_text(line).empty()) continue;
    // Splitting at the last comma keeps a GPU name that contains commas whole. A line with no
    // comma is read as a capability without a name.
    size_t comma = line.rfind(',');
    std::string name = comma == std::string::npos ? "" : trim_text(line.substr(0, comma));
    std::string cap = trim_text(comma == std::string::npos ? line : line.substr(comma + 1));
    auto v = strict_major_minor(cap);
    if (!v) continue;
    // Strictly lower, so an equal capability does not displace the earlier GPU. Name and
    // capability are set together with best and always describe the same card.
    if (!best || lower_than(*best, *v)) {
      best = v;
      p.gpu_name = name;
      p.compute_cap = cap;
    }
  }
  if (!best) {
    p.reason = "未检测到受支持的 NVIDIA RTX 30/40/50 系显卡";
  } else if (!lower_than(*best, {8, 6})) {
    p.gpu_ok = true;
  } else {
    std::string sm = *p.compute_cap;
    // Turns "7.5" into "75" for the sm_75 form used in the message.
    std::erase(sm, '.');
    p.reason = "当前显卡 " + *p.gpu_name + "（算力 sm_" + sm + "）低于 Tela 要求的 RTX 30 系（sm_86）";
  }
  p.supported = p.gpu_ok && p.driver_ok;
  // Only when the GPU passed, so if both fail the owner is told about the GPU, which a driver
  // update would not change.
  if (p.gpu_ok && !p.driver_ok)
    p.reason = p.driver_cuda ? "当前 NVIDIA 驱动支持 CUDA " + *p.driver_cuda +
                                   "，需升级显卡驱动以支持 CUDA 12.8+"
                             : "无法确认 NVIDIA 驱动 CUDA 版本，需升级至支持 CUDA 12.8+ 的驱动";
  return p;
}

TelaPreflight check_tela_gpu() {
  if (!find_nvidia_smi()) {
    TelaPreflight p;
    p.reason = "未检测到 NVIDIA 驱动（nvidia-smi 不可用）";
    return p;
  }
  // A driver that did not answer the banner (or hung until the time limit)
  // is not asked a second time: one dead nvidia-smi costs one limit.
  auto banner = nvidia_smi({});
  if (!banner) return tela_preflight_from("", "");
  // If this second query fails, the empty text reports no GPU, but the driver level from the
  // banner is still kept.
  std::string gpus =
      decode_utf8_lossy(nvidia_smi({"--query-gpu=name,compute_cap", "--format=csv,noheader"}).value_or(""));
  return tela_preflight_from(decode_utf8_lossy(*banner), gpus);
}

// Every key is written even when its value is unknown, as null, so readers can rely on the same
// set of fields.
json::OrderedValue tela_preflight_json(const TelaPreflight& p) {
  json::OrderedValue j;
  j["supported"] = p.supported;
  j["platform_ok"] = p.platform_ok;
  j["gpu_ok"] = p.gpu_ok;
  j["driver_ok"] = p.driver_ok;
  j["gpu_name"] = json::or_null<json::OrderedValue>(p.gpu_name);
  j["compute_cap"] = json::or_null<json::OrderedValue>(p.compute_cap);
  j["driver_cuda"] = json::or_null<json::OrderedValue>(p.driver_cuda);
  j["recommended_cuda"] = p.recommended_cuda;
  j["reason"] = json::or_null<json::OrderedValue>(p.reason);
  return j;
}

}  // namespace tessarix::studio
