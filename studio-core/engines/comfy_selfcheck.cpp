/*
 * Checks a candidate ComfyUI by letting it make one small image before it is relied on. The
 * configured checkpoint is resolved to the file name ComfyUI sees, put into a fixed graph and
 * posted to the candidate; the history is then polled until the run fails, completes or hits the
 * deadline. A completed run counts only if its output file exists on disk under the expected name,
 * in a valid format and at the expected size. Without a checkpoint to use, the check passes
 * without running anything.
 */
#include "studio-core/engines/comfy_selfcheck.h"

#include <thread>

#include "core/json/members.h"
#include "core/json/value.h"
#include "core/util/uuid.h"
#include "core/json/reader.h"
#include "studio-core/files/result_format.h"
#include "studio-core/files/paths.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/sdxs.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {

namespace {

using Clock = std::chrono::steady_clock;

// The workflow's own graph; only the checkpoint and the output prefix are
// bound, as the check's workflow has no field bindings.
json::Value check_graph() {
  // The ids matter outside this text: `selfcheck_prompt` fills in nodes 1 and 7, and the result is
  // read from the outputs of node 7. The size in node 4 is the one the finished image is compared
  // with. One step keeps the run short.
  return json::Value::parse(R"({
    "1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "sdxs_512.safetensors"}},
    "2": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["1", 1],
          "text": "a green ceramic vase on a walnut table, warm window light, studio photography"}},
    "3": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["1", 1], "text": ""}},
    "4": {"class_type": "EmptyLatentImage", "inputs": {"width": 512, "height": 512, "batch_size": 1}},
    "5": {"class_type": "KSampler", "inputs": {"model": ["1", 0], "positive": ["2", 0], "negative": ["3", 0],
          "latent_image": ["4", 0], "seed": 54271, "steps": 1, "cfg": 1, "sampler_name": "euler",
          "scheduler": "normal", "denoise": 1}},
    "6": {"class_type": "VAEDecode", "inputs": {"samples": ["5", 0], "vae": ["1", 2]}},
    "7": {"class_type": "SaveImage", "inputs": {"images": ["6", 0], "filename_prefix": "studio"}}
  })");
}

// Turns everything but a 2xx reply with a JSON body into an error, so callers can go straight to
// the members. The URL goes through `redact_url` before it enters a message.
Result<json::Value> request_json(const http::Client& client, http::Request request) {
  TX_ASSIGN_OR_RETURN(http::Response reply, client.send(request));
  if (reply.status < 200 || reply.status > 299) {
    return Error("ComfyUI answered HTTP " + std::to_string(reply.status))
        .because(http::redact_url(request.url));
  }
  auto body = json::parse(reply.body, json::Duplicates::keep_last);
  if (!body.ok())
    return Error("ComfyUI answered with something other than JSON").because(http::redact_url(request.url));
  return body;
}

using json::member_or_null;

}  // namespace

// One object for the whole process, returned by reference, so a change made by a caller holds for
// later checks too.
SelfcheckLimits& selfcheck_limits() {
  static SelfcheckLimits limits;
  return limits;
}

// Release data: the digest of the checkpoint the `sdxs` install item makes
// from the published file, filled in when a build is cut from it. Until
// then the built-in checkpoint is known only by its `sdxs-model` record.
constexpr std::string_view kSdxsCheckpointSha256 = "";

std::optional<std::string> sdxs_checkpoint_sha256() {
  if (kSdxsCheckpointSha256.empty()) return std::nullopt;
  return std::string(kSdxsCheckpointSha256);
}

// Has three outcomes: a file name, an empty optional when no model was named and the pin is absent
// or matches nothing, and an error. A named model that is missing or of the wrong category is an
// error, because somebody chose it.
Result<std::optional<std::string>> resolve_workflow_model(Studio& studio, std::string_view model_id,
                                                          std::string_view category,
                                                          const std::optional<std::string>& pinned_sha) {
  std::optional<Model> model;
  if (!model_id.empty()) {
    TX_ASSIGN_OR_RETURN(model, get_record<Model>(studio.store(), "model", model_id, read_model));
    if (!model) return Error("找不到这个模型");
  } else {
    if (!pinned_sha) return std::optional<std::string>();
    TX_ASSIGN_OR_RETURN(std::vector<Model> all, list_records<Model>(studio.store(), "model", read_model));
    for (auto& m : all) {
      // Only a full digest of 64 characters can match, so a record with a missing or shortened one
      // is passed over. The role has to fit as well; the first match wins.
      if (m.sha.size() == 64 && m.sha == *pinned_sha && m.role == category) {
        model = std::move(m);
        break;
      }
    }
    if (!model) return std::optional<std::string>();
  }
  if (model->role != category) return Error("模型分类与工作流输入不匹配");
  // Called only for its error: a model whose file cannot be resolved stops here, before a link to
  // it is made.
  TX_TRY(model_file_path(studio, *model));
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  TX_ASSIGN_OR_RETURN(fs::path link, link_model_view(roots.models, *model));
  if (!link.has_filename()) return Error("模型别名无效");
  // ComfyUI lists models by their name in the view folder, so the link's name is returned and not
  // the path of the model file.
  return std::optional<std::string>(link.filename().string());
}

json::Value selfcheck_prompt(const std::string& checkpoint, const std::string& prefix) {
  json::Value graph = check_graph();
  graph["1"]["inputs"]["ckpt_name"] = checkpoint;
  graph["7"]["inputs"]["filename_prefix"] = prefix;
  return graph;
}

Status selfcheck_comfyui(Studio& studio, EngineProcess& candidate) {
  TX_ASSIGN_OR_RETURN(auto id, configured_sdxs_model_id(studio.store()));
  TX_ASSIGN_OR_RETURN(std::optional<std::string> checkpoint,
                      resolve_workflow_model(studio, id.value_or(""), "checkpoints", sdxs_checkpoint_sha256()));
  if (!checkpoint) return {};

  // The same UUID serves as prompt id and as file prefix, which ties the output found later to
  // this very run.
  const std::string uuid = util::uuid_v4();
  const http::Client& client = studio.engine_client();
  http::Request post;
  post.method = "POST";
  post.url = candidate.base_url + "/prompt";
  post.headers.add("Content-Type", "application/json");
  // The checkpoint's file name comes from the disk and need not be UTF-8.
  post.body = json::write(
      json::Value{{"prompt", selfcheck_prompt(*checkpoint, "studio-check/" + uuid)}, {"prompt_id", uuid}});
  TX_ASSIGN_OR_RETURN(json::Value queued, request_json(client, post));
  const json::Value& given = member_or_null(queued, "prompt_id");
  // The id returned by the candidate goes into the history URL below, so only text in UUID form is
  // accepted.
  if (!given.is_string() || !util::is_uuid_text(given.get<std::string>())) return Error("候选版本未返回任务编号");
  const std::string prompt_id = given.get<std::string>();

  // The steady clock is not moved by changes of the system time. The limit is looked at between
  // rounds, not during a request.
  const auto deadline = Clock::now() + selfcheck_limits().deadline;
  while (Clock::now() < deadline) {
    http::Request get;
    get.url = candidate.base_url + "/history/" + prompt_id;
    TX_ASSIGN_OR_RETURN(json::Value history, request_json(client, get));
    const json::Value& entry = member_or_null(history, prompt_id.c_str());
    const json::Value& status = member_or_null(entry, "status");
    // Tested before `completed`, so a failed run ends at once with ComfyUI's messages instead of
    // being polled until the deadline.
    if (member_or_null(status, "status_str") == "error") {
      const json::Value& messages = member_or_null(status, "messages");
      return Error("候选 ComfyUI 生图失败：" + messages.dump(-1, ' ', false, json::Value::error_handler_t::replace));
    }
    // Until the run is recorded, the missing members read as null. Null is not true, so this also
    // covers a prompt that is still queued.
    if (member_or_null(status, "completed") != true) {
      std::this_thread::sleep_for(selfcheck_limits().poll);
      continue;
    }
    const json::Value& images = member_or_null(member_or_null(member_or_null(entry, "outputs"), "7"), "images");
    // The conditional yields a value, and the reference keeps it alive to the end of the round, so
    // `name` may point into it.
    const json::Value& first = images.is_array() && !images.empty() ? images[0] : json::Value();
    const json::Value& name = member_or_null(first, "filename");
    if (!name.is_string()) return Error("候选 ComfyUI 未输出图像");
    const std::string file = name.get<std::string>();
    // The name must start with this run's UUID, as in "<uuid>_00001_.png", and hold no slash, so
    // the path built below stays inside the `studio-check` folder.
    if (!file.starts_with(uuid) || !is_safe_relative_path(file) || file.find('/') != std::string::npos) {
      return Error("候选 ComfyUI 未输出图像");
    }
    TX_ASSIGN_OR_RETURN(ResultFormat format,
                        verify_result_format(candidate.base_dir / "output" / "studio-check" / file, file));
    if (format.width != 512u || format.height != 512u) return Error("候选 ComfyUI 输出的图像尺寸异常");
    return {};
  }
  return Error("候选 ComfyUI 生图超时");
}

}  // namespace tessarix::studio
