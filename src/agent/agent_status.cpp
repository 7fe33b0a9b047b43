// The worker's status as the owner sees it: its reasons in the owner's
// words and the JSON the page reads.
#include "src/agent/agent_status.h"

#include "src/wire/url.h"

namespace tessarix::desktop_agent {

namespace {

using OV = json::OrderedValue;

// A worker reason, the owner's words for it, and whether those words ask
// the owner to do something (the overview then does not say the machine is
// at work on it).
struct ReasonText {
  std::string_view worker, shown;
  bool asks_owner;
};

// Matches the whole reason, byte for byte, against the table and returns null when nothing fits.
// The table is static, so the returned pointer stays valid after the call. Worker texts are the
// lookup keys: rewording one on the worker's side without changing it here sends that reason to
// the general sentence in translate_agent_reason.
const ReasonText* exact_reason(std::string_view r) {
  static const ReasonText kExact[] = {
      {"HTTP 401", "平台拒绝了 接单服务请求，请检查设备绑定和接入权限。", true},
      {"HTTP 403", "平台拒绝了 接单服务请求，请检查设备绑定和接入权限。", true},
      {"HTTP 409", "平台设备绑定状态已变更，请检查接入申请。", true},
      {"HTTP 429", "平台请求过于频繁，接单服务将稍后重试。", false},
      {"等待 ComfyUI", "本地算力推理环境正在初始化与预热中，请稍候。", false},
      {"正在注册设备", "正在向平台注册设备。", false},
      {"平台已暂停该设备接单", "平台已暂停该设备接单。", false},
      {"等待平台确认工作流检测", "等待平台确认工作流检测。", false},
      {"等待平台发布检测工作流", "所选工作流暂未在平台启用领单策略，或当前硬件不满足要求。", false},
      {"ComfyUI 返回的节点定义无效", "本地推理环境状态异常，正在重新校准。", false},
      {"未开启任何可接单的工作流", "未开启任何可接单的工作流，请在工作流页开启已准备好的工作流。", true},
      {"ComfyUI 缺少工作流所需的节点", "本地推理环境缺少工作流所需的组件。", false},
      {"ComfyUI 缺少工作流所需的模型", "本地推理环境缺少工作流所需的模型。", false},
      {"ComfyUI 未报告可验证的运行后端", "ComfyUI 未报告可验证的运行后端。", false},
      {"ComfyUI 环境已变更，等待重新检测", "本地推理环境已变更，正在重新校准。", false},
      {"ComfyUI 工作流校验失败，等待重新检测", "工作流环境校准未通过，正在重新检测。", false},
      {"ComfyUI execution failed or returned an invalid image", "本地推理执行异常，请查看运行日志。", true},
      {"installation ticket missing; download a new installer", "本机缺少安装票据，请重新提交设备绑定。", true},
      {"当前 ComfyUI 运行后端与检测工作流不匹配", "当前 ComfyUI 运行后端与检测工作流不匹配。", false},
  };
  for (const auto& entry : kExact)
    if (r == entry.worker) return &entry;
  return nullptr;
}

}  // namespace

// Expects the worker's raw reason, not the translated one, since the lookup goes by the worker's
// text. Empty reasons, unlisted ones and those matched by prefix give false.
bool agent_reason_asks_owner(std::string_view r) {
  const ReasonText* exact = exact_reason(r);
  return exact && exact->asks_owner;
}

// Tries the exact table first, then the two prefixes that carry a detail, and last a general
// sentence, so an unlisted worker text is not shown raw. An empty reason gives nullopt.
std::optional<std::string> translate_agent_reason(std::string_view r) {
  if (r.empty()) return std::nullopt;
  if (const ReasonText* exact = exact_reason(r)) return std::string(exact->shown);
  auto prefixed = [&](std::string_view prefix, std::string_view head) -> std::optional<std::string> {
    // 25 is the length of the shorter prefix, so anything below it can match neither.
    if (r.size() < 25 || !r.starts_with(prefix)) return std::nullopt;
    // A prefix repeated back to back is stripped entirely, then the blanks go: "ComfyUI node
    // unavailable:ComfyUI node unavailable: X" leaves "X", which is joined to the head with a
    // colon. If nothing is left, the head stands alone as a sentence.
    std::string_view rest = r;
    while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    rest = wire::trim_space(rest);
    if (rest.empty()) return std::string(head) + "。";
    return std::string(head) + "：" + std::string(rest);
  };
  if (auto s = prefixed("ComfyUI node unavailable:", "本地推理环境缺少工作流所需的组件")) return s;
  if (auto s = prefixed("ComfyUI model unavailable:", "本地推理环境缺少工作流所需的模型")) return s;
  return "接单服务暂未完成当前操作，稍后会重试。";
}

// Writes the member even without an attempt, as null, so a reader always finds the key.
void serialize_active_attempt(OV& out, const std::optional<ActiveAttemptView>& a) {
  if (!a) {
    out["active_attempt"] = nullptr;
    return;
  }
  OV o = OV::object();
  o["attempt_id"] = json::or_null<OV>(a->attempt_id);
  o["task_id"] = json::or_null<OV>(a->task_id);
  o["phase"] = a->phase;
  o["prompt_id"] = json::or_null<OV>(a->prompt_id);
  out["active_attempt"] = std::move(o);
}

void serialize_job_progress(OV& out, const std::optional<progress::AgentProgress>& p) {
  out["progress"] = OV(progress::to_json(p));
}

// The reason and its flag are copied as the status holds them; neither translation nor the table
// lookup happens here, so whoever fills AgentStatus must set both consistently.
OV to_json(const AgentStatus& s) {
  OV o = OV::object();
  o["running"] = s.running;
  // Both branches are spelled as OV because the conditional operator needs a common type for a
  // number and null.
  o["process_id"] = s.process_id ? OV(*s.process_id) : OV(nullptr);
  o["started_at"] = json::or_null<OV>(s.started_at);
  o["bound"] = s.bound;
  o["configured"] = s.configured;
  o["sharing"] = s.sharing;
  o["device_id"] = json::or_null<OV>(s.device_id);
  o["application_id"] = json::or_null<OV>(s.application_id);
  o["base_url"] = json::or_null<OV>(s.base_url);
  o["comfy_url"] = s.comfy_url;
  o["state"] = s.state;
  o["reason"] = json::or_null<OV>(s.reason);
  o["reason_asks_owner"] = s.reason_asks_owner;
  o["updated_at"] = json::or_null<OV>(s.updated_at);
  o["runtime_backend"] = json::or_null<OV>(s.runtime_backend);
  serialize_active_attempt(o, s.active_attempt);
  serialize_job_progress(o, s.progress);
  return o;
}

}  // namespace tessarix::desktop_agent
