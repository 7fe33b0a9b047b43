// The ComfyUI a lip-sync trial starts for itself: the lip-sync runtime's
// ComfyUI in a fresh base folder under state/comfyui-lipsync, seeing the
// bundle's weights through a generated model-paths file and loading only
// the six lip-sync node packs. It must run on CUDA and register every node
// class the lip-sync graph needs; the engine never outlives a failed start.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/client.h"
#include "core/result.h"
#include "studio-core/lipsync/discovery.h"
#include "studio-core/lipsync/trial_progress.h"
#include "studio-core/processes/engine_process.h"

namespace tessarix::studio {

inline constexpr const char* kTextLipsyncNeedsCuda = "Lipsync 试跑需要 NVIDIA CUDA，已下载模型可复用";
inline constexpr const char* kTextNodesDirUnreachable = "无法访问 Lipsync 自定义节点目录";
inline constexpr const char* kTextNodesNotRegistered = "ComfyUI 未注册这些工作流节点：";

struct LipsyncComfyStart {
  const LipsyncRuntime& runtime;
  std::filesystem::path data_dir;
  const http::Client& client;
  std::filesystem::path custom_nodes;   // <runner folder>/bundle/custom_nodes
  std::filesystem::path weight_folder;  // <models>/workflow-bundles/<workflow id>
  std::filesystem::path dependencies;
  std::string child_path;
  TrialStageRecorder record;            // gets checking_nodes
  const std::atomic<bool>* stop = nullptr;  // the studio shutting down
};

// The node classes the lip-sync graph needs, in the order a missing one is
// reported.
const std::vector<std::string>& lipsync_required_node_classes();

// The running trial ComfyUI (base folder, URL, process tree) or an error.
Result<EngineProcess> start_lipsync_comfy(const LipsyncComfyStart& start);

// The model-paths file's text for these folders.
std::string lipsync_model_paths_yaml(const std::filesystem::path& weight_folder,
                                     const std::filesystem::path& custom_nodes_canonical);

// "<pack> · <message>" for each log line reporting a failed import of one
// of the six lip-sync packs, in log order.
std::vector<std::string> lipsync_import_failures(std::string_view log);

}  // namespace tessarix::studio
