// Fetching the lip-sync weights into the workflow's model folder: at most
// three workers share the connection budget, each weight is taken from its
// place, the model library or the download cache when one of them already
// holds the right bytes, else downloaded verified and hard-linked into place.
// Every weight leaves a live progress entry and a stored outcome.
//
//   WeightStage stage{studio, order_weights_by_source(...), bundle, roots.models, settings, client, probe};
//   auto failed = download_lipsync_weights(stage);   // weights that did not end completed
#pragma once

#include <atomic>
#include <filesystem>
#include <vector>

#include "core/http/client.h"
#include "core/result.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

inline constexpr const char* kTextHardLinkNeeded = "工作流模型目录需要支持同卷硬链接";
inline constexpr const char* kTextWeightThreadFailed = "模型下载线程异常退出";

struct WeightStage {
  Studio& studio;
  std::vector<const Weight*> weights;   // in download order
  std::filesystem::path model_folder;   // <models>/workflow-bundles/<workflow id>
  std::filesystem::path models_root;    // for the library's objects
  DownloadSettings settings;
  const http::Client& client;
  CancelProbe stop;
};

// The workers' count and each one's share of max_connections: W =
// min(weights, max_connections, 3); 8 over five weights gives 3, 3, 2.
std::vector<unsigned> weight_worker_shares(std::size_t weights, unsigned max_connections);

// Runs the workers to their end; the number of weights that did not end
// `completed` (paused ones count), or kTextWeightThreadFailed.
Result<unsigned> download_lipsync_weights(const WeightStage& stage);

// One weight; writes its progress and outcome itself.
Status download_lipsync_weight(const WeightStage& stage, const Weight& weight, const DownloadSettings& settings);

// <folder>/downloads/<sha256>-<name>; the downloader keeps its lock, part
// and segment files beside it.
std::filesystem::path weight_cache_file(const std::filesystem::path& model_folder, const Weight& w);

}  // namespace tessarix::studio
