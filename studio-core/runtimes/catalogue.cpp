/*
 * Holds the table of installable packages, picks the entry for an install item, and settles the
 * SHA-256 a download must match. choose_package turns the item and the machine's readings into an
 * id, then looks that id up with find_package. The table is compiled per platform while the
 * choosers are not, so a chosen id may have no entry here, and that becomes an error for the
 * owner. kept_package_digest works from the chosen entry: pinned digest first, then the stored
 * one, then the publisher's record. The lookups read one process-wide list, which an override can
 * replace without any lock.
 */
#include "studio-core/runtimes/catalogue.h"

#include "core/json/reader.h"

#include <algorithm>

#include "core/errors/owner_text.h"
#include "core/text/text.h"
#include "studio-core/records/records.h"
#include "studio-core/files/text.h"

namespace tessarix::studio {

namespace {


// The llama.cpp release whose builds the catalogue carries.
#define TX_LLAMA_RELEASE "https://github.com/ggml-org/llama.cpp/releases/download/b9780/"
// The tag here must equal the one in TX_LLAMA_RELEASE. If only one moves, archives of one release
// are looked up in the record of another, where their names or digests do not match.
#define TX_LLAMA_RECORD "https://api.github.com/repos/ggml-org/llama.cpp/releases/tags/b9780"

// No value means the built-in list is used, while an engaged but empty vector is a catalogue
// without entries. Being a function-local static, it is built on first use, whatever the start-up
// order of other statics.
std::optional<std::vector<PackageEntry>>& catalogue_override() {
  static std::optional<std::vector<PackageEntry>> list;
  return list;
}

// The override is consulted on every call, so a change takes effect at once. Callers get a
// reference into whichever list is current, and find_package and package_catalogue pass that on
// without copying entries.
const std::vector<PackageEntry>& entries() {
  if (catalogue_override()) return *catalogue_override();
  // Built once and kept until the program ends. The string_view fields point at literals, so a
  // text computed at run time must not be put here unless it lives as long as the list. A size of
  // 0 marks a length that is not pinned.
  static const std::vector<PackageEntry> list = {
#ifdef _WIN32
      {"comfy-048-nvidia", "ComfyUI 0.48.0 · NVIDIA CUDA 13.0", "ComfyUI_windows_portable_nvidia.7z",
       {"https://www.modelscope.cn/models/tessarix/runtimes/resolve/master/v0.48.0/ComfyUI_windows_portable_nvidia.7z",
        "https://sourceforge.net/projects/comfyui.mirror/files/v0.48.0/ComfyUI_windows_portable_nvidia.7z/download",
        "https://github.com/Comfy-Org/ComfyUI/releases/download/v0.48.0/ComfyUI_windows_portable_nvidia.7z"},
       "", "runtime", 2049102226, DigestRecord::github_release,
       "https://api.github.com/repos/Comfy-Org/ComfyUI/releases/tags/v0.48.0", ""},
      {"comfy-048-cuda126", "ComfyUI 0.48.0 · NVIDIA CUDA 12.6", "ComfyUI_windows_portable_nvidia_cu126.7z",
       {"https://sourceforge.net/projects/comfyui.mirror/files/v0.48.0/ComfyUI_windows_portable_nvidia_cu126.7z/download",
        "https://github.com/Comfy-Org/ComfyUI/releases/download/v0.48.0/ComfyUI_windows_portable_nvidia_cu126.7z"},
       "", "runtime", 1940385665, DigestRecord::github_release,
       "https://api.github.com/repos/Comfy-Org/ComfyUI/releases/tags/v0.48.0", ""},
      {"comfy-048-amd", "ComfyUI 0.48.0 · AMD GPU", "ComfyUI_windows_portable_amd.7z",
       {"https://sourceforge.net/projects/comfyui.mirror/files/v0.48.0/ComfyUI_windows_portable_amd.7z/download",
        "https://github.com/Comfy-Org/ComfyUI/releases/download/v0.48.0/ComfyUI_windows_portable_amd.7z"},
       "", "runtime", 1666383450, DigestRecord::github_release,
       "https://api.github.com/repos/Comfy-Org/ComfyUI/releases/tags/v0.48.0", ""},
      {"comfy-048-intel", "ComfyUI 0.48.0 · Intel Arc", "ComfyUI_windows_portable_intel.7z",
       {"https://sourceforge.net/projects/comfyui.mirror/files/v0.48.0/ComfyUI_windows_portable_intel.7z/download",
        "https://github.com/Comfy-Org/ComfyUI/releases/download/v0.48.0/ComfyUI_windows_portable_intel.7z"},
       "", "runtime", 1481545258, DigestRecord::github_release,
       "https://api.github.com/repos/Comfy-Org/ComfyUI/releases/tags/v0.48.0", ""},
      {"comfy-047-nvidia", "ComfyUI 0.47.0 · NVIDIA", "ComfyUI_windows_portable_nvidia.7z",
       {"https://github.com/Comfy-Org/ComfyUI/releases/download/v0.47.0/ComfyUI_windows_portable_nvidia.7z"},
       "", "runtime", 0, DigestRecord::github_release,
       "https://api.github.com/repos/Comfy-Org/ComfyUI/releases/tags/v0.47.0", ""},
      {"llama-9780-vulkan", "llama.cpp b9780", "llama-b9780-bin-win-vulkan-x64.zip",
       {TX_LLAMA_RELEASE "llama-b9780-bin-win-vulkan-x64.zip"}, "", "runtime", 0,
       DigestRecord::github_release, TX_LLAMA_RECORD, ""},
      {"llama-9780-cpu", "llama.cpp b9780", "llama-b9780-bin-win-cpu-x64.zip",
       {TX_LLAMA_RELEASE "llama-b9780-bin-win-cpu-x64.zip"}, "", "runtime", 0,
       DigestRecord::github_release, TX_LLAMA_RECORD, ""},
      {"tela-0519-win-cu128", "Tela v0.5.19 · CUDA 12.8", "tela-windows-x86_64-cu128.zip",
       {"https://github.com/tela-engine/tela/releases/download/v0.5.19/tela-windows-x86_64-cu128.zip"},
       "", "runtime", 656427967, DigestRecord::github_release,
       "https://api.github.com/repos/tela-engine/tela/releases/tags/v0.5.19", ""},
      {"tela-0519-win-cu134", "Tela v0.5.19 · CUDA 13.4", "tela-windows-x86_64-cu134.zip",
       {"https://github.com/tela-engine/tela/releases/download/v0.5.19/tela-windows-x86_64-cu134.zip"},
       "", "runtime", 523669918, DigestRecord::github_release,
       "https://api.github.com/repos/tela-engine/tela/releases/tags/v0.5.19", ""},
#else
      // llama.cpp publishes Linux x64 builds for the CPU and for Vulkan.
      {"llama-9780-vulkan", "llama.cpp b9780", "llama-b9780-bin-ubuntu-vulkan-x64.zip",
       {TX_LLAMA_RELEASE "llama-b9780-bin-ubuntu-vulkan-x64.zip"}, "", "runtime", 0,
       DigestRecord::github_release, TX_LLAMA_RECORD, ""},
      {"llama-9780-cpu", "llama.cpp b9780", "llama-b9780-bin-ubuntu-x64.zip",
       {TX_LLAMA_RELEASE "llama-b9780-bin-ubuntu-x64.zip"}, "", "runtime", 0,
       DigestRecord::github_release, TX_LLAMA_RECORD, ""},
#endif
      // Model files serve every system.
      {"sdxs", "SDXS 512", "sdxs_512.safetensors",
       {"https://huggingface.co/IDKiro/sdxs-512-0.9/resolve/main/sdxs.safetensors"}, "",
       "checkpoints", 882587118, DigestRecord::huggingface_tree,
       "https://huggingface.co/api/models/IDKiro/sdxs-512-0.9/tree/main", "sdxs.safetensors"},
      {"qwen-small", "Qwen2.5 0.5B Instruct", "qwen2.5-0.5b-instruct-q4_k_m.gguf",
       {"https://huggingface.co/Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/6dd44a1/qwen2.5-0.5b-instruct-q4_k_m.gguf",
        "https://www.modelscope.cn/models/Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/master/qwen2.5-0.5b-instruct-q4_k_m.gguf"},
       "", "gguf", 491400032, DigestRecord::huggingface_tree,
       "https://huggingface.co/api/models/Qwen/Qwen2.5-0.5B-Instruct-GGUF/tree/6dd44a1", ""},
  };
  return list;
}

// Case-sensitive, so choose_comfy_build lowers the GPU name before asking and passes its keywords
// in lower case.
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Kept at namespace scope because choose_package holds a pointer to one of these until it knows
// whether the entry exists.
const Error kNoComfyBuild(
    "本系统没有可安装的 ComfyUI 便携包，请选择已有的 ComfyUI 目录或检测本机 ComfyUI");
const Error kNoTelaBuild("本系统没有可安装的 Tela 版本，请选择已有的 Tela 程序");

}  // namespace

// A view, not a copy: a span taken from an override dangles once that override is replaced.
std::span<const PackageEntry> package_catalogue() { return entries(); }

// Assigning destroys the previous override, so pointers and spans into it must no longer be used.
// Those into the built-in list stay valid, since that list is never changed.
void set_package_catalogue_override(std::optional<std::vector<PackageEntry>> entries) {
  catalogue_override() = std::move(entries);
}

// A linear scan in which the first entry with the id wins, so a duplicate further down would never
// be reached.
const PackageEntry* find_package(std::string_view id) {
  for (const auto& e : entries())
    if (e.id == id) return &e;
  return nullptr;
}

// Each shape test comes before the access it guards. Whatever does not fit leaves the digest
// empty, and the one check at the end turns that into the missing error.
Result<std::string> digest_from_record(DigestRecord kind, std::string_view record,
                                       std::string_view file) {
  const Error missing("发布方记录中没有 " + std::string(file) + " 的校验值");
  auto j = json::parse_or_null(record);
  std::string digest;
  if (kind == DigestRecord::github_release && j.is_object() && j.contains("assets") &&
      j["assets"].is_array()) {
    for (const auto& a : j["assets"]) {
      // The whole name must match, case included; a near match is passed over rather than guessed
      // at.
      if (!a.is_object() || !a.contains("name") || a["name"] != file) continue;
      if (a.contains("digest") && a["digest"].is_string()) {
        std::string d = a["digest"].get<std::string>();
        // Only the sha256 form is taken, and substr(7) drops its seven-character prefix. A digest
        // labelled with another algorithm stays out and ends as missing.
        if (d.rfind("sha256:", 0) == 0) digest = d.substr(7);
      }
      // The first asset of that name decides. When it carries no usable digest, a later one of the
      // same name is not tried.
      break;
    }
  } else if (kind == DigestRecord::huggingface_tree && j.is_array()) {
    for (const auto& e : j) {
      // The path is compared whole, so a file in a subfolder matches only when the name passed in
      // includes that folder.
      if (!e.is_object() || !e.contains("path") || e["path"] != file) continue;
      if (e.contains("lfs") && e["lfs"].is_object() && e["lfs"].contains("oid") &&
          e["lfs"]["oid"].is_string())
        digest = e["lfs"]["oid"].get<std::string>();
      break;
    }
  }
  // Lowering first lets a record written in upper case pass, and gives callers one form to store
  // and compare.
  digest = ascii_lower(digest);
  if (!text::is_sha256_hex(digest)) return missing;
  return digest;
}

Result<std::string> package_digest(
    const PackageEntry& entry, const std::function<Result<std::string>(std::string_view)>& fetch) {
  if (text::is_sha256_hex(entry.sha256)) return std::string(entry.sha256);
  const Error none("安装包没有可核验的 SHA-256，已停止安装");
  // Refused before fetch is called, so a record over plain http is never requested.
  if (entry.digest_record == DigestRecord::none || entry.digest_url.rfind("https://", 0) != 0)
    return none;
  auto body = fetch(entry.digest_url);
  // Not reaching the record is not a record without a digest: the owner
  // then needs to look at the network, not at the package.
  if (!body) return owner_error("无法读取安装包的 SHA-256 发布记录，已停止安装：", body.error());
  // The local name may differ from the publisher's: sdxs is saved as sdxs_512.safetensors but
  // looked up as sdxs.safetensors.
  std::string_view file = entry.published_name.empty() ? entry.file_name : entry.published_name;
  auto digest = digest_from_record(entry.digest_record, *body, file);
  if (!digest) return Error(none).because(digest.error());
  return digest;
}

Result<std::string> kept_package_digest(
    StudioStore& store, const PackageEntry& entry,
    const std::function<Result<std::string>(std::string_view)>& fetch) {
  // The pinned digest comes before the store, so a remembered value can never override the
  // catalogue.
  if (text::is_sha256_hex(entry.sha256)) return std::string(entry.sha256);
  // Moving an entry to a new record address or id makes a new key, so the old digest is not
  // reused. The file name is not part of the key: changing it alone would still find the digest
  // kept for the former file.
  const std::string key = std::string(entry.id) + " " + std::string(entry.digest_url);
  constexpr std::string_view kKind = "package-digest";
  // A failed read, an absent value and a text that is not a SHA-256 are treated alike: all fall
  // through to the record.
  if (auto kept = store.get(kKind, key); kept && *kept && text::is_sha256_hex(**kept)) return **kept;
  // A failure returns here, before the store is written, so an error is never remembered.
  TX_ASSIGN_OR_RETURN(std::string digest, package_digest(entry, fetch));
  // Not kept only means the next install asks the record again.
  (void)store.put_text(kKind, key, digest);
  return digest;
}

// The maker is tested in a fixed order, which matters when the probe's text joins several
// adapters: "Intel UHD Graphics, NVIDIA GeForce RTX 4060" takes the NVIDIA path although Intel is
// named first.
std::string choose_comfy_build(const TelaPreflight& preflight, const json::Value& hardware) {
  std::string name;
  if (preflight.gpu_name) name = *preflight.gpu_name;
  else if (hardware.is_object() && hardware.contains("gpu") && hardware["gpu"].is_string())
    name = hardware["gpu"].get<std::string>();
  name = ascii_lower(name);
  // Either reading marks the machine as NVIDIA even when the name holds none of the keywords
  // below.
  bool nvidia = preflight.compute_cap || preflight.driver_cuda;
  for (const char* maker : {"nvidia", "geforce", "rtx", "gtx", "quadro", "tesla"})
    nvidia = nvidia || contains(name, maker);
  if (nvidia) {
    auto cap = parse_major_minor(preflight.compute_cap);
    // Capability 12.0 and up takes this build whatever the driver reports, so a 12.0 card with a
    // CUDA 12.6 driver never reaches the cuda126 choice.
    if (cap && cap->first > 11) return "comfy-048-nvidia";
    auto cuda = parse_major_minor(preflight.driver_cuda);
    if (!cuda) return "comfy-048-nvidia";
    // A driver at 12.6 gets the cuda126 build; 12.8 and 13.0 get the other one. An unknown driver
    // level has already left on the line above.
    if (cuda->first < 12 || (cuda->first == 12 && cuda->second < 8)) return "comfy-048-cuda126";
    return "comfy-048-nvidia";
  }
  if (contains(name, "amd") || contains(name, "radeon")) return "comfy-048-amd";
  if (contains(name, "intel")) return "comfy-048-intel";
  // Also the answer when no GPU name was found, so the function always returns an id.
  return "comfy-048-nvidia";
}

// Hardware plays no part here. The two ids exist in both platform tables and stand for different
// archives there.
std::optional<std::string> choose_llama_build(std::string_view item) {
  if (item == "llama") return "llama-9780-vulkan";
  if (item == "llama-cpu") return "llama-9780-cpu";
  return std::nullopt;
}

// An item naming a CUDA build is obeyed as asked; plain "tela" follows the preflight, and any
// recommendation other than cu134 gives cu128. The ids are in the Windows table only, so elsewhere
// choose_package answers with kNoTelaBuild.
std::optional<std::string> choose_tela_build(std::string_view item,
                                             const TelaPreflight& preflight) {
  if (item == "tela-cu128") return "tela-0519-win-cu128";
  if (item == "tela-cu134") return "tela-0519-win-cu134";
  if (item != "tela") return std::nullopt;
  return ascii_lower(preflight.recommended_cuda) == "cu134" ? "tela-0519-win-cu134"
                                                            : "tela-0519-win-cu128";
}

Result<const PackageEntry*> choose_package(std::string_view item, const TelaPreflight& preflight,
                                           const json::Value& hardware) {
  std::optional<std::string> id;
  const Error* missing = nullptr;
  if (item == "comfy" || item == "comfy-install") {
    id = choose_comfy_build(preflight, hardware);
    missing = &kNoComfyBuild;
  } else if (item == "tela" || item == "tela-cu128" || item == "tela-cu134") {
    id = choose_tela_build(item, preflight);
    missing = &kNoTelaBuild;
  } else if (item == "llama" || item == "llama-cpu") {
    id = choose_llama_build(item);
  } else if (item == "sdxs" || item == "qwen-small") {
    // For models the item name is itself the catalogue id, so renaming one means renaming the
    // other.
    id = std::string(item);
  }
  if (!id) return Error("未知安装");
  if (const PackageEntry* e = find_package(*id)) return e;
  if (missing) return *missing;
  // Reached for llama builds and models, which have no message of their own. The built-in tables
  // carry those on both platforms, so this takes an overridden catalogue.
  return Error("本系统没有 " + *id + " 安装包");
}

}  // namespace tessarix::studio
