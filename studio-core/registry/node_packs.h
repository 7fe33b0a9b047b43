// Node packs installed for one ComfyUI runtime: where their directories
// live, the test that decides "installed", and the registry pack record.
// Nothing here writes: it computes names and inspects the disk.
//
//   <data dir>/state/comfy-node-packs/<runtime key>/studio-<name>-<rev12>/
//       installed, deps-version, nodes/<folder>/__init__.py, python/
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"
#include "studio-core/records/views.h"

namespace tessarix::studio {

// Three runs of ASCII digits joined by two dots, at most 40 bytes.
bool is_numeric_version(std::string_view version);

// One installed pack: its folder name, the custom-nodes folder that holds
// it and the folder of its Python dependencies.
using NodePackState = LaunchNodePack;

// A pack the studio knows by itself.
struct PinnedNodePack {
  std::string name;
  std::string title;
  // A 40-character commit for a GitHub pack, a version for the built-in one.
  std::string revision;
  std::string sha256;  // of the pack's archive, checked before unpacking
  std::vector<std::string> classes;
  std::optional<std::string> repository;  // "owner/name" on GitHub; none when built in
  std::uint64_t size = 0;                 // exact size of the archive
};

// One pack version chosen from the Comfy Registry.
struct RegistryPack {
  std::string id;
  std::string name;
  std::string version;
  std::string url;
  std::vector<std::string> dependencies;
  bool operator==(const RegistryPack&) const = default;
};

// The pinned packs in their fixed order: the two GitHub packs, then the
// studio's own speech pack.
const std::vector<PinnedNodePack>& pinned_node_packs();
// Tests only: another table (nullopt restores the built-in one).
void set_pinned_node_packs_override(std::optional<std::vector<PinnedNodePack>> packs);

inline constexpr std::string_view kSpeechPackPrefix = "studio-tessarin-tts-";

// <data dir>/state/comfy-node-packs/<sha256 of id LF root LF program>.
std::filesystem::path node_pack_runtime_dir(Studio& studio, const RuntimeSpec& runtime);
// "studio-<name>-<first 12 characters of the revision>".
std::string pinned_pack_folder(const PinnedNodePack& pack);
// The pack's state when every installed mark is in place, else nothing.
std::optional<NodePackState> node_pack_state(const std::filesystem::path& pack_dir,
                                             const std::string& folder);
std::filesystem::path pinned_pack_dir(Studio& studio, const PinnedNodePack& pack, const RuntimeSpec& runtime);
// "studio-registry-<id>-<version>".
std::string registry_pack_folder(const RegistryPack& pack);
// Whether the pack's id and version make one plain folder name: stored
// records are read back, and a name with a separator or ".." must never
// point the state test or an install outside the runtime's folder.
bool registry_pack_names_safe(const RegistryPack& pack);
std::optional<NodePackState> pinned_pack_state(Studio& studio, const PinnedNodePack& pack,
                                               const RuntimeSpec& runtime);
std::optional<NodePackState> node_pack_state_for(Studio& studio, const RuntimeSpec& runtime,
                                                 const RegistryPack& pack);
// The record kind of the registry packs installed into this runtime.
std::string runtime_scoped_name(Studio& studio, const RuntimeSpec& runtime);

const json::Record<RegistryPack>& registry_pack_record();
Result<RegistryPack> parse_registry_pack(std::string_view text);
std::string serialize_registry_pack(const RegistryPack& pack);

// The runtime record as compact JSON: id, root, program, version, managed.
Result<std::string> runtime_identity_json(const RuntimeSpec& runtime);

}  // namespace tessarix::studio

namespace tessarix::json {
template <>
struct Codec<studio::RegistryPack> : RecordCodec<studio::RegistryPack, &studio::registry_pack_record> {};
}  // namespace tessarix::json
