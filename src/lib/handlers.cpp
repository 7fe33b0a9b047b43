// Every module adds its command handlers here, in one place. Commands
// without a handler answer that they are not available yet.
#include <fstream>
#include <sstream>

#include "src/lib/neighbours.h"
#include "src/lib/router.h"

namespace tessarix::desktop {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr uintmax_t kStateFileLimit = 8u << 20;

// The slugs the owner allows the worker to claim; none when unset.
Result<std::vector<std::string>> read_claimable_workflows(const fs::path& agent_state_dir) {
  fs::path file = agent_state_dir / "claimable-workflows.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (ec) return Error("无法读取本地接单服务 状态。").because(ec.message());
    return std::vector<std::string>{};
  }
  auto size = fs::file_size(file, ec);
  if (ec) return Error("无法读取本地接单服务 状态。").because(ec.message());
  if (size > kStateFileLimit) return Error("本地接单服务 状态超过读取限制。");
  std::ifstream in(file, std::ios::binary);
  if (!in) return Error("无法读取本地接单服务 状态。");
  std::stringstream ss;
  ss << in.rdbuf();
  json doc = json::parse(ss.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains("slugs") || !doc["slugs"].is_array())
    return Error("本地接单服务 状态文件无效。");
  std::vector<std::string> out;
  for (const auto& s : doc["slugs"]) {
    if (!s.is_string()) return Error("本地接单服务 状态文件无效。");
    out.push_back(s.get<std::string>());
  }
  return out;
}

json cloud_job_json(const CloudJob& j) {
  return {{"id", j.id}, {"task_id", j.task_id}, {"status", j.status}, {"mode", j.mode}};
}

}  // namespace

void register_handlers(HandlerTable& t) {
  t.add("get_claimable_workflows", [](CommandCall& c) -> Result<json> {
    auto agent = c.app.states().get<DesktopAgent>();
    TX_ASSIGN_OR_RETURN(auto slugs, read_claimable_workflows(agent->agent_state_dir()));
    return json(slugs);
  });
  t.add("cloud_studio_jobs", [](CommandCall& c) -> Result<json> {
    auto cloud = c.app.states().get<CloudStudioState>();
    std::string mode = c.args.has("mode") ? c.args["mode"].get<std::string>() : "";
    json out = json::array();
    std::lock_guard lock(cloud->jobs_mu);
    for (const auto& j : cloud->jobs)
      if (mode.empty() || j.mode == mode) out.push_back(cloud_job_json(j));
    return out;
  });
  t.add("cloud_studio_delete_job", [](CommandCall& c) -> Result<json> {
    auto cloud = c.app.states().get<CloudStudioState>();
    std::string id = c.args["jobId"].get<std::string>();
    std::lock_guard lock(cloud->jobs_mu);
    for (auto it = cloud->jobs.begin(); it != cloud->jobs.end(); ++it)
      if (it->id == id) {
        cloud->jobs.erase(it);
        break;
      }
    return json(nullptr);
  });
}

}  // namespace tessarix::desktop
