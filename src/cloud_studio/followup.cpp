/*
 * Carries a cloud task from its first poll to files on disk. A follow-up starts with a timed poll
 * or, when the links are already known, with the download. Its shared Follow is handed from
 * callback to callback on the loop thread, so the fields need no lock. The links of one job are
 * fetched one after another, and a download that runs to its end is followed by a balance request.
 * The job list is shared with other threads, so update_live_job() looks a job up, checks that it
 * has not ended and changes it under one lock.
 */
#include "src/cloud_studio/followup.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/fs/read_file.h"
#include "core/http/media_url.h"
#include "core/image/image.h"
#include "core/json/members.h"
#include "core/json/reader.h"
#include "core/util/test_switches.h"
#include "src/cloud_studio/account.h"
#include "src/cloud_studio/job_list.h"
#include "src/cloud_studio/result_links.h"
#include "src/wire/url.h"
#include "studio-core/files/text.h"
#include "studio-core/store/disk_full.h"

namespace tessarix::cloud_studio {
namespace sfs = std::filesystem;
using OV = json::OrderedValue;
using json::member;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Dimensions are read only from images up to this size.
constexpr std::uint64_t kMaxDecodedImage = 64ull << 20;

// Empty when the cost is absent or not a number, so callers can leave a stored cost alone instead
// of writing zero.
std::optional<double> points_in_usage(const OV& reply) {
  const OV* usage = member(reply, "usage");
  const OV* cost = usage ? member(*usage, "points_cost") : nullptr;
  if (cost && cost->is_number()) return cost->get<double>();
  return std::nullopt;
}

// A stored id is used in file names: anything but a plain name part is
// replaced, so a hand-edited jobs.json cannot write outside the folder.
std::string file_part(std::string_view id) {
  std::string out;
  for (char c : id) {
    // One byte in gives one byte out: "a/../b" becomes "a____b".
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(ok ? c : '_');
  }
  return out.empty() ? "job" : out;
}

// Pads to two digits so that names sort in link order up to 99: 3 gives "03", 12 gives "12", 120
// stays "120".
std::string two_digits(std::size_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

// A value with a control or non-ASCII byte counts as absent.
std::optional<std::string> header_value(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  return v;
}

// The file of the n-th result link.
std::string result_name(std::string_view job_id, std::size_t n, std::string_view ext) {
  // Job "a/b" with n = 3 and "part" gives "a_b_03.part".
  return file_part(job_id) + "_" + two_digits(n) + "." + std::string(ext);
}

// The error_code overload does not report a failure by throwing; an exception leaving a loop
// handler would end the process.
void remove_quietly(const sfs::path& p) {
  std::error_code ec;
  sfs::remove(p, ec);
}

}  // namespace

std::chrono::milliseconds default_poll_wait(std::uint32_t counter) {
  if (counter <= 5) return 2s;
  if (counter <= 20) return 3s;
  return 5s;
}

FollowUpOptions follow_up_options_from_env() {
  FollowUpOptions o;
  // A string_view need not end in a null byte, hence the std::string before c_str(). Only the
  // exact value "1" turns the switch on.
  o.allow_loopback_media = util::test_switch(std::string(kAllowLoopbackMediaEnv).c_str()) == "1";
  return o;
}

// ---- The event loop --------------------------------------------------------

struct CloudFollowUps::Follow {
  explicit Follow(boost::asio::io_context& io) : timer(io) {}
  std::string origin;
  platform::SecretString key;
  std::string job_id;
  std::string task_id;
  // Counts waits begun, not replies received. It picks the next wait, enforces max_polls and feeds
  // the progress estimate.
  std::uint32_t counter = 0;
  boost::asio::steady_timer timer;
  // Set once results are to be downloaded.
  std::string mode;
  std::vector<std::string> links;
  std::optional<double> points_cost;
  // Files already renamed into place. They are removed again if the follow-up is stopped or the
  // job turns out to have ended.
  std::vector<CloudAsset> assets;
  // The first link refused for where it points.
  std::optional<std::string> refused;
  // Why a result found no room on the disk.
  std::optional<Error> disk_full;
};

// One thread runs every follow-up's steps and timers; the transfers, name
// lookups included, run side by side on the client's own thread, so a host
// that never answers holds up no other job.
struct CloudFollowUps::Loop {
  explicit Loop(const FollowUpOptions& o)
      : work(boost::asio::make_work_guard(io)), client(cloud_client_options(o.poll_timeout)) {}
  boost::asio::io_context io;
  // Keeps io.run() from returning while nothing is queued. It is built from `io`, so it must stay
  // declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  http::AsyncClient client;
  std::thread thread;
  // `thread` and the client's own.
  static constexpr unsigned kThreads = 2;
  // The follow-ups under way; only the loop touches it.
  std::unordered_set<Follow*> active;
};

CloudFollowUps::CloudFollowUps(std::shared_ptr<CloudStudioState> state, EventSink events, FollowUpOptions options)
    : state_(std::move(state)), events_(std::move(events)), options_(std::move(options)) {
  // Calling an empty std::function would throw at the first wait.
  if (!options_.wait) options_.wait = default_poll_wait;
  loop_ = std::make_unique<Loop>(options_);
  // Started last, because the new thread reads loop_ at once.
  loop_->thread = std::thread([this] { loop_->io.run(); });
}

// The handlers hold a plain `this`, so the loop thread must be joined before the members go.
CloudFollowUps::~CloudFollowUps() { stop(); }

void CloudFollowUps::stop() {
  // Only the first call goes on. The destructor calls stop() again after an explicit one, and
  // joining a joined thread would throw.
  if (stopping_.exchange(true)) return;
  // Cut transfers report back to the loop, which ends their follow-ups.
  loop_->client.stop();
  // Waiting timers end at once; the loop returns when every follow-up has.
  boost::asio::post(loop_->io, [this] {
    // Posted because `active` and the timers belong to the loop thread. A canceled wait still runs
    // its handler, with an error code that leads to finish().
    for (Follow* f : loop_->active) f->timer.cancel();
    // With the guard gone, run() returns once no handler or timer is left, which is what join()
    // waits for.
    loop_->work.reset();
  });
  // stop() must come from another thread than the loop's, as a thread cannot join itself.
  loop_->thread.join();
  std::lock_guard lock(mu_);
  // A start() that passed its check just before the stop may post to a loop that has already
  // returned. Its finish() does not run then, so the count is cleared here.
  following_ = 0;
}

std::size_t CloudFollowUps::following() const {
  std::lock_guard lock(mu_);
  return following_;
}

unsigned CloudFollowUps::threads() const { return Loop::kThreads; }

void CloudFollowUps::poll(std::string origin, platform::SecretString key, std::string job_id, std::string task_id) {
  // `mode` stays empty here: poll_now() copies it from the stored job before each request.
  auto f = std::make_shared<Follow>(loop_->io);
  f->origin = std::move(origin);
  f->key = std::move(key);
  f->job_id = std::move(job_id);
  f->task_id = std::move(task_id);
  start(std::move(f), true);
}

// The job must be in the list and not ended. The files are fetched first, and end_download()
// removes them when no live job can take them.
void CloudFollowUps::download(std::string origin, platform::SecretString key, std::string job_id, std::string mode,
                              std::vector<std::string> links, std::optional<double> points_cost) {
  auto f = std::make_shared<Follow>(loop_->io);
  f->origin = std::move(origin);
  f->key = std::move(key);
  f->job_id = std::move(job_id);
  f->mode = std::move(mode);
  f->links = std::move(links);
  f->points_cost = points_cost;
  start(std::move(f), false);
}

void CloudFollowUps::start(FollowPtr f, bool poll) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Counted before the post, so a caller that waits for following() to reach zero cannot mistake
    // a follow-up still queued for one that is over.
    ++following_;
  }
  boost::asio::post(loop_->io, [this, f = std::move(f), poll]() mutable {
    loop_->active.insert(f.get());
    // Tested again because the cancel round posted by stop() may have run before this handler. A
    // timer started now would be canceled by nobody and hold up the join.
    if (stopping_) return finish(f);
    if (poll) return wait_then_poll(std::move(f));
    download_from(std::move(f), 0);
  });
}

// Every path of a follow-up must end here: one that did not would leave its pointer in `active`
// and following() too high. The Follow itself is freed with the last callback that holds it.
void CloudFollowUps::finish(const FollowPtr& f) {
  loop_->active.erase(f.get());
  std::lock_guard lock(mu_);
  if (following_ > 0) --following_;
}

void CloudFollowUps::send(http::Request request, std::function<void(Result<http::Response>)> then) {
  // The client calls back on its own thread. The post moves the reply to the loop, where `then`
  // may touch the Follow without a lock.
  loop_->client.send(std::move(request), [this, then = std::move(then)](Result<http::Response> r) mutable {
    boost::asio::post(loop_->io, [then = std::move(then), r = std::move(r)]() mutable { then(std::move(r)); });
  });
}

bool CloudFollowUps::update_live_job(std::string_view id, const std::function<void(CloudJob&)>& change) {
  bool changed = false;
  {
    std::lock_guard lock(state_->jobs->mu);
    auto& list = state_->jobs->value;
    auto it = std::find_if(list.begin(), list.end(), [&](const CloudJob& j) { return j.id == id; });
    if (it != list.end() && !job_ended(it->status)) {
      // Runs with the jobs mutex held, so `change` must not lock it again.
      change(*it);
      // Every change rewrites the whole list: one that could not be saved
      // goes with the next.
      (void)save_cloud_jobs(state_->dir, list);
      changed = true;
    }
  }
  // The inner block has released the mutex by now, so code reached from here may lock the list
  // itself.
  announce_job(events_, id);
  return changed;
}

void CloudFollowUps::wait_then_poll(FollowPtr f) {
  // Raised before the wait, so even the first poll is delayed, by 2 s with the default waits.
  ++f->counter;
  f->timer.expires_after(options_.wait(f->counter));
  f->timer.async_wait([this, f](boost::system::error_code ec) {
    // `stopping_` is tested as well, because a timer that had already expired when cancel() came
    // reports no error.
    if (ec || stopping_) return finish(f);
    poll_now(f);
  });
}

void CloudFollowUps::poll_now(FollowPtr f) {
  auto job = find_cloud_job(*state_, f->job_id);
  if (!job || job_ended(job->status)) return finish(f);
  // With the defaults, polls 1 to 360 are sent and the 361st wait ends in this failure: 5 × 2 s +
  // 15 × 3 s + 341 × 5 s = 1760 s of waiting, plus the time the requests take.
  if (f->counter > options_.max_polls) {
    mark_cloud_job_failed(*state_, events_, f->job_id, "云端任务轮询超时，请前往平台任务记录查看");
    return finish(f);
  }
  f->mode = job->mode;
  http::Request req =
      bearer_request("GET", f->origin + "/api/v1/tasks/" + percent_encode_component(f->task_id), f->key.view());
  req.total_timeout = options_.poll_timeout;
  req.connect_timeout = options_.poll_timeout;
  send(std::move(req), [this, f](Result<http::Response> res) {
    if (stopping_) return finish(f);
    switch (read_poll(*f, res)) {
      case Next::poll: return wait_then_poll(f);
      case Next::download: return download_from(f, 0);
      case Next::refresh: return refresh_points(f);
      case Next::end: return finish(f);
    }
  });
}

CloudFollowUps::Next CloudFollowUps::read_poll(Follow& f, const Result<http::Response>& response) {
  // A reply that does not come, does not read or is refused is asked for again.
  if (!response.ok()) return Next::poll;
  auto body = reply_json(*response);
  if (!body.ok()) return Next::poll;
  auto reply = check_cloud_reply(*body);
  if (!reply.ok()) return Next::poll;
  const OV& r = *reply;

  // A missing or non-text status counts as "processing". An unknown word is also handled as
  // running, further down, so the polls go on.
  const OV* status_member = member(r, "status");
  std::string remote = status_member && status_member->is_string() ? studio::ascii_lower(status_member->get<std::string>())
                                                                    : "processing";
  std::optional<double> points = points_in_usage(r);

  if (remote == "done" || remote == "success" || remote == "completed" || remote == "succeeded") {
    auto links = collect_result_urls(r);
    if (links.empty()) {
      mark_cloud_job_failed(*state_, events_, f.job_id, "云端任务已完成但未解析到媒体结果链接");
      return Next::end;
    }
    bool live = update_live_job(f.job_id, [&](CloudJob& j) {
      j.status = "downloading";
      j.message = "云端生成完成，正在自动下载 " + std::to_string(links.size()) + " 个成品到本地...";
      j.progress = 0.92;
      j.remote_urls = links;
      if (points) j.points_cost = points;
    });
    // A job canceled or deleted meanwhile gets no files nobody would own.
    if (!live) return Next::end;
    // Moved only now, since the change above still had to copy the links into the job.
    f.links = std::move(links);
    f.points_cost = points;
    return Next::download;
  }
  if (remote == "error" || remote == "failed") {
    std::string message = "云端模型执行失败，积分已按平台规则处理";
    const OV* error = member(r, "error");
    // A nested error.message wins over a flat error_message. If neither is text, the general
    // message stays.
    const OV* error_message = error ? member(*error, "message") : nullptr;
    const OV* flat = member(r, "error_message");
    if (error_message && error_message->is_string())
      message = error_message->get<std::string>();
    else if (flat && flat->is_string())
      message = flat->get<std::string>();
    mark_cloud_job_failed(*state_, events_, f.job_id, message);
    return Next::refresh;
  }
  if (remote == "canceled" || remote == "cancelled") {
    update_live_job(f.job_id, [&](CloudJob& j) {
      j.status = "canceled";
      j.message = "云端任务已取消";
      j.finished_at = now_unix_seconds();
    });
    return Next::refresh;
  }

  const OV* p = member(r, "progress");
  double progress;
  if (p && p->is_number()) {
    double v = p->get<double>();
    // Values above 1 are read as percent: 45 and 0.45 both give 0.45, and 100 gives 0.9. The
    // ceiling lies below the 0.92 set when the download begins, so the bar does not fall back
    // there.
    progress = std::clamp(v > 1 ? v / 100 : v, 0.1, 0.9);
  } else {
    // Estimated from the poll count: 0.15 at the first poll, 0.42 at the tenth, 0.86 from the 25th
    // on.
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
  return live ? Next::poll : Next::end;
}

// Takes the links in turn: each fetch, kept or not, comes back with i + 1, and the index past the
// last link leads to end_download(). An empty list goes there at once.
void CloudFollowUps::download_from(FollowPtr f, std::size_t i) {
  if (stopping_) {
    // The job stays "downloading": the next start polls and downloads again.
    for (const auto& a : f->assets) remove_quietly(a.path);
    return finish(f);
  }
  if (i == 0) {
    std::error_code ec;
    sfs::create_directories(state_->assets_dir, ec);
  }
  if (i >= f->links.size()) return end_download(f);
  Status allowed = http::check_media_url(f->links[i], options_.allow_loopback_media);
  fetch_link(std::move(f), i, std::move(allowed));
}

void CloudFollowUps::fetch_link(FollowPtr f, std::size_t i, Status allowed) {
  // Goes back so that the files saved so far are removed in one place.
  if (stopping_) return download_from(f, i);
  const std::string& link = f->links[i];
  if (!allowed.ok()) {
    // Only the first refusal is kept for the message. The remaining links are still tried, so one
    // bad link does not fail the job.
    if (!f->refused) f->refused = link;
    return download_from(f, i + 1);
  }
  // The final extension depends on the reply's headers, so the body goes to a ".part" name first.
  // A half-written file thus does not carry a result's name.
  sfs::path part = state_->assets_dir / result_name(f->job_id, i + 1, "part");
  http::Request req;
  req.url = link;
  req.total_timeout = options_.download_timeout;
  req.connect_timeout = options_.download_timeout;
  req.max_body_bytes = options_.max_result_bytes;
  req.max_error_body_bytes = 64 * 1024;
  req.sink = http::FileSink{part};
  // The addresses judged are those connected to, on every redirect too.
  req.address_filter = http::public_address_filter(options_.allow_loopback_media);
  send(std::move(req), [this, f, i, part](Result<http::Response> res) {
    // A refusal found only while connecting or redirecting is recorded like one found by the check
    // of the link.
    if (!res.ok() && !f->refused && http::kind_of(res.error()) == http::ErrorKind::kNotAllowed) f->refused = f->links[i];
    keep_result(*f, i, res, part);
    download_from(f, i + 1);
  });
}

void CloudFollowUps::keep_result(Follow& f, std::size_t i, const Result<http::Response>& res, const sfs::path& part) {
  // Must come before the return below, which drops the failed transfer and its error.
  if (!res.ok() && !f.disk_full && studio::is_disk_full(studio::as_disk_full(res.error()))) f.disk_full = res.error();
  // A transfer can succeed and still carry an error status; its body is not a result.
  if (stopping_ || !res.ok() || res->status < 200 || res->status > 299) return remove_quietly(part);
  const std::string& link = f.links[i];
  std::size_t n = i + 1;
  std::string kind = f.mode == "video" ? "video" : "image";
  std::string ext = result_extension(header_value(res->headers, "Content-Type"), link, f.mode);
  std::string name = result_name(f.job_id, n, ext);
  sfs::path target = state_->assets_dir / name;
  std::error_code ec;
  // Both names are in one folder, and rename replaces an existing file. A job fetched again
  // therefore overwrites its earlier file of the same name.
  sfs::rename(part, target, ec);
  if (ec) return remove_quietly(part);
  CloudAsset a;
  // Uses the raw job id and an unpadded number: job "a/b" with n = 3 gives "a/b-3", while its file
  // name starts with "a_b_03".
  a.id = f.job_id + "-" + std::to_string(n);
  a.name = name;
  a.path = target.string();
  a.remote_url = link;
  a.kind = kind;
  a.bytes = res->body_bytes;
  // The dimensions are optional: an image that is too big, unreadable or not decodable is kept
  // without them.
  if (kind == "image" && res->body_bytes <= kMaxDecodedImage) {
    if (auto bytes = fs::read_file_prefix(target, kMaxDecodedImage); bytes.ok() && *bytes) {
      if (auto size = image::decode_image(**bytes, ext); size.ok()) {
        a.width = size->width;
        a.height = size->height;
      }
    }
  }
  f.assets.push_back(std::move(a));
}

void CloudFollowUps::end_download(FollowPtr f) {
  // Tested before the assets, so a job with some files saved is not marked done while others found
  // no room.
  if (f->disk_full) {
    // A paid result is not given up for want of room: the job stays
    // unfinished, with what did fit, and the next start fetches it again.
    bool live = update_live_job(f->job_id, [&](CloudJob& j) {
      j.message = "磁盘空间已满，云端成品未能全部保存到本地。清理磁盘空间后，下次启动时会自动重新下载：" +
                  f->disk_full->chain();
      j.outputs = f->assets;
    });
    if (!live)
      for (const auto& a : f->assets) remove_quietly(a.path);
    return refresh_points(f);
  }
  if (f->assets.empty()) {
    // A link refused for where it points is named (without its query, which
    // may carry a signature): the network is not to blame.
    std::string message = f->refused ? "云端成品链接不是公网 HTTPS 地址，已拒绝下载：" + http::redact_url(*f->refused)
                                     : "云端成品下载失败，请检查网络连接";
    mark_cloud_job_failed(*state_, events_, f->job_id, message);
    return refresh_points(f);
  }
  // One saved file is enough: three links with two failed downloads still end as done, with a
  // single output.
  bool live = update_live_job(f->job_id, [&](CloudJob& j) {
    j.status = "done";
    j.message = "已完成并自动下载 " + std::to_string(f->assets.size()) + " 个成品到本地";
    j.progress = 1.0;
    j.outputs = f->assets;
    // Without a cost from the cloud, the one already stored in the job stays.
    if (f->points_cost) j.points_cost = f->points_cost;
    j.finished_at = now_unix_seconds();
  });
  if (!live)
    for (const auto& a : f->assets) remove_quietly(a.path);
  refresh_points(f);
}

// Best effort: a failed request or unreadable reply leaves the stored points as they were, and
// finish() runs either way. The job can already read "done" while following() still counts it.
void CloudFollowUps::refresh_points(FollowPtr f) {
  http::Request req = cloud_balance_request(f->origin, f->key.view());
  req.total_timeout = kBalanceTimeout;
  req.connect_timeout = kBalanceTimeout;
  send(std::move(req), [this, f](Result<http::Response> res) {
    if (!stopping_ && res.ok())
      if (auto body = reply_json(*res); body.ok())
        if (auto data = check_cloud_reply(*body); data.ok()) store_points(*state_, balance_points(*data));
    finish(f);
  });
}

}  // namespace tessarix::cloud_studio
