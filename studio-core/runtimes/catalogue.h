// The engine builds and small models the studio can install, each pinned
// by SHA-256, and the rules that pick the build for this machine. A Windows
// build carries the Windows packages; this one only what its publisher
// ships for Linux.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/runtimes/hardware.h"
#include "studio-core/store/store.h"

namespace tessarix::studio {

// Where the digest of a file that is not pinned here comes from: the
// publisher's own release record, over https, never a mirror.
enum class DigestRecord {
  none,
  github_release,    // {"assets":[{"name", "digest":"sha256:<hex>"}]}
  huggingface_tree,  // [{"path", "lfs":{"oid":"<hex>"}}]
};

struct PackageEntry {
  std::string_view id;
  std::string_view label;
  std::string_view file_name;
  std::vector<std::string_view> urls;  // mirrors, in order
  std::string_view sha256;             // 64 lower-case hex digits, or empty
  std::string_view role;               // "runtime", "checkpoints", "gguf"
  std::uint64_t size = 0;              // 0: not pinned
  DigestRecord digest_record = DigestRecord::none;
  std::string_view digest_url;         // the release record
  std::string_view published_name;     // the file's name in that record
};

// Every entry of this build's catalogue.
std::span<const PackageEntry> package_catalogue();
// Tests only: a catalogue of their own (the texts must outlive it);
// nullopt restores this build's.
void set_package_catalogue_override(std::optional<std::vector<PackageEntry>> entries);
// The entry with this id, when this build has one.
const PackageEntry* find_package(std::string_view id);

// The digest a download of the entry is verified against: the pinned one,
// else the one the publisher's record names for the file, fetched with
// `fetch` (the record's body). No digest, no install.
Result<std::string> package_digest(
    const PackageEntry& entry, const std::function<Result<std::string>(std::string_view url)>& fetch);
// The same, remembering in `store` what a release record gave: a later
// install of the entry (a reinstall from the staged archive, a mirror while
// the publisher's host is down, an offline machine) is checked against the
// digest verified then, without asking the record again. Releases are
// fixed per entry, so the entry's id and record address are the key.
Result<std::string> kept_package_digest(
    StudioStore& store, const PackageEntry& entry,
    const std::function<Result<std::string>(std::string_view url)>& fetch);
// The digest of `file` in a release record's text.
Result<std::string> digest_from_record(DigestRecord kind, std::string_view record,
                                       std::string_view file);

// The ComfyUI build for the GPU: the preflight's GPU name, else the probe's
// "gpu" text decides the maker; for NVIDIA the compute capability and the
// driver's CUDA level pick the CUDA build.
std::string choose_comfy_build(const TelaPreflight& preflight, const json::Value& hardware);
// "llama" and "llama-cpu".
std::optional<std::string> choose_llama_build(std::string_view item);
// "tela", "tela-cu128", "tela-cu134".
std::optional<std::string> choose_tela_build(std::string_view item, const TelaPreflight& preflight);

// The catalogue entry an install item takes on this machine, or the error
// that tells the owner why there is none (no such build for this system).
Result<const PackageEntry*> choose_package(std::string_view item, const TelaPreflight& preflight,
                                           const json::Value& hardware);

}  // namespace tessarix::studio
