// Which models an outside assistant program offers: the program is started
// in its machine-readable mode in a scratch folder and asked over JSON-RPC
// lines on its standard streams (Codex: `initialize`, `initialized`, pages
// of `model/list`; TRAE and WorkBuddy: the Agent Client Protocol's
// `initialize` and `session/new`). The program and the folder live only as
// long as the query.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "platform/paths/temp_folder.h"
#include "platform/process/pipe_io.h"
#include "platform/process/process.h"
#include "src/studio_agent/external.h"
#include "src/studio_agent/registry.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kModelQueryTimeoutText = "查询助手模型超时，请重试";

// One running model query; letting go of it ends the program's tree.
struct ModelQuery {
  platform::ChildProcess child;
  int input = -1;
  std::unique_ptr<platform::LineReader> output;
  platform::PipeWaits waits;
  ModelQuery() = default;
  ModelQuery(ModelQuery&& other) noexcept
      : child(std::move(other.child)),
        input(std::exchange(other.input, -1)),
        output(std::move(other.output)),
        waits(std::move(other.waits)) {}
  ModelQuery& operator=(ModelQuery&&) = delete;
  ~ModelQuery();
};

// Started in `workspace`, carrying the studio's mark for `data_dir`.
Result<ModelQuery> start_model_query(ExternalKind kind, const std::filesystem::path& program,
                                     const std::filesystem::path& workspace, const std::filesystem::path& data_dir,
                                     const platform::PipeWaits& waits);
// One compact JSON object and a line feed.
Status send_jsonrpc_line(ModelQuery& query, const json::Value& value);
// Sends the request and reads until the reply of that id, answering the
// program's own requests with -32601 meanwhile.
Result<json::Value> query_models_jsonrpc(ModelQuery& query, const std::string& method, json::Value params,
                                         std::uint64_t id);

// One `data` entry of a `model/list` page, or nothing.
std::optional<ExternalModel> parse_listed_model(const json::Value& entry);
// The models of a `session/new` result: the model selector of
// `configOptions` first, then `models` and `modelState`.
std::vector<ExternalModel> parse_acp_models(const json::Value& result);
// Entries marked default first, the order otherwise kept.
void sort_models_default_first(std::vector<ExternalModel>& models);

// The `external_models` action: the listed models, also kept in the
// agent's list for the kind; every failure is one fixed message. The
// program and its scratch folder are marked in `studio` as the turn's are.
Result<json::Value> list_external_models(StudioAgent& agent, studio::Studio& studio, const json::Value& assistant,
                                         const EnvLookup& env = process_env());

}  // namespace tessarix::studio_agent
