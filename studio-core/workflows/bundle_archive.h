// The workflow bundle's container: a ZIP archive read strictly before
// anything is unpacked. Names are checked for every file system the bundle
// may travel to, and every size cap counts the bytes actually decompressed,
// whatever the archive declares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tessarix::studio {

inline constexpr std::uint64_t kMaxBundleBytes = 512ull << 20;  // file, and unpacked in total
inline constexpr std::size_t kMaxBundleEntries = 512;
inline constexpr std::uint64_t kMaxBundleJson = 16ull << 20;
inline constexpr std::uint64_t kMaxBundleInput = 512ull << 20;
inline constexpr std::uint64_t kMaxBundlePack = 100ull << 20;

// A relative path that is safe on every file system the studio runs on: no
// empty, "." or ".." part, none of NUL : \ < > " * ? |, no control
// character, no part ending in a space or a dot, no device name stem.
bool is_safe_entry_name(std::string_view name);

struct BundleEntry {
  std::string name;     // as stored
  std::string trimmed;  // trailing "/" removed
  bool directory = false;
  bool symlink = false;
  bool encrypted = false;
  std::uint64_t declared = 0;  // uncompressed size the archive states
};

class BundleArchive {
 public:
  // The file's size, a readable ZIP, at most 512 entries.
  static Result<BundleArchive> open(const std::filesystem::path& path);

  const std::vector<BundleEntry>& entries() const { return entries_; }

  // One entry parsed as one JSON value; at most 16 MiB of it is read.
  Result<json::Value> read_json(std::string_view name) const;

  // Copies one entry into `target` (parents created), refusing an entry that
  // declares or yields more than `cap` bytes, or that takes the bundle's
  // unpacked total above 512 MiB.
  Status extract(std::string_view name, const std::filesystem::path& target, std::uint64_t cap);

  // Every entry: safe, no link, unique also when letter case is ignored,
  // directories only "nodes", "inputs" and below "inputs/", declared sizes
  // within 512 MiB. Gives the names of the file entries.
  Result<std::set<std::string>> check_entries() const;

 private:
  explicit BundleArchive(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  std::vector<BundleEntry> entries_;
  std::uint64_t unpacked_ = 0;
};

// bundle.json
struct BundleModel {
  std::string key;
  std::string kind;
  std::string name;
  std::vector<std::string> urls;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  bool operator==(const BundleModel&) const = default;
};

struct BundlePack {
  std::string version;
  std::string sha256;
  std::vector<std::string> classes;
  bool operator==(const BundlePack&) const = default;
};

struct BundleManifest {
  std::string format;
  std::string name;
  std::vector<BundleModel> models;
  std::map<std::string, BundlePack> nodes;
  std::map<std::string, json::Value> verification;
  bool operator==(const BundleManifest&) const = default;
};

inline constexpr std::string_view kBundleFormat = "rur-evize-comfy-workflow-v1";
inline constexpr std::string_view kLipsyncBundleFormat = "tessarin-h3-lipsync-v1";

// The JSON reader's rules; "工作流包清单格式无效" with its error as the cause.
Result<BundleManifest> read_manifest(const json::Value& value);
// Format, name, counts and the verification record.
Status check_manifest(const BundleManifest& manifest);

}  // namespace tessarix::studio
