// Turning a node pack's name into one installable, confirmed version in the
// Comfy Registry: the pack (by id, or by the GitHub repository it comes
// from), its publisher, the version, its archive address, its Python
// dependency lines and the node classes it registers. Only reads.
//
//   http::Client client(registry_client_options());
//   auto found = registry_lookup(client, "comfyui-foo", "1.2.0", std::nullopt);
//   if (found) install(found->pack), check(found->classes);
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/http/client.h"
#include "core/result.h"
#include "studio-core/registry/node_packs.h"

namespace tessarix::studio {

inline constexpr const char* kTextRegistryPackNotFound = "Comfy Registry 未找到节点包";
inline constexpr const char* kTextRegistryNoRepoMatch = "Registry 未找到与 Manager 仓库一致的节点包";
inline constexpr const char* kTextRegistryManyRepoMatches = "Registry 中有多个节点包指向这个仓库";
inline constexpr const char* kTextRegistryStatusUnknown = "节点包或发布者状态无法确认";
inline constexpr const char* kTextRegistryNoVersion = "没有可安装的 Registry 版本";
inline constexpr const char* kTextRegistryVersionMissing = "Registry 中没有工作流指定的版本";
// "Registry 节点版本当前不可安装（<status>）"
std::string registry_version_not_installable(std::string_view status);
inline constexpr const char* kTextRegistryNoDownloadUrl = "节点版本缺少官方下载地址";
inline constexpr const char* kTextRegistryDownloadUrlMismatch = "Registry 节点下载地址与版本不一致";
inline constexpr const char* kTextRegistryManualDependencies = "节点包声明了需要手动处理的 Python 依赖";
inline constexpr const char* kTextRegistryNoClassIndex = "Registry 暂无这个版本的节点类名索引";
inline constexpr const char* kTextRegistryReplyTooLarge = "节点目录响应超过大小限制";

// Redirects not followed, 8 s to connect, 30 s per request by default.
http::ClientOptions registry_client_options();

// 1 to 100 bytes of a-z, 0-9, "-" and "_", starting with a letter or digit.
bool is_registry_id(std::string_view text);
// At most 128 lines, each 1 to 256 bytes of plain requirement characters
// starting with a letter or digit: nothing an installer reads as an option,
// a path or a URL.
bool dependency_lines_pass(const std::vector<std::string>& lines);

struct RegistryLookup {
  RegistryPack pack;
  std::set<std::string> classes;  // the version's active node classes
};

// `repository` is a repository key; when given, only a pack whose
// repository has that key is accepted. At most five requests.
Result<RegistryLookup> registry_lookup(const http::Client& client, const std::string& pack,
                                       const std::optional<std::string>& version,
                                       const std::optional<std::string>& repository);

// One GET of the node-pack code: nothing for 404, the status error for the
// other 4xx/5xx answers, "节点目录响应超过大小限制" for a body over `limit`.
Result<std::optional<std::string>> registry_get(const http::Client& client, const std::string& url,
                                                std::uint64_t limit, std::chrono::milliseconds timeout);

}  // namespace tessarix::studio
