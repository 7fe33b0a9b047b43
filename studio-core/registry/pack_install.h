// Installing node packs for one ComfyUI runtime: a pinned pack from a
// workflow bundle's archive or from GitHub at its pinned commit, a Comfy
// Registry pack re-checked against the registry and installed from its
// official archive. Every install is staged in a fresh `.tmp` folder beside
// its target and made visible by one rename; failures leave no pack folder.
//
//   NodeInstallStop stop{probe, &studio.stopping, Clock::now() + 900s};
//   auto from_bundle = install_node_packs(studio, runtime, entry, resolution, bundle_zip, stop);
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/views.h"
#include "studio-core/registry/node_packs.h"

namespace tessarix::studio {

inline constexpr const char* kTextNodeInstallPaused = "节点安装已暂停";
inline constexpr const char* kTextBuiltInPackNeedsBundle = "请用含内置节点的工作流 ZIP 导入";
inline constexpr const char* kTextNoPackInstallRecord = "找不到节点包安装记录";
inline constexpr const char* kTextRegistryIndexChanged = "Registry 已更新此版本的节点索引，请重新导入或检查工作流";
inline constexpr const char* kTextRegistryDownloadInvalid = "Registry 节点包下载响应无效";
inline constexpr const char* kTextRegistryDownloadTooLarge = "Registry 节点包超过大小限制";
inline constexpr const char* kTextRegistryNoPublishedHash = "Registry 节点包没有发布校验值";
inline constexpr const char* kTextRegistryHashMismatch = "Registry 节点包与发布校验值不一致";
inline constexpr const char* kTextPackTooLarge = "节点包超过大小限制";
inline constexpr const char* kTextPackTooManyFiles = "节点包包含过多文件";
inline constexpr const char* kTextPackUnpackedTooLarge = "节点包解压大小超过限制";
inline constexpr const char* kTextPackEmpty = "节点包没有内容";
inline constexpr const char* kTextRegistryNoEntry = "Registry 节点包缺少 Python 入口";

// "工作流包内的 <title> 与客户端锁定版本不匹配"
std::string bundle_pack_mismatch(std::string_view title);
// "无法安装 <name>" around the failure.
Error install_error(std::string_view name, const Error& cause);

// When a pack's installation must stop: the caller's probe, the studio
// host's shutdown and the pack's deadline.
struct NodeInstallStop {
  CancelProbe cancel;
  const std::atomic<bool>* shutdown = nullptr;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  bool should_stop() const;
  CancelProbe probe() const {
    return [this] { return should_stop(); };
  }
};

// The classes of a workflow that registry packs provide.
using RegistryClassMap = std::map<std::string, RegistryPack>;

// Installs one pack of the dependency report; true when a pinned pack came
// from the bundle archive (or as the registry install says).
Result<bool> install_node_packs(Studio& studio, const RuntimeSpec& runtime, const NodePackEntry& entry,
                                const RegistryClassMap& classes, const std::filesystem::path& bundle_archive,
                                const NodeInstallStop& stop);

// Installs one confirmed registry pack version; true when its archive came
// from the bundle.
Result<bool> registry_install_pack(Studio& studio, const RuntimeSpec& runtime, const RegistryPack& pack,
                                   const std::filesystem::path& bundle_archive, const NodeInstallStop& stop);

// The MD5 text of an `x-goog-hash` value ("crc32c=..., md5=..."), if any.
std::optional<std::string> goog_hash_md5(std::string_view value);

}  // namespace tessarix::studio
