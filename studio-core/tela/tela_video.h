// One video of a Tela job through the running server's HTTP API: the
// multipart form built from the request and the workflow's Tela settings,
// the task followed until it ends, the owner's cancel honoured, the video
// stored as the job's output. Also the job updates every Tela road ends
// with.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

inline constexpr const char* kTelaStopping = "应用正在退出，Tela 任务待下次启动后确认";

struct TelaVideoForm {
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<std::pair<std::string, std::filesystem::path>> files;
};

Result<TelaVideoForm> build_tela_video_form(const TelaSpec& spec, const RunInputs& request,
                                            const std::string& seed, const std::string& model);

// The one video asset, or nothing when the owner cancelled.
Result<std::vector<Asset>> run_tela_video_job(Studio& studio, const Job& job, const std::string& base,
                                              const TelaSpec& spec, const std::string& model);

// The failure text of a failed engine task, when it carries one.
std::optional<std::string> tela_failure_text(const json::Value& reply);

Result<Job> complete_tela_job(Studio& studio, const std::string& id, std::vector<Asset> outputs,
                              double seconds, const std::string& message = "Tela 生成完成");
Result<Job> mark_tela_job_canceled(Studio& studio, const std::string& id);
Result<Job> record_tela_inference_time(Studio& studio, const std::string& id, double seconds);

// Seconds since 1970 with fraction; 0 for an earlier clock.
double tela_wall_seconds();

// Reads the job at most once per check interval to see the owner's cancel.
class TelaCancelWatch {
 public:
  TelaCancelWatch(Studio& studio, std::string id) : studio_(studio), id_(std::move(id)) {}
  // True once the job asks to be cancelled, was cancelled, or is gone.
  bool requested();
  bool seen() const { return seen_; }

 private:
  Studio& studio_;
  std::string id_;
  std::chrono::steady_clock::time_point last_{};
  bool seen_ = false;
};

// The job asks to be cancelled (the flag, or a status already canceled).
bool tela_cancel_wanted(const Job& job);

}  // namespace tessarix::studio
