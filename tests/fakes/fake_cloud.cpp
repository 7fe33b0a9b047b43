/*
 * Serves a scripted cloud API to tests: the constructor registers the route handlers, and the
 * set-up calls fill the maps those handlers read. A login hands out an account token, the token
 * opens that account's list of keys, and a key's secret then passes as bearer on the generation
 * routes. Submitting creates a task, and each poll moves it one step along the script until the
 * last state repeats or a cancel overrides it. One mutex, mu_, guards the maps, the counters and
 * the record of submitted bodies.
 */
#include "tests/fakes/fake_cloud.h"

namespace tessarix::fakes {
using testkit::Match;
using testkit::RecordedRequest;
using testkit::Reply;

namespace {

// Success is code 1 in the body; refused() uses the same HTTP status, so a client has to read the
// code to tell them apart.
Reply ok(json::OrderedValue data) { return Reply::json(200, json::OrderedValue{{"code", 1}, {"data", std::move(data)}}.dump()); }
// The cloud answers refusals with HTTP 200 and a code in the body.
Reply refused(int code, const std::string& msg) { return Reply::json(200, json::OrderedValue{{"code", code}, {"msg", msg}}.dump()); }

// Parses without exceptions: a malformed body comes back as a null value, which the login
// handler's is_object() check turns into a refusal.
json::OrderedValue body_of(const RecordedRequest& r) {
  json::OrderedValue v = json::OrderedValue::parse(r.body, nullptr, false);
  return v.is_discarded() ? json::OrderedValue() : v;
}

// "/api/v1/tasks/t-3/cancel" and "/api/v1/tasks/t-3" both give "t-3"; with no further slash,
// find() returns npos and substr() keeps the whole rest. The path must start with the tasks
// prefix, which the two routes' patterns ensure.
std::string task_of(const std::string& path) {
  std::string rest = path.substr(std::string("/api/v1/tasks/").size());
  return rest.substr(0, rest.find('/'));
}

// "bytes=a-b" or "bytes=a-"; none for anything else.
std::optional<std::pair<std::uint64_t, std::uint64_t>> range_of(const RecordedRequest& r, std::uint64_t size) {
  auto h = r.header("Range");
  // An empty file has no last byte, and size - 1 below would wrap around.
  if (!h || h->rfind("bytes=", 0) != 0 || size == 0) return std::nullopt;
  std::string spec = h->substr(6);
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::uint64_t first = std::stoull(spec.substr(0, dash));
  // For 100 bytes, "bytes=90-" gives 90 to 99. "bytes=90-500" gives the same pair, because the end
  // is clamped on return.
  std::uint64_t last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : size - 1;
  // A start at or past the end counts as no range, so serve_file answers with the whole file and
  // 200.
  if (first > last || first >= size) return std::nullopt;
  return std::pair{first, std::min(last, size - 1)};
}

}  // namespace

// Handlers that need a developer key call bearer() before they lock mu_. bearer() takes the same
// non-recursive mutex, so calling it with the lock held would deadlock.
FakeCloud::FakeCloud() {
  server_.route("POST", "/api/login/account", [this](const RecordedRequest& r) {
    json::OrderedValue b = body_of(r);
    std::lock_guard l(mu_);
    if (!b.is_object() || b.value("scene", "") != "terminal") return refused(400, "scene 无效");
    auto it = accounts_.find(b.value("account", ""));
    // An unknown account and a wrong password get the same reply.
    if (it == accounts_.end() || it->second.password != b.value("password", ""))
      return refused(0, "账号或密码错误");
    json::OrderedValue data = {{"token", it->second.token}};
    if (!it->second.nickname.empty()) data["nickname"] = it->second.nickname;
    return ok(data);
  });
  server_.route("GET", "/api/user_center/apiKeyList", [this](const RecordedRequest& r) {
    std::lock_guard l(mu_);
    auto it = keys_.find(r.header("token").value_or(""));
    if (it == keys_.end()) return refused(401, "登录已失效");
    json::OrderedValue lists = json::OrderedValue::array();
    // The list shows only a masked secret: "sk-secret-0001" becomes "sk-****", and an unreadable,
    // empty one becomes "****". The full text comes from apiKeySecret.
    for (const auto& k : it->second)
      lists.push_back({{"id", k.id}, {"name", k.name}, {"status", k.status}, {"expire_time", k.expire_time},
                       {"api_key", k.secret.substr(0, std::min<std::size_t>(3, k.secret.size())) + "****"}});
    return ok({{"lists", lists}, {"total", lists.size()}});
  });
  server_.route("GET", "/api/user_center/apiKeySecret", [this](const RecordedRequest& r) {
    std::lock_guard l(mu_);
    auto it = keys_.find(r.header("token").value_or(""));
    if (it == keys_.end()) return refused(401, "登录已失效");
    std::string id = r.query_param("id").value_or("");
    for (const auto& k : it->second)
      if (std::to_string(k.id) == id) return k.secret.empty() ? refused(0, "密钥不可读") : ok({{"api_key", k.secret}});
    return refused(404, "密钥不存在");
  });
  server_.route("POST", "/api/user_center/apiKeyCreate", [this](const RecordedRequest& r) {
    json::OrderedValue b = body_of(r);
    std::lock_guard l(mu_);
    auto it = keys_.find(r.header("token").value_or(""));
    if (it == keys_.end()) return refused(401, "登录已失效");
    // Counted before use, so the first created key gets id 1001. The secret is whatever
    // created_key_ holds, so two creates in a row without set_created_key() give two ids with one
    // secret.
    ++created_;
    it->second.push_back({1000 + created_, b.value("name", ""), created_key_, 1, 0});
    accepted_.emplace(created_key_, 0.0);
    return ok({{"api_key", created_key_}});
  });
  server_.route("GET", "/api/v1/user/balance", [this](const RecordedRequest& r) {
    auto key = bearer(r);
    if (!key) return refused(401, "无效的 API Key");
    std::lock_guard l(mu_);
    // at() finds the key although bearer() has released the lock in between, because entries are
    // added to accepted_ but not removed.
    return ok({{"available_points", accepted_.at(*key)}});
  });
  // The OpenAI-compatible chat the assistant uses, streamed; its
  // refusals are OpenAI's, not the cloud's coded bodies.
  server_.route("POST", "/api/v1/chat/completions", [this](const RecordedRequest& r) {
    if (!bearer(r))
      return Reply::json(401, R"({"error":{"message":"无效的 API Key","type":"invalid_request_error"}})");
    // The stream is one chunk with the answer text, one with an empty delta and the finish reason,
    // then the [DONE] line. A blank line ends each event.
    json::OrderedValue chunk = {{"choices", json::OrderedValue::array({{{"index", 0}, {"delta", {{"content", "云端回答"}}}}})}};
    json::OrderedValue done = {{"choices", json::OrderedValue::array({{{"index", 0}, {"delta", json::OrderedValue::object()}, {"finish_reason", "stop"}}})}};
    return Reply::bytes(200, "data: " + chunk.dump() + "\n\ndata: " + done.dump() + "\n\ndata: [DONE]\n\n",
                        "text/event-stream");
  });
  server_.route("GET", "/api/v1/models", [this](const RecordedRequest& r) {
    if (!bearer(r)) return refused(401, "无效的 API Key");
    std::lock_guard l(mu_);
    auto it = models_.find(r.query_param("type").value_or(""));
    return ok(it == models_.end() ? json::OrderedValue::array() : it->second);
  });
  server_.route("POST", "/api/v1/upload", [this](const RecordedRequest& r) {
    if (!bearer(r)) return refused(401, "无效的 API Key");
    auto parts = r.form_parts();
    if (parts.size() != 1 || parts[0].name != "file" || !parts[0].filename) return refused(400, "缺少文件");
    std::lock_guard l(mu_);
    // Numbered from the uploads so far: a first upload of a.png gets a link ending in
    // /media/up-1/a.png, and the number keeps equal filenames apart.
    std::string url = base_url() + "/media/up-" + std::to_string(uploads_.size() + 1) + "/" + *parts[0].filename;
    uploads_[url] = parts[0].content;
    // The reply pads the link with spaces while uploads_ is keyed by the bare one, so a client
    // must trim it before uploaded() can match.
    return ok({{"url", "  " + url + " "}});
  });
  server_.route("POST", "/api/v1/tasks", [this](const RecordedRequest& r) {
    if (!bearer(r)) return refused(401, "无效的 API Key");
    std::lock_guard l(mu_);
    // Recorded before the payload override is looked at, so submitted() also shows submits that
    // create no task.
    submitted_.push_back(body_of(r));
    if (submit_payload_) return ok(*submit_payload_);
    std::string id = "t-" + std::to_string(next_task_++);
    // The delay is copied into the task here, so a later set_poll_delay() leaves tasks already
    // submitted as they are.
    tasks_[id].delay = poll_delay_;
    return ok({{"task_id", id}, {"status", "queued"}});
  });
  server_.route("POST", Match::regex("/api/v1/tasks/[^/]+/cancel"), [this](const RecordedRequest& r) {
    if (!bearer(r)) return refused(401, "无效的 API Key");
    std::lock_guard l(mu_);
    auto it = tasks_.find(task_of(r.path));
    if (it == tasks_.end()) return refused(404, "任务不存在");
    if (cancel_refused_) return refused(0, "任务已结束，无法取消");
    it->second.canceled = true;
    return ok(json::OrderedValue::object());
  });
  server_.route("GET", Match::regex("/api/v1/tasks/[^/]+"), [this](const RecordedRequest& r) {
    if (!bearer(r)) return refused(401, "无效的 API Key");
    std::lock_guard l(mu_);
    std::string id = task_of(r.path);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return refused(404, "任务不存在");
    Task& t = it->second;
    // With three states, polls 0, 1 and 2 pick each in turn, and poll 7 still picks index 2. The
    // script must hold at least one state. A cancel overrides it from the next poll on.
    std::string state = t.canceled ? "canceled" : script_[std::min(t.polls, script_.size() - 1)];
    ++t.polls;
    json::OrderedValue data = {{"task_id", id}, {"status", state}};
    if (state == "processing") data["progress"] = 40;
    if (state == "success") {
      data["result"] = {{"images", results_}};
      data["usage"] = {{"points_cost", 5}};
    }
    if (state == "failed") data["error"] = {{"message", "内容未通过审核"}};
    Reply reply = ok(data);
    reply.delay = t.delay;
    return reply;
  });
  auto serve_file = [this](const RecordedRequest& r) {
    std::lock_guard l(mu_);
    auto it = files_.find(r.path);
    if (it == files_.end()) return Reply::text(404, "not found");
    const File& f = it->second;
    // For a 10-byte file, "bytes=2-5" sends substr(2, 4) with "bytes 2-5/10". Partial replies go
    // out at full speed; byte_interval slows whole files only.
    if (auto range = range_of(r, f.bytes.size())) {
      Reply part = Reply::bytes(206, f.bytes.substr(range->first, range->second - range->first + 1), f.type);
      part.header("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->second) +
                                       "/" + std::to_string(f.bytes.size()));
      return part;
    }
    Reply whole = Reply::bytes(200, f.bytes, f.type);
    if (f.byte_interval.count() > 0) {
      whole.write_size = 1;
      whole.write_interval = f.byte_interval;
    }
    return whole.header("Accept-Ranges", "bytes");
  };
  server_.route("GET", Match::prefix("/files/"), serve_file);
  server_.route("GET", Match::prefix("/media/"), serve_file);
}

// Gives the key only when the header has the "Bearer " prefix and the key is in accepted_. Takes
// mu_ itself, so the caller must not hold it.
std::optional<std::string> FakeCloud::bearer(const RecordedRequest& r) const {
  std::string h = r.header("Authorization").value_or("");
  if (h.rfind("Bearer ", 0) != 0) return std::nullopt;
  std::string key = h.substr(7);
  std::lock_guard l(mu_);
  if (!accepted_.count(key)) return std::nullopt;
  return key;
}

void FakeCloud::add_account(std::string account, std::string password, std::string token, std::string nickname) {
  std::lock_guard l(mu_);
  // Creates an empty key list, so an account without keys gets an empty list and not a 401. It
  // must come before the token is moved away.
  keys_[token];
  accounts_[std::move(account)] = {std::move(password), std::move(token), std::move(nickname)};
}

void FakeCloud::add_key(const std::string& token, std::uint64_t id, std::string name, std::string secret, int status,
                        std::int64_t expire_time) {
  std::lock_guard l(mu_);
  // emplace() keeps a balance already set by accept_key(), whereas accept_key() overwrites one.
  // The secret is copied here before the next line moves it.
  if (!secret.empty()) accepted_.emplace(secret, 0.0);
  keys_[token].push_back({id, std::move(name), std::move(secret), status, expire_time});
}

void FakeCloud::accept_key(std::string key, double points) {
  std::lock_guard l(mu_);
  accepted_[std::move(key)] = points;
}

void FakeCloud::set_models(std::string type, json::OrderedValue items) {
  std::lock_guard l(mu_);
  models_[std::move(type)] = std::move(items);
}

void FakeCloud::add_file(const std::string& path, std::string bytes, std::string content_type,
                         std::chrono::milliseconds byte_interval) {
  std::lock_guard l(mu_);
  files_[path] = {std::move(bytes), std::move(content_type), byte_interval};
}

std::optional<std::string> FakeCloud::uploaded(const std::string& url) const {
  std::lock_guard l(mu_);
  auto it = uploads_.find(url);
  if (it == uploads_.end()) return std::nullopt;
  return it->second;
}

std::vector<json::OrderedValue> FakeCloud::submitted() const {
  std::lock_guard l(mu_);
  return submitted_;
}

// Counts status requests that found the task, canceled ones included; an unknown id gives 0 and
// creates no entry.
std::size_t FakeCloud::polls(const std::string& task_id) const {
  std::lock_guard l(mu_);
  auto it = tasks_.find(task_id);
  return it == tasks_.end() ? 0 : it->second.polls;
}

std::size_t FakeCloud::created_keys() const {
  std::lock_guard l(mu_);
  return created_;
}

}  // namespace tessarix::fakes
