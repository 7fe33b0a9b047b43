/*
 * Works out where node packs live for a given runtime and decides from the files on disk whether a
 * pack is installed. A runtime is hashed into a directory name, a pack's name and version form a
 * folder below it, and node_pack_state inspects that folder for pinned and registry packs alike.
 * The folder name is used twice, for the pack's directory and again under its `nodes`, so both
 * must come from the same function. The table of pinned packs can be replaced as a whole, under a
 * mutex.
 */
#include "studio-core/registry/node_packs.h"

#include <mutex>

#include "core/fs/read_file.h"
#include "core/json/json.h"
#include "core/util/sha256.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

// Counts dots in `parts` and the digits since the last dot in `run`. "1.2.0" ends with two dots
// and a run of 1 and passes; "1..2" fails at the second dot, "1.2." ends with an empty run, and
// "1.2" has one dot too few.
bool is_numeric_version(std::string_view v) {
  if (v.size() > 40) return false;
  int parts = 0;
  std::size_t run = 0;
  for (char c : v) {
    if (c == '.') {
      if (run == 0) return false;
      ++parts;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return false;
    }
  }
  return parts == 2 && run > 0;
}

const json::Record<RegistryPack>& registry_pack_record() {
  static const auto r = json::Record<RegistryPack>("RegistryPack")
                            .required("id", &RegistryPack::id)
                            .required("name", &RegistryPack::name)
                            .required("version", &RegistryPack::version)
                            .required("url", &RegistryPack::url)
                            .required("dependencies", &RegistryPack::dependencies);
  return r;
}

namespace {

bool is_regular_no_link(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link to a regular file does not count as one.
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::is_regular_file(st);
}

}  // namespace

}  // namespace tessarix::studio

namespace tessarix::studio {

namespace {
constexpr const char* kUnfilledCommit = "0000000000000000000000000000000000000000";
constexpr const char* kUnfilledDigest = "0000000000000000000000000000000000000000000000000000000000000000";
std::mutex pinned_lock;
std::optional<std::vector<PinnedNodePack>> pinned_override;
}  // namespace

const std::vector<PinnedNodePack>& pinned_node_packs() {
  // The pinned commits and archive digests are release data filled in when a
  // build is cut from the published archives; until then the zero digests
  // make every copy or download of these packs fail its check, so nothing
  // unverified is ever unpacked.
  static const std::vector<PinnedNodePack> packs = {
      {"comfyui-kjnodes", "ComfyUI-KJNodes", kUnfilledCommit, kUnfilledDigest, {"ModelPreviewOverrideKJ"},
       "kijai/ComfyUI-KJNodes", 0},
      {"comfyui-videohelpersuite", "ComfyUI-VideoHelperSuite", kUnfilledCommit, kUnfilledDigest,
       {"VHS_VideoCombine", "VHS_LoadVideo", "VHS_LoadVideoFFmpeg"}, "Kosinkadink/ComfyUI-VideoHelperSuite", 0},
      {"tessarin-tts", "Tessarin语音合成", "1.0.0", kUnfilledDigest, {"TessarinOmniVoiceSpeech", "TessarinVoxCPM2Speech"},
       std::nullopt, 0},
  };
  std::lock_guard lock(pinned_lock);
  // An override replaces the built-in table completely; even an empty list wins, and only nullopt
  // brings the built-in packs back.
  return pinned_override ? *pinned_override : packs;
}

void set_pinned_node_packs_override(std::optional<std::vector<PinnedNodePack>> packs) {
  std::lock_guard lock(pinned_lock);
  pinned_override = std::move(packs);
}

fs::path node_pack_runtime_dir(Studio& studio, const RuntimeSpec& runtime) {
  util::Sha256 h;
  // A change to the id, root or program gives another directory, where packs installed under the
  // old one are not found. The line feeds keep the fields apart: without them "ab" + "c" and "a" +
  // "bc" would hash alike.
  h.update(runtime.id + "\n" + runtime.root.string() + "\n" + runtime.program.string());
  return studio.data_dir() / "state" / "comfy-node-packs" / h.finish_hex();
}

std::string pinned_pack_folder(const PinnedNodePack& pack) {
  // substr stops at the end of a shorter revision, so "tessarin-tts" at "1.0.0" gives
  // "studio-tessarin-tts-1.0.0". That name starts with kSpeechPackPrefix, which node_pack_state
  // relies on.
  return "studio-" + pack.name + "-" + pack.revision.substr(0, 12);
}

// Any missing mark gives nullopt, so a half-finished install reads as not installed.
std::optional<NodePackState> node_pack_state(const fs::path& pack_dir, const std::string& folder) {
  std::error_code ec;
  if (!is_regular_no_link(pack_dir / "installed")) return std::nullopt;
  if (!fs::is_regular_file(pack_dir / "nodes" / folder / "__init__.py", ec)) return std::nullopt;
  // As with `installed`, a link is refused here: `python` must be a real directory.
  auto python = fs::symlink_status(pack_dir / "python", ec);
  if (ec || !fs::is_directory(python)) return std::nullopt;
  // The speech pack needs one more mark, the text in `deps-version`. It is compared in full, so
  // changing the expected text makes existing installs of this pack count as not installed.
  if (folder.starts_with(kSpeechPackPrefix)) {
    auto marker = tessarix::fs::read_file_prefix(pack_dir / "deps-version", 64);
    if (!marker.ok() || !marker->has_value() || **marker != "verified-v3") return std::nullopt;
  }
  // The state holds `nodes`, the parent that contains the pack's folder, and not the folder
  // itself.
  return NodePackState{folder, pack_dir / "nodes", pack_dir / "python"};
}

fs::path pinned_pack_dir(Studio& studio, const PinnedNodePack& pack, const RuntimeSpec& runtime) {
  return node_pack_runtime_dir(studio, runtime) / pinned_pack_folder(pack);
}

std::string registry_pack_folder(const RegistryPack& pack) {
  return "studio-registry-" + pack.id + "-" + pack.version;
}

std::optional<NodePackState> pinned_pack_state(Studio& studio, const PinnedNodePack& pack,
                                               const RuntimeSpec& runtime) {
  std::string folder = pinned_pack_folder(pack);
  return node_pack_state(node_pack_runtime_dir(studio, runtime) / folder, folder);
}

bool registry_pack_names_safe(const RegistryPack& pack) {
  // Tests one name against a short list of ASCII characters. "1.0+cu" passes; "a/b" fails on the
  // slash. "." and ".." consist of allowed characters, so they need the separate test by name.
  auto plain = [](std::string_view s) {
    if (s.empty() || s.size() > 128 || s == "." || s == "..") return false;
    for (unsigned char c : s) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '+';
      if (!ok) return false;
    }
    return true;
  };
  return plain(pack.id) && plain(pack.version);
}

std::optional<NodePackState> node_pack_state_for(Studio& studio, const RuntimeSpec& runtime,
                                                 const RegistryPack& pack) {
  // Must run before the folder name is joined to a path. A refused name gives the same answer as a
  // pack that is not installed.
  if (!registry_pack_names_safe(pack)) return std::nullopt;
  std::string folder = registry_pack_folder(pack);
  return node_pack_state(node_pack_runtime_dir(studio, runtime) / folder, folder);
}

std::string runtime_scoped_name(Studio& studio, const RuntimeSpec& runtime) {
  // The last path component is the runtime's hash, so the record kind changes together with the
  // install directory.
  return "comfy-registry-" + node_pack_runtime_dir(studio, runtime).filename().string();
}

Result<RegistryPack> parse_registry_pack(std::string_view text) { return json::read_text<RegistryPack>(text); }

std::string serialize_registry_pack(const RegistryPack& pack) { return json::write_text(pack); }

Result<std::string> runtime_identity_json(const RuntimeSpec& runtime) { return write_runtime_spec(runtime); }

}  // namespace tessarix::studio
