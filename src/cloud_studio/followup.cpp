#include "src/cloud_studio/followup.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/fs/read_file.h"
#include "core/http/media_url.h"
#include "core/image/image.h"
#include "core/json/reader.h"
#include "src/cloud_studio/account.h"
#include "src/wire/url.h"
#include "studio-core/files/text.h"

namespace tessarix::cloud_studio {
namespace sfs = std::filesystem;
using OJ = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxJobs = 200;
// Deeper replies are not searched for links (the reader caps nesting too).
constexpr int kMaxLinkDepth = 64;
// Dimensions are read only from images up to this size.
constexpr std::uint64_t kMaxDecodedImage = 64ull << 20;

constexpr std::string_view kLinkKeys[] = {
    "results", "result", "video_url", "video_urls", "video", "videos", "url", "urls",
    "image_url", "image_urls", "image", "images", "output", "outputs", "download_url", "file_url",
    "oss_url", "cdn_url", "data", "items", "files", "media", "assets", "content"};
constexpr std::string_view kNeverSearched[] = {"icon", "input", "avatar", "webhook", "callback_url",
                                               "request_params"};

template <std::size_t N>
bool one_of(std::string_view key, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), key) != std::end(list);
}

void extract(const OJ& value, std::vector<std::string>& out, int depth) {
  if (depth > kMaxLinkDepth) return;
  if (value.is_string()) {
    std::string_view t = wire::trim_space(value.get_ref<const std::string&>());
    if (t.starts_with("http://") || t.starts_with("https://")) out.emplace_back(t);
  } else if (value.is_array()) {
    for (const auto& e : value) extract(e, out, depth + 1);
  } else if (value.is_object()) {
    for (std::string_view key : kLinkKeys)
      if (auto it = value.find(std::string(key)); it != value.end()) extract(*it, out, depth + 1);
    std::vector<std::pair<std::string_view, const OJ*>> rest;
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!one_of(it.key(), kLinkKeys) && !one_of(it.key(), kNeverSearched)) rest.emplace_back(it.key(), &*it);
    std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, v] : rest) extract(*v, out, depth + 1);
  }
}

const OJ* member(const OJ& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<double> points_in_usage(const OJ& reply) {
  const OJ* usage = member(reply, "usage");
  const OJ* cost = usage ? member(*usage, "points_cost") : nullptr;
  if (cost && cost->is_number()) return cost->get<double>();
  return std::nullopt;
}

// A stored id is used in file names: anything but a plain name part is
// replaced, so a hand-edited jobs.json cannot write outside the folder.
std::string file_part(std::string_view id) {
  std::string out;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(ok ? c : '_');
  }
  return out.empty() ? "job" : out;
}

std::string two_digits(std::size_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

std::optional<std::string> header_value(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  return v;
}

void remove_quietly(const sfs::path& p) {
  std::error_code ec;
  sfs::remove(p, ec);
}

}  // namespace

bool job_ended(std::string_view status) { return status == "done" || status == "failed" || status == "canceled"; }

std::optional<CloudJob> find_cloud_job(CloudStudioState& state, std::string_view id) {
  std::lock_guard lock(state.jobs->mu);
  for (const auto& j : state.jobs->value)
    if (j.id == id) return j;
  return std::nullopt;
}

void upsert_cloud_job(CloudStudioState& state, CloudJob job) {
  std::lock_guard lock(state.jobs->mu);
  auto& list = state.jobs->value;
  auto it = std::find_if(list.begin(), list.end(), [&](const CloudJob& j) { return j.id == job.id; });
  if (it != list.end()) {
    *it = std::move(job);
  } else {
    list.insert(list.begin(), std::move(job));
    if (list.size() > kMaxJobs) list.resize(kMaxJobs);
  }
  save_cloud_jobs(state.dir, list);
}

void mark_cloud_job_failed(CloudStudioState& state, const EventSink& events, std::string_view id,
                           std::string_view message) {
  {
    std::lock_guard lock(state.jobs->mu);
    auto& list = state.jobs->value;
    auto it = std::find_if(list.begin(), list.end(), [&](const CloudJob& j) { return j.id == id; });
    if (it != list.end() && !job_ended(it->status)) {
      it->status = "failed";
      it->message = std::string(message);
      it->finished_at = now_unix_seconds();
      save_cloud_jobs(state.dir, list);
    }
  }
  announce_job(events, id);
}

std::vector<std::string> collect_result_urls(const OJ& reply) {
  const OJ* start = &reply;
  if (const OJ* result = member(reply, "result")) start = result;
  std::vector<std::string> found;
  extract(*start, found, 0);
  std::vector<std::string> out;
  for (auto& link : found)
    if (std::find(out.begin(), out.end(), link) == out.end()) out.push_back(std::move(link));
  return out;
}

void extract_media_urls(const OJ& value, std::vector<std::string>& out) { extract(value, out, 0); }

std::string result_extension(std::optional<std::string_view> content_type, std::string_view link,
                             std::string_view mode) {
  if (content_type) {
    std::string ct = studio::ascii_lower(*content_type);
    if (ct.find("video/mp4") != std::string::npos) return "mp4";
    if (ct.find("video/webm") != std::string::npos) return "webm";
    if (ct.find("image/png") != std::string::npos) return "png";
    if (ct.find("image/jpeg") != std::string::npos || ct.find("image/jpg") != std::string::npos) return "jpg";
    if (ct.find("image/webp") != std::string::npos) return "webp";
  }
  std::string_view path = link.substr(0, link.find('?'));
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (last != "..") {
    auto dot = last.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      std::string ext = studio::ascii_lower(last.substr(dot + 1));
      for (std::string_view known : {"png", "jpg", "jpeg", "webp", "gif", "mp4", "webm", "mov"})
        if (ext == known) return ext;
    }
  }
  return mode == "video" ? "mp4" : "png";
}

std::chrono::milliseconds default_poll_wait(std::uint32_t counter) {
  if (counter <= 5) return 2s;
  if (counter <= 20) return 3s;
  return 5s;
}

FollowUpOptions follow_up_options_from_env() {
  FollowUpOptions o;
  const char* v = std::getenv(std::string(kAllowLoopbackMediaEnv).c_str());
  o.allow_loopback_media = v && std::string_view(v) == "1";
  return o;
}

OJ cloud_job_json(const CloudJob& job) {
  json::Writer w;
  serialize_CloudJob(job, w);
  auto parsed = json::parse_ordered(w.take());
  TX_CHECK(parsed.ok(), "a written job reads back");
  return std::move(*parsed);
}

// ---- The scheduler ---------------------------------------------------------

struct CloudFollowUps::Follow {
  std::string origin;
  platform::SecretString key;
  std::string job_id;
  std::string task_id;
  std::uint32_t counter = 0;
  // Set once results are to be downloaded.
  std::string mode;
  std::vector<std::string> links;
  std::optional<double> points_cost;
};

CloudFollowUps::CloudFollowUps(std::shared_ptr<CloudStudioState> state, EventSink events, FollowUpOptions options)
    : state_(std::move(state)),
      events_(std::move(events)),
      options_(std::move(options)),
      poll_client_(cloud_http_client(options_.poll_timeout)),
      download_client_(cloud_http_client(options_.download_timeout)) {
  if (!options_.wait) options_.wait = default_poll_wait;
  threads_.emplace_back([this] { timer_loop(); });
  for (unsigned i = 0; i < std::max(1u, options_.poll_workers); ++i) threads_.emplace_back([this] { poll_loop(); });
  for (unsigned i = 0; i < std::max(1u, options_.download_workers); ++i)
    threads_.emplace_back([this] { download_loop(); });
}

CloudFollowUps::~CloudFollowUps() { stop(); }

void CloudFollowUps::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  timer_cv_.notify_all();
  poll_cv_.notify_all();
  download_cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  std::lock_guard lock(mu_);
  timers_.clear();
  due_.clear();
  downloads_.clear();
  following_ = 0;
}

std::size_t CloudFollowUps::following() const {
  std::lock_guard lock(mu_);
  return following_;
}

unsigned CloudFollowUps::threads() const { return static_cast<unsigned>(threads_.size()); }

void CloudFollowUps::poll(std::string origin, platform::SecretString key, std::string job_id, std::string task_id) {
  auto f = std::make_shared<Follow>();
  f->origin = std::move(origin);
  f->key = std::move(key);
  f->job_id = std::move(job_id);
  f->task_id = std::move(task_id);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    ++following_;
  }
  schedule_next(std::move(f));
}

void CloudFollowUps::download(std::string origin, platform::SecretString key, std::string job_id, std::string mode,
                              std::vector<std::string> links, std::optional<double> points_cost) {
  auto f = std::make_shared<Follow>();
  f->origin = std::move(origin);
  f->key = std::move(key);
  f->job_id = std::move(job_id);
  f->mode = std::move(mode);
  f->links = std::move(links);
  f->points_cost = points_cost;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    ++following_;
    downloads_.push_back(std::move(f));
  }
  download_cv_.notify_one();
}

void CloudFollowUps::schedule_next(FollowPtr f) {
  ++f->counter;
  auto due = Clock::now() + options_.wait(f->counter);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    timers_.emplace(due, std::move(f));
  }
  timer_cv_.notify_one();
}

void CloudFollowUps::finish(const FollowPtr&) {
  std::lock_guard lock(mu_);
  if (following_ > 0) --following_;
}

void CloudFollowUps::timer_loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      timer_cv_.wait(lock);
      continue;
    }
    auto first = timers_.begin()->first;
    if (Clock::now() < first) {
      timer_cv_.wait_until(lock, first);
      continue;
    }
    while (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
      due_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    poll_cv_.notify_all();
  }
}

void CloudFollowUps::serve(std::deque<FollowPtr>& queue, std::condition_variable& cv,
                           const std::function<void(FollowPtr)>& run) {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (queue.empty()) {
      cv.wait(lock);
      continue;
    }
    FollowPtr f = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    run(std::move(f));
    lock.lock();
  }
}

void CloudFollowUps::poll_loop() {
  serve(due_, poll_cv_, [this](FollowPtr f) {
    if (poll_once(*f)) return schedule_next(std::move(f));
    if (f->links.empty() || stopping_) return finish(f);
    {
      std::lock_guard lock(mu_);
      downloads_.push_back(std::move(f));
    }
    download_cv_.notify_one();
  });
}

void CloudFollowUps::download_loop() {
  serve(downloads_, download_cv_, [this](FollowPtr f) {
    download_results(*f);
    if (!stopping_) refresh_points(*f);
    finish(f);
  });
}

bool CloudFollowUps::update_live_job(std::string_view id, const std::function<void(CloudJob&)>& change) {
  bool changed = false;
  {
    std::lock_guard lock(state_->jobs->mu);
    auto& list = state_->jobs->value;
    auto it = std::find_if(list.begin(), list.end(), [&](const CloudJob& j) { return j.id == id; });
    if (it != list.end() && !job_ended(it->status)) {
      change(*it);
      save_cloud_jobs(state_->dir, list);
      changed = true;
    }
  }
  announce_job(events_, id);
  return changed;
}

bool CloudFollowUps::poll_once(Follow& f) {
  auto job = find_cloud_job(*state_, f.job_id);
  if (!job || job_ended(job->status)) return false;
  if (f.counter > options_.max_polls) {
    mark_cloud_job_failed(*state_, events_, f.job_id, "云端任务轮询超时，请前往平台任务记录查看");
    return false;
  }
  http::Request req =
      bearer_request("GET", f.origin + "/api/v1/tasks/" + percent_encode_component(f.task_id), f.key.view());
  req.cancel = &stopping_;
  auto reply = cloud_call(poll_client_, req, "", "");
  if (stopping_) return false;
  if (!reply.ok()) return true;  // the next poll asks again
  const OJ& r = *reply;

  const OJ* status_member = member(r, "status");
  std::string remote = status_member && status_member->is_string() ? studio::ascii_lower(status_member->get<std::string>())
                                                                    : "processing";
  std::optional<double> points = points_in_usage(r);

  if (remote == "done" || remote == "success" || remote == "completed" || remote == "succeeded") {
    auto links = collect_result_urls(r);
    if (links.empty()) {
      mark_cloud_job_failed(*state_, events_, f.job_id, "云端任务已完成但未解析到媒体结果链接");
      return false;
    }
    bool live = update_live_job(f.job_id, [&](CloudJob& j) {
      j.status = "downloading";
      j.message = "云端生成完成，正在自动下载 " + std::to_string(links.size()) + " 个成品到本地...";
      j.progress = 0.92;
      j.remote_urls = links;
      if (points) j.points_cost = points;
    });
    // A job canceled or deleted meanwhile gets no files nobody would own.
    if (!live) return false;
    f.mode = job->mode;
    f.links = std::move(links);
    f.points_cost = points;
    return false;
  }
  if (remote == "error" || remote == "failed") {
    std::string message = "云端模型执行失败，积分已按平台规则处理";
    const OJ* error = member(r, "error");
    const OJ* error_message = error ? member(*error, "message") : nullptr;
    const OJ* flat = member(r, "error_message");
    if (error_message && error_message->is_string())
      message = error_message->get<std::string>();
    else if (flat && flat->is_string())
      message = flat->get<std::string>();
    mark_cloud_job_failed(*state_, events_, f.job_id, message);
    refresh_points(f);
    return false;
  }
  if (remote == "canceled" || remote == "cancelled") {
    update_live_job(f.job_id, [&](CloudJob& j) {
      j.status = "canceled";
      j.message = "云端任务已取消";
      j.finished_at = now_unix_seconds();
    });
    refresh_points(f);
    return false;
  }

  const OJ* p = member(r, "progress");
  double progress;
  if (p && p->is_number()) {
    double v = p->get<double>();
    progress = std::clamp(v > 1 ? v / 100 : v, 0.1, 0.9);
  } else {
    progress = std::min(0.12 + 0.03 * f.counter, 0.86);
  }
  bool waiting = remote == "queued" || remote == "pending";
  // A job that ended meanwhile (canceled by the owner) stays ended.
  bool live = update_live_job(f.job_id, [&](CloudJob& j) {
    j.status = waiting ? "queued" : "running";
    j.message = waiting ? "云端排队中，等待算力节点调度..."
                        : "云端极速生成中（" + std::to_string(std::lround(progress * 100)) + "%）...";
    j.progress = progress;
  });
  return live;
}

void CloudFollowUps::download_results(Follow& f) {
  std::error_code ec;
  sfs::create_directories(state_->assets_dir, ec);
  std::vector<CloudAsset> assets;
  std::string kind = f.mode == "video" ? "video" : "image";
  std::string base = file_part(f.job_id);
  for (std::size_t i = 0; i < f.links.size() && !stopping_; ++i) {
    const std::string& link = f.links[i];
    std::size_t n = i + 1;
    if (!http::check_media_url(link, options_.allow_loopback_media).ok()) continue;
    sfs::path part = state_->assets_dir / (base + "_" + two_digits(n) + ".part");
    http::Request req;
    req.url = link;
    req.cancel = &stopping_;
    req.max_body_bytes = options_.max_result_bytes;
    req.max_error_body_bytes = 64 * 1024;
    req.sink = http::FileSink{part};
    auto res = download_client_.send(req);
    if (!res.ok() || res->status < 200 || res->status > 299) {
      remove_quietly(part);
      continue;
    }
    std::string ext = result_extension(header_value(res->headers, "Content-Type"), link, f.mode);
    std::string name = base + "_" + two_digits(n) + "." + ext;
    sfs::path target = state_->assets_dir / name;
    sfs::rename(part, target, ec);
    if (ec) {
      remove_quietly(part);
      continue;
    }
    CloudAsset a;
    a.id = f.job_id + "-" + std::to_string(n);
    a.name = name;
    a.path = target.string();
    a.remote_url = link;
    a.kind = kind;
    a.bytes = res->body_bytes;
    if (kind == "image" && res->body_bytes <= kMaxDecodedImage) {
      if (auto bytes = fs::read_file_prefix(target, kMaxDecodedImage); bytes.ok() && *bytes) {
        if (auto size = image::decode_image(**bytes, ext); size.ok()) {
          a.width = size->width;
          a.height = size->height;
        }
      }
    }
    assets.push_back(std::move(a));
  }
  if (stopping_) {
    // The job stays "downloading": the next start polls and downloads again.
    for (const auto& a : assets) remove_quietly(a.path);
    return;
  }
  if (assets.empty()) {
    mark_cloud_job_failed(*state_, events_, f.job_id, "云端成品下载失败，请检查网络连接");
    return;
  }
  bool live = update_live_job(f.job_id, [&](CloudJob& j) {
    j.status = "done";
    j.message = "已完成并自动下载 " + std::to_string(assets.size()) + " 个成品到本地";
    j.progress = 1.0;
    j.outputs = assets;
    if (f.points_cost) j.points_cost = f.points_cost;
    j.finished_at = now_unix_seconds();
  });
  if (!live)
    for (const auto& a : assets) remove_quietly(a.path);
}

void CloudFollowUps::refresh_points(const Follow& f) {
  if (auto points = fetch_cloud_balance(f.origin, f.key.view()); points.ok()) store_points(*state_, *points);
}

// ---- Commands --------------------------------------------------------------

Result<OJ> cloud_studio_cancel(CloudStudioState& state, const sfs::path& agent_dir, const EventSink& events,
                               std::string_view job_id) {
  auto job = find_cloud_job(state, job_id);
  if (!job) return Error("云端任务不存在");
  if (!job->task_id.empty()) {
    // The job is marked canceled only once the cloud has agreed: a task
    // still running there would otherwise keep costing points unseen.
    auto creds = resolve_cloud_credentials(state, agent_dir);
    if (!creds.ok()) return Error("取消云端任务失败：" + creds.error().text());
    auto client = cloud_http_client(15s);
    http::Request req = bearer_request(
        "POST", creds->origin + "/api/v1/tasks/" + percent_encode_component(job->task_id) + "/cancel",
        creds->key.view());
    auto reply = cloud_call(client, req, "取消云端任务失败：", "取消云端任务失败：");
    if (!reply.ok()) {
      std::string text = reply.error().text();
      if (!text.starts_with("取消云端任务失败：")) text = "取消云端任务失败：" + text;
      return Error(text);
    }
  }
  {
    std::lock_guard lock(state.jobs->mu);
    auto& list = state.jobs->value;
    auto it = std::find_if(list.begin(), list.end(), [&](const CloudJob& j) { return j.id == job_id; });
    if (it != list.end()) {
      it->status = "canceled";
      it->message = "已取消云端任务";
      it->finished_at = now_unix_seconds();
      save_cloud_jobs(state.dir, list);
    }
  }
  announce_job(events, job_id);
  auto now = find_cloud_job(state, job_id);
  if (!now) return Error("云端任务不存在");
  return cloud_job_json(*now);
}

std::vector<std::pair<std::string, std::string>> cloud_jobs_to_resume(CloudStudioState& state) {
  {
    std::lock_guard lock(state.auth->mu);
    if (wire::is_blank(state.auth->value.api_key)) return {};
  }
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard lock(state.jobs->mu);
  for (const auto& j : state.jobs->value)
    if ((j.status == "downloading" || j.status == "running" || j.status == "queued") && !j.task_id.empty())
      out.emplace_back(j.id, j.task_id);
  return out;
}

void resume_cloud_jobs(CloudStudioState& state, CloudFollowUps& followups) {
  std::string origin = resolve_cloud_api_origin(state);
  platform::SecretString key;
  {
    std::lock_guard lock(state.auth->mu);
    key = platform::SecretString(state.auth->value.api_key);
  }
  for (auto& [id, task] : cloud_jobs_to_resume(state))
    followups.poll(origin, platform::SecretString(key.str()), std::move(id), std::move(task));
}

}  // namespace tessarix::cloud_studio
