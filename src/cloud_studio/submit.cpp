/*
 * Turns a submit request into a cloud task and a job that is followed to its end. Credentials come
 * first, then a copy of the job marked as failed is saved to disk, then the picked files named in
 * the parameters are uploaded and replaced by links, and after that the task is posted. The reply
 * picks the follow-up: a task id is polled, links without an id are downloaded, and a reply with
 * neither marks the job failed. The job enters the list in memory only after the reply, so until
 * then disk and memory differ on purpose.
 */
#include "src/cloud_studio/submit.h"

#include "core/errors/system_error.h"
#include "core/json/reader.h"
#include "core/util/uuid.h"
#include "src/cloud_studio/account.h"
#include "src/cloud_studio/api.h"
#include "src/cloud_studio/job_list.h"
#include "src/cloud_studio/result_links.h"
#include "src/wire/url.h"
#include "studio-core/files/text.h"

namespace tessarix::cloud_studio {
namespace sfs = std::filesystem;
using OV = json::OrderedValue;
using namespace std::chrono_literals;

namespace {

// The outermost value has depth 0, so texts at depth 64 are still looked at, while those at 65
// stay as they are without an error.
constexpr int kMaxParamDepth = 64;

// Posts the file as one multipart part and returns the trimmed link from the reply. A missing,
// non-text or blank "url" is a failure even when the call itself succeeded, so a path is not
// replaced by an empty text.
Result<std::string> upload_one(const http::Client& client, std::string_view origin, std::string_view key,
                               const std::string& path_text) {
  sfs::path path(path_text);
  std::error_code ec;
  auto size = sfs::file_size(path, ec);
  if (ec) return Error("读取本地素材失败（" + path_text + "）：" + ec.message()).with_kind(tessarix::system_kind(ec));
  // The limit itself is allowed: 536870912 bytes pass and one more is refused. Shifting by 20
  // gives the 512 shown in the message.
  if (size > kMaxReferenceBytes)
    return Error("读取本地素材失败（" + path_text + "）：文件超过 " + std::to_string(kMaxReferenceBytes >> 20) +
                 " MiB");
  std::string name = path.filename().string();
  if (name.empty()) name = "upload.bin";
  http::Request req = bearer_request("POST", std::string(origin) + "/api/v1/upload", key);
  http::Multipart form;
  // Streamed from the file while sending, never read whole.
  form.parts.push_back(http::FormPart{.name = "file", .filename = name, .file = path});
  req.multipart = std::move(form);
  TX_ASSIGN_OR_RETURN(OV data, cloud_call(client, req, "上传本地参考素材失败：", "解析上传响应失败："));
  if (data.is_object()) {
    auto it = data.find("url");
    if (it != data.end() && it->is_string()) {
      std::string_view link = wire::trim_space(it->get_ref<const std::string&>());
      if (!link.empty()) return std::string(link);
    }
  }
  return Error("上传素材成功但未返回有效 URL");
}

// Goes depth first and takes members by reference, so a replaced text lands in the caller's value.
// Object keys are not looked at. A failed upload stops the walk, and texts replaced before it keep
// their links. A path that occurs twice is uploaded twice, as no record of earlier uploads is
// kept.
Status walk(const http::Client& client, std::string_view origin, std::string_view key, const OwnerPicked& picked,
            json::Value& value, int depth) {
  if (depth > kMaxParamDepth) return ok_status();
  if (value.is_object() || value.is_array()) {
    for (auto& member : value) TX_TRY(walk(client, origin, key, picked, member, depth + 1));
    return ok_status();
  }
  if (!value.is_string()) return ok_status();
  // The trimmed copy serves the checks and the upload; a text that is not replaced keeps its
  // surrounding spaces.
  std::string t(wire::trim_space(value.get_ref<const std::string&>()));
  if (t.empty() || t.starts_with("http://") || t.starts_with("https://") || t.starts_with("data:"))
    return ok_status();
  // Only what the owner chose in a dialog leaves the machine; a text that
  // happens to name a file is sent as the text it is.
  if (!picked || !picked(t)) return ok_status();
  std::error_code ec;
  // A picked path that is now gone or is a folder stays a plain text and does not fail the submit.
  // Symbolic links are followed to their target.
  if (!sfs::is_regular_file(sfs::status(t, ec)) || ec) return ok_status();
  TX_ASSIGN_OR_RETURN(std::string link, upload_one(client, origin, key, t));
  value = std::move(link);
  return ok_status();
}

// "id" is tried only when "task_id" is absent. A "task_id" that is present but not a text gives an
// empty result, so {"task_id": 7, "id": "a"} yields "".
std::string task_id_of(const OV& payload) {
  if (!payload.is_object()) return {};
  auto it = payload.find("task_id");
  if (it == payload.end()) it = payload.find("id");
  if (it == payload.end() || !it->is_string()) return {};
  return std::string(wire::trim_space(it->get_ref<const std::string&>()));
}

// The cost inside "usage" wins. If it is missing or not a number, the top-level one is tried, and
// none is returned when both fail, which keeps an unknown cost apart from a cost of 0.
std::optional<double> points_of(const OV& payload) {
  if (!payload.is_object()) return std::nullopt;
  if (auto usage = payload.find("usage"); usage != payload.end() && usage->is_object())
    if (auto cost = usage->find("points_cost"); cost != usage->end() && cost->is_number()) return cost->get<double>();
  if (auto cost = payload.find("points_cost"); cost != payload.end() && cost->is_number()) return cost->get<double>();
  return std::nullopt;
}

std::string new_job_id() {
  std::string hex;
  for (char c : util::uuid_v4())
    if (c != '-') hex.push_back(c);
  return "cloud-" + hex;
}

// Before anything is sent: the list with the new job in it as it would
// stand if the program died before the cloud's answer was kept. A disk
// without room for that refuses the task before it is paid for.
Status write_ahead(CloudStudioState& state, const CloudJob& job) {
  CloudJob unanswered = job;
  unanswered.status = "failed";
  unanswered.message = "云端任务提交结果未能保存，请前往平台任务记录查看";
  unanswered.finished_at = job.created;
  std::lock_guard lock(state.jobs->mu);
  // Only this copy gains the record. Memory stays without it, which is what lets
  // drop_write_ahead() take it back by saving memory's list. The lock is held through the save, so
  // no change made under it falls between the copy and the write.
  std::vector<CloudJob> list = state.jobs->value;
  list.insert(list.begin(), std::move(unanswered));
  return save_cloud_jobs(state.dir, list);
}

// The list as memory holds it, once the job is known not to exist.
void drop_write_ahead(CloudStudioState& state) {
  std::lock_guard lock(state.jobs->mu);
  (void)save_cloud_jobs(state.dir, state.jobs->value);
}

}  // namespace

Status upload_reference_media(const http::Client& client, std::string_view origin, std::string_view key,
                              const OwnerPicked& picked, json::Value& value) {
  return walk(client, origin, key, picked, value, 0);
}

namespace {

// Uploads the owner's files, sends the task and checks the reply: the
// payload of a task the cloud took.
Result<OV> send_task(const CloudCredentials& creds, const OwnerPicked& picked, SubmitRequest& request) {
  auto client = cloud_http_client(120s);
  // Must come before the body is built, because the links are written into request.params and the
  // body is a copy of it.
  TX_TRY(upload_reference_media(client, creds.origin, creds.key.view(), picked, request.params));
  json::Value body = request.params.is_object() ? request.params : json::Value::object();
  // Set after the copy, so a "model" among the parameters is overwritten. A "channel" among them
  // survives when channel_code is blank.
  body["model"] = request.model_code;
  if (std::string_view channel = wire::trim_space(request.channel_code); !channel.empty())
    body["channel"] = std::string(channel);
  http::Request req = bearer_request("POST", creds.origin + "/api/v1/tasks", creds.key.view());
  req.headers.add("Content-Type", "application/json");
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
  // default handler would throw.
  req.body = body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  auto res = client.send(req);
  if (!res.ok()) return Error("提交云端任务失败：" + res.error().text()).because(res.error());
  auto parsed = json::parse_ordered(studio::decode_utf8_lossy(res->body), json::Duplicates::keep_last);
  if (!parsed.ok()) return Error("云端提交返回非 JSON 响应（HTTP " + std::to_string(res->status) + "）");
  return check_cloud_reply(*parsed);
}

}  // namespace

Result<OV> cloud_studio_submit(CloudStudioState& state, const sfs::path& agent_dir, CloudFollowUps& followups,
                               const EventSink& events, const OwnerPicked& picked, SubmitRequest request) {
  TX_ASSIGN_OR_RETURN(CloudCredentials creds, resolve_cloud_credentials(state, agent_dir));
  CloudJob job;
  job.id = new_job_id();
  // Any mode other than the second known one, an empty one included, becomes the first.
  job.mode = std::string(request.mode == kCloudJobModes[1] ? kCloudJobModes[1] : kCloudJobModes[0]);
  job.model_title = request.model_title;
  job.model_code = request.model_code;
  job.channel_code = request.channel_code;
  job.prompt = request.prompt;
  job.created = now_unix_seconds();
  if (Status kept = write_ahead(state, job); !kept.ok())
    return Error("云端任务未提交：" + kept.error().text()).with_kind(kept.error().kind());
  Result<OV> answered = send_task(creds, picked, request);
  if (!answered.ok()) {
    drop_write_ahead(state);
    return std::move(answered).error();
  }
  const OV& payload = *answered;

  job.task_id = task_id_of(payload);
  job.points_cost = points_of(payload);
  job.remote_urls = collect_result_urls(payload);
  // A task id takes precedence: a reply with both an id and links is polled. A reply with neither
  // starts as "queued" here and is marked failed below.
  bool download_now = job.task_id.empty() && !job.remote_urls.empty();
  job.status = download_now ? "downloading" : "queued";
  job.message = download_now ? "云端已出图，正在自动下载到本地..." : "已提交至云端队列，正在等待调度...";
  job.progress = download_now ? 0.85 : 0.08;

  // Unsaved, the job is still followed from memory, each of its changes
  // saving the list again; the record written ahead stands for it until
  // one does.
  (void)upsert_cloud_job(state, job);
  announce_job(events, job.id);
  if (!job.task_id.empty()) {
    // The follow-up gets its own copy of the key, since creds ends with this function.
    followups.poll(creds.origin, platform::SecretString(creds.key.str()), job.id, job.task_id);
  } else if (download_now) {
    followups.download(creds.origin, platform::SecretString(creds.key.str()), job.id, job.mode, job.remote_urls,
                       job.points_cost);
  } else {
    mark_cloud_job_failed(state, events, job.id, "云端接口未返回 task_id 或媒体结果");
  }
  // Read again because the list may have moved on from the local copy: after the failure branch,
  // job still says "queued". The local copy is the fallback when the id is no longer found.
  auto now = find_cloud_job(state, job.id);
  return cloud_job_json(now ? *now : job);
}

}  // namespace tessarix::cloud_studio
