/*
 * Plays the platform for worker and desktop tests: it registers devices, hands out jobs under
 * leases, takes in results and answers the owner's desktop calls. Most requests enter through
 * handle(), which takes mu_, applies queued faults, then serves a file or passes the request to
 * handle_locked(). From there benchmark and owner calls branch off, and the rest needs a
 * registered device's token. A binding creates the ticket that a registration uses up, a claim
 * creates the lease that later job calls must name, and history() is computed from those leases.
 * Tests set state and read back recordings under the same mutex.
 */
#include "tests/fakes/fake_platform.h"

#include <set>
#include "tests/fakes/wait.h"

#include <algorithm>
#include <thread>

#include "core/util/base64.h"
#include "core/util/sha256.h"
#include "platform/system/system.h"

namespace tessarix::fakes {

using testkit::RecordedRequest;
using testkit::Reply;

namespace {

// The systems the worker ships for; the desktop names the one it runs on.
bool shipped_system(const std::string& os, const std::string& arch) {
  static const std::set<std::string> systems = {"windows", "linux"}, archs = {"amd64", "arm64"};
  return systems.count(os) && archs.count(arch);
}

// Paths under the first prefix are the worker's and are checked against device tokens; those under
// the second are the desktop's, where handle_owner() checks developer keys.
constexpr const char* kPrefix = "/api/agent/v1";
constexpr const char* kOwnerPrefix = "/api/v1/idle-compute";
constexpr const char* kInstallerName = "tessarix-setup.exe";

// A success has code 1 and HTTP 200; refuse() below pairs code 0 with the error status and a
// message.
Reply envelope(const json::OrderedValue& data) {
  json::OrderedValue env{{"code", 1}, {"data", data}};
  return Reply::json(200, env.dump());
}

Reply refuse(int status, const std::string& msg) {
  json::OrderedValue env{{"code", 0}, {"msg", msg}};
  return Reply::json(status, env.dump());
}

// The size test comes first because the subtraction would wrap around for a suffix longer than
// `s`. An empty suffix matches every path, so a fault queued with one hits whichever request
// handle() sees next.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "a%2Fb+c" becomes "a/b c". A "%" with fewer than two characters after it is kept as it is; two
// characters that do not start with a hex digit make std::stoi throw.
std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Gives the number 7 and the string "7" the same text, so ids can be compared whichever JSON type
// a test or client used. Other types give an empty string.
std::string id_text(const json::OrderedValue& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return "";
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// No value means the header is absent or uses another scheme; the match on "Bearer " is
// case-sensitive.
std::optional<std::string> bearer(const RecordedRequest& r) {
  auto auth = r.header("Authorization");
  const std::string prefix = "Bearer ";
  if (!auth || auth->rfind(prefix, 0) != 0) return std::nullopt;
  return auth->substr(prefix.size());
}

}  // namespace

FakePlatform::FakePlatform() {
  applications_ = json::OrderedValue::array({json::OrderedValue{{"id", kApplicationId},
                                                                {"name", "idle compute"},
                                                                {"os", platform::platform_identity().os},
                                                                {"arch", platform::platform_identity().arch},
                                                                {"status", "approved"}}});
  server_.route("*", testkit::Match::prefix(kPrefix), [this](const RecordedRequest& r) { return handle(r); });
  // One route per endpoint, so a test's own route for it replaces the fake's.
  for (const char* endpoint : {"POST /desktop/binding", "GET /desktop/applications", "GET /desktop/workflows",
                               "GET /workflows"}) {
    std::string e = endpoint;
    auto space = e.find(' ');
    server_.route(e.substr(0, space), std::string(kOwnerPrefix) + e.substr(space + 1),
                  [this](const RecordedRequest& r) { return handle(r); });
  }
  // The workflow id sits in the middle of this path, so it is matched by prefix and taken apart in
  // handle_owner().
  server_.route("GET", testkit::Match::prefix(std::string(kOwnerPrefix) + "/desktop/workflows/"),
                [this](const RecordedRequest& r) { return handle(r); });
  server_.route("GET", testkit::Match::prefix(kFilesPrefix), [this](const RecordedRequest& r) { return handle(r); });
  for (const char* endpoint : {"GET /cases", "POST /start", "POST /finish", "POST /subscribe"}) {
    std::string e = endpoint;
    auto space = e.find(' ');
    server_.route(e.substr(0, space), std::string(kOwnerPrefix) + "/desktop/benchmark" + e.substr(space + 1),
                  [this](const RecordedRequest& r) { return handle(r); });
  }
  latest_release_ = release_record("0.1.49", "", "", 0);
  // release_record() marks its record as an available update, so the flag is cleared here: until a
  // test calls set_latest_release(), no update is on offer.
  latest_release_["has_update"] = false;
  // This route goes to handle_release() and not to handle(), so queued faults, reply delays and
  // the developer key check do not apply to it.
  server_.route("GET", std::string(kOwnerPrefix) + "/desktop/latest",
                [this](const RecordedRequest& r) { return handle_release(r); });
}

void FakePlatform::set_benchmark_cases(json::OrderedValue data) {
  std::lock_guard l(mu_);
  benchmark_cases_ = std::move(data);
}
void FakePlatform::set_benchmark_verdict(json::OrderedValue data) {
  std::lock_guard l(mu_);
  benchmark_verdict_ = std::move(data);
}
void FakePlatform::add_file(const std::string& name, std::string bytes) {
  std::lock_guard l(mu_);
  files_[std::string(kFilesPrefix) + name] = std::move(bytes);
}
std::vector<FakePlatform::BenchmarkCall> FakePlatform::benchmark_calls() const {
  std::lock_guard l(mu_);
  return benchmark_calls_;
}

Reply FakePlatform::handle_benchmark(const RecordedRequest& r, const std::string& endpoint, const json::OrderedValue& body) {
  BenchmarkCall call{endpoint, r.query, r.header("X-Machine-Hash").value_or(""),
                     r.header("X-Client-Version").value_or(""), r.header("User-Agent").value_or(""), body};
  // Recorded before the header check, so a test also sees calls that were refused for lacking a
  // machine hash. The recorded hash is then empty.
  benchmark_calls_.push_back(call);
  if (!r.header("X-Machine-Hash")) return refuse(400, "machine hash required");
  if (endpoint == "cases") return envelope(benchmark_cases_);
  // The call itself is already in the list, so a "cases" followed by a "start" yields run "R-2"
  // and seed 1002. Each start therefore gets its own pair.
  if (endpoint == "start")
    return envelope({{"run_no", "R-" + std::to_string(benchmark_calls_.size())},
                     {"challenge_seed", 1000 + benchmark_calls_.size()}});
  if (endpoint == "finish") return envelope(benchmark_verdict_);
  return envelope({{"subscribed", true}});
}

// Runs before the members are destroyed, as the route handlers reach them through `this`.
FakePlatform::~FakePlatform() { server_.stop(); }

std::string FakePlatform::base_url() const { return server_.base_url(); }

void FakePlatform::set_tenant(std::string tenant) {
  std::lock_guard l(mu_);
  tenant_ = std::move(tenant);
}
void FakePlatform::add_ticket(std::string ticket) {
  std::lock_guard l(mu_);
  tickets_.push_back(std::move(ticket));
}
void FakePlatform::add_developer_key(std::string key) {
  std::lock_guard l(mu_);
  developer_keys_.push_back(std::move(key));
}
void FakePlatform::set_applications(json::OrderedValue data) {
  std::lock_guard l(mu_);
  applications_ = std::move(data);
}
void FakePlatform::set_workflows(json::OrderedValue items) {
  std::lock_guard l(mu_);
  workflows_ = std::move(items);
}
// The digest is published as given, not computed from the archive, so a test can make the two
// disagree. With an empty URL, download_info() points to the archive on this server.
void FakePlatform::set_workflow_bundle(uint64_t id, std::string archive, std::string published_sha256,
                                       std::string download_url) {
  std::lock_guard l(mu_);
  bundles_[id] = {std::move(archive), std::move(published_sha256), std::move(download_url)};
}

// Runs under the mutex held by handle(). An id needs both a bundle and a catalogue entry; with one
// of them missing the answer is 404, because slug and version come from the entry and the digest
// from the bundle.
Reply FakePlatform::download_info(const std::string& id) const {
  for (const auto& [bundle_id, bundle] : bundles_) {
    if (std::to_string(bundle_id) != id) continue;
    for (const auto& item : workflows_) {
      if (!item.is_object() || id_text(item.value("id", json::OrderedValue())) != id) continue;
      return envelope({{"id", bundle_id},
                       {"slug", item.value("slug", "")},
                       {"version", item.value("version", "")},
                       {"zip_sha256", bundle.sha256},
                       {"download_url", !bundle.url.empty() ? bundle.url
                                                            : base_url() + kFilesPrefix + "workflow-" + id + ".zip"}});
    }
  }
  return refuse(404, "no such workflow");
}

void FakePlatform::set_legacy_catalogue_only(bool on) {
  std::lock_guard l(mu_);
  legacy_catalogue_ = on;
}
void FakePlatform::set_probe(json::OrderedValue spec) {
  std::lock_guard l(mu_);
  probe_ = std::move(spec);
}
// A value overrides the readiness that the heartbeat works out from the probe revision; nullopt
// goes back to working it out.
void FakePlatform::set_heartbeat_ready(std::optional<bool> ready) {
  std::lock_guard l(mu_);
  ready_ = ready;
}
void FakePlatform::set_sharing(bool sharing) {
  std::lock_guard l(mu_);
  sharing_ = sharing;
}
void FakePlatform::set_heartbeat_no_content(bool on) {
  std::lock_guard l(mu_);
  no_content_ = on;
}
void FakePlatform::queue_job(json::OrderedValue job) {
  std::lock_guard l(mu_);
  queued_jobs_.push_back(std::move(job));
}
// The device stays in the list, so its token is still recognised and authorised() answers 403
// instead of the 401 an unknown token gets.
void FakePlatform::revoke(const std::string& device_id) {
  std::lock_guard l(mu_);
  for (auto& d : devices_)
    if (d.device_id == device_id) d.revoked = true;
}
// Makes the worker's lease stale: if it claimed at generation 3, the lease moves to 4 and its next
// renew, event or completion with 3 is answered 409. An unknown attempt is ignored.
void FakePlatform::bump_generation(const std::string& attempt_id) {
  std::lock_guard l(mu_);
  if (auto it = leases_.find(attempt_id); it != leases_.end()) ++it->second.generation;
}
// The suffix is compared with the end of the request path, and `count` matching requests get this
// reply. Faults with the same suffix are used up in the order they were queued.
void FakePlatform::fail_next(const std::string& suffix, Reply reply, int count) {
  std::lock_guard l(mu_);
  faults_.push_back({suffix, {std::move(reply), count}});
}

// The prompt is a single node keyed by `output_node`, so "9" gives {"9": {"class_type":
// "SaveImage", "inputs": {}}}. The revision is what a worker must send back in its heartbeat to be
// reported ready.
json::OrderedValue FakePlatform::probe(const std::string& revision, const std::string& output_node, std::vector<std::string> nodes,
                                       std::vector<std::string> models) {
  return json::OrderedValue{{"revision", revision},
                            {"prompt", {{output_node, {{"class_type", "SaveImage"}, {"inputs", json::OrderedValue::object()}}}}},
                            {"output_node", output_node},
                            {"required_nodes", nodes},
                            {"required_models", models}};
}

json::OrderedValue FakePlatform::job(const std::string& attempt_id, json::OrderedValue prompt, const std::string& output_node,
                                     int64_t generation, json::OrderedValue media_inputs) {
  json::OrderedValue j{{"attempt_id", attempt_id},
                       {"generation", generation},
                       {"task_id", "task-" + attempt_id},
                       {"prompt", std::move(prompt)},
                       {"output_node", output_node}};
  // The member is left out altogether when there are no media inputs, so the worker sees a job
  // without the key and not one with a null.
  if (!media_inputs.is_null()) j["media_inputs"] = std::move(media_inputs);
  return j;
}

std::vector<FakePlatform::Device> FakePlatform::devices() const {
  std::lock_guard l(mu_);
  return devices_;
}
std::vector<json::OrderedValue> FakePlatform::heartbeats() const {
  std::lock_guard l(mu_);
  return heartbeats_;
}
std::vector<json::OrderedValue> FakePlatform::registrations() const {
  std::lock_guard l(mu_);
  return registrations_;
}
std::vector<std::string> FakePlatform::probe_queries() const {
  std::lock_guard l(mu_);
  return probe_queries_;
}
std::vector<json::OrderedValue> FakePlatform::claims() const {
  std::lock_guard l(mu_);
  return claims_;
}
std::vector<json::OrderedValue> FakePlatform::bindings() const {
  std::lock_guard l(mu_);
  return bindings_;
}
// An empty attempt id selects the events of all attempts, in order of arrival.
std::vector<FakePlatform::Event> FakePlatform::events(const std::string& attempt_id) const {
  std::lock_guard l(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (attempt_id.empty() || e.attempt_id == attempt_id) out.push_back(e);
  return out;
}
std::vector<FakePlatform::Completion> FakePlatform::completions() const {
  std::lock_guard l(mu_);
  return completions_;
}
int FakePlatform::completion_count(const std::string& attempt_id) const {
  std::lock_guard l(mu_);
  int n = 0;
  for (const auto& c : completions_) n += c.attempt_id == attempt_id;
  return n;
}
int FakePlatform::renew_count(const std::string& attempt_id) const {
  std::lock_guard l(mu_);
  auto it = leases_.find(attempt_id);
  return it == leases_.end() ? 0 : it->second.renews;
}

std::vector<std::chrono::steady_clock::time_point> FakePlatform::job_claim_times() const {
  std::lock_guard l(mu_);
  return job_claim_times_;
}

// Takes no lock itself, because `done` usually calls observers such as completion_count(), and
// those lock the mutex.
bool FakePlatform::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  return wait_until(done, timeout);
}

void FakePlatform::clear_faults() {
  std::lock_guard l(mu_);
  faults_.clear();
}

void FakePlatform::set_reply_delay(const std::string& suffix, std::chrono::milliseconds d) {
  std::lock_guard l(mu_);
  delays_[suffix] = d;
}

Reply FakePlatform::handle(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  // Faults come before any handling, so a request answered by one is neither recorded nor acted
  // on: a failed claim leaves the job in the queue. Such replies also skip the delays below.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!ends_with(r.path, it->first)) continue;
    // Copied before the entry can be erased, since the erase destroys the stored reply. Returning
    // straight after keeps the loop from using the invalid iterator.
    Reply reply = it->second.first;
    if (--it->second.second <= 0) faults_.erase(it);
    return reply;
  }
  Reply reply = Reply::empty(404);
  if (r.path.rfind(kFilesPrefix, 0) != 0) {
    reply = handle_locked(r);
  } else {
    // Files need no token. The three sources are tried in turn and a later one replaces an
    // earlier, so add_file() under a bundle's name serves the added bytes in place of the archive.
    for (const auto& [id, bundle] : bundles_)
      if (r.path == std::string(kFilesPrefix) + "workflow-" + std::to_string(id) + ".zip")
        reply = Reply::bytes(200, bundle.archive, "application/zip");
    if (auto f = files_.find(r.path); f != files_.end()) reply = Reply::bytes(200, f->second, "application/octet-stream");
    if (r.path == std::string(kFilesPrefix) + kInstallerName && !installer_.empty())
      reply = Reply::bytes(200, installer_, "application/octet-stream");
  }
  for (const auto& [suffix, d] : delays_)
    if (ends_with(r.path, suffix)) reply.delay = d;
  return reply;
}

void FakePlatform::set_latest_release(json::OrderedValue data) {
  std::lock_guard l(mu_);
  latest_release_ = std::move(data);
}

json::OrderedValue FakePlatform::release_record(const std::string& version, const std::string& download_url,
                                                const std::string& sha256, uint64_t bytes) {
  return json::OrderedValue{{"has_update", true},
                            {"current_version", "0.1.0"},
                            {"latest_version", version},
                            {"update_mode", "optional"},
                            {"min_supported_version", "0.1.0"},
                            {"release_notes", "修复若干问题"},
                            {"download_url", download_url},
                            {"sha256", sha256},
                            {"bytes", bytes},
                            {"published_at", 1767225600}};
}

// The script writes its arguments, one per line, to a temporary file and then renames it, so a
// test waiting for `record` does not find it half written. The path is put in single quotes and so
// must not contain one. Padding is a comment line after "exit 0", which makes the file larger by
// `padding` + 2 bytes without changing what it does.
std::string FakePlatform::recording_installer(const std::filesystem::path& record, std::size_t padding) {
  const std::string out = record.string();
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + ".tmp'\nmv '" + out + ".tmp' '" + out + "'\nexit 0\n";
  if (padding > 0) script += "#" + std::string(padding, 'x') + "\n";
  return script;
}

void FakePlatform::set_installer(std::string bytes) {
  std::lock_guard l(mu_);
  installer_ = std::move(bytes);
}

std::string FakePlatform::installer_url() const { return base_url() + kFilesPrefix + kInstallerName; }

std::vector<std::string> FakePlatform::release_queries() const {
  std::lock_guard l(mu_);
  return release_queries_;
}

Reply FakePlatform::handle_release(const RecordedRequest& r) {
  std::lock_guard l(mu_);
  // Stored before the checks, so refused queries are visible to tests as well.
  release_queries_.push_back(r.query);
  const auto self = platform::platform_identity();
  // Stricter than the owner's application list: the query has to name the very system this process
  // runs on. An absent parameter compares unequal and is refused too.
  if (r.query_param("os") != self.os || r.query_param("arch") != self.arch) return refuse(400, "unsupported platform");
  if (!r.query_param("current")) return refuse(400, "current required");
  return envelope(latest_release_);
}

// The returned pointer refers into devices_, so it holds only while the mutex is held and no
// device is added. On failure it is null and `refusal` holds the reply to send.
const FakePlatform::Device* FakePlatform::authorised(const RecordedRequest& r, Reply* refusal) {
  auto token = bearer(r);
  if (!token) {
    *refusal = refuse(401, "unauthorized");
    return nullptr;
  }
  for (const auto& d : devices_) {
    if (d.token != *token) continue;
    if (d.revoked) {
      *refusal = refuse(403, "设备已停用");
      return nullptr;
    }
    return &d;
  }
  *refusal = refuse(401, "unauthorized");
  return nullptr;
}

Reply FakePlatform::handle_locked(const RecordedRequest& r) {
  // An empty body counts as an empty object, so the lookups with defaults further down work for
  // requests that send none.
  json::OrderedValue body = json::OrderedValue::object();
  if (!r.body.empty()) {
    try {
      body = json::OrderedValue::parse(r.body);
    } catch (const std::exception&) {
      return refuse(400, "invalid json");
    }
  }
  const std::string benchmark = std::string(kOwnerPrefix) + "/desktop/benchmark/";
  // The benchmark path also begins with the owner prefix, so it has to be tested first; otherwise
  // these calls would need a developer key.
  if (r.path.rfind(benchmark, 0) == 0) return handle_benchmark(r, r.path.substr(benchmark.size()), body);
  if (r.path.rfind(kOwnerPrefix, 0) == 0) return handle_owner(r, r.path.substr(std::string(kOwnerPrefix).size()), body);
  // Applies to the worker's paths alone, registration included, as owner and benchmark calls have
  // already returned. An empty tenant turns the check off.
  if (!tenant_.empty() && r.header("X-Tenant-Id").value_or("") != tenant_) return refuse(403, "tenant mismatch");
  std::string path = r.path.substr(std::string(kPrefix).size());

  if (r.method == "POST" && path == "/devices/register") {
    if (r.header("Authorization")) return refuse(400, "registration carries no token");
    // Kept before the ticket is looked at, so tests can count refused attempts too.
    registrations_.push_back(body);
    std::string ticket = body.value("ticket", ""), installation = body.value("installation_id", "");
    // A repeat with the same installation and ticket gets its existing device id, so a worker that
    // lost the first reply can retry. The stored token stays that of the first registration.
    for (const auto& d : devices_)
      if (d.installation_id == installation && d.ticket == ticket) return envelope({{"device_id", d.device_id}});
    // Tickets stay in the list after use; a device holding one marks it as used. An unknown ticket
    // is therefore 400 and one taken by another installation 409.
    if (std::find(tickets_.begin(), tickets_.end(), ticket) == tickets_.end()) return refuse(400, "unknown ticket");
    for (const auto& d : devices_)
      if (d.ticket == ticket) return refuse(409, "ticket used");
    Device d;
    d.device_id = std::to_string(next_device_++);
    d.installation_id = installation;
    d.ticket = ticket;
    d.token = body.value("device_token", "");
    d.hardware = body.value("hardware", json::OrderedValue());
    devices_.push_back(d);
    // The id goes out as a number here but as text on a repeat registration, so a client meets
    // both forms.
    return envelope({{"device_id", std::stoll(d.device_id)}});
  }

  Reply refusal;
  const Device* dev = authorised(r, &refusal);
  if (!dev) return refusal;

  if (r.method == "POST" && path == "/heartbeat") {
    heartbeats_.push_back(body);
    if (no_content_) return Reply::empty(204);
    std::string offered = probe_.is_object() ? probe_.value("revision", "") : "";
    // With "rev-1" on offer, a heartbeat reporting "rev-1" is ready and one reporting "rev-0" is
    // not. With no probe set the offered revision is empty, and the first test keeps an equally
    // empty report from counting as a match.
    bool ready = ready_ ? *ready_ : (!offered.empty() && body.value("probe_revision", "") == offered);
    return envelope({{"sharing", sharing_}, {"ready", ready}});
  }
  if (r.method == "GET" && path == "/probe") {
    probe_queries_.push_back(r.target.substr(r.target.find("/probe")));
    return envelope(probe_);
  }
  if (r.method == "POST" && path == "/jobs/claim") {
    claims_.push_back(body);
    std::string rid = body.value("request_id", "");
    if (rid.empty()) return refuse(400, "request_id required");
    // A repeated request id gets the stored answer, so a retry cannot take a second job. This
    // holds for an empty answer too: if "a" found no job, "a" still gets null after one is queued,
    // while "b" receives it.
    if (auto it = claims_by_request_.find(rid); it != claims_by_request_.end()) return envelope(it->second);
    json::OrderedValue job = nullptr;
    if (!queued_jobs_.empty()) {
      job = queued_jobs_.front();
      queued_jobs_.erase(queued_jobs_.begin());
      std::string id = job.is_object() && job.contains("attempt_id") ? id_text(job["attempt_id"]) : "";
      // A job without an attempt id is handed out but has no lease, so later calls about it end in
      // 404.
      if (!id.empty()) {
        Lease lease;
        lease.job = job;
        lease.device_id = dev->device_id;
        lease.generation = job.value("generation", int64_t{0});
        lease.claimed_at = unix_now();
        // leases_ is looked up by attempt id, so the claim order is stored separately for
        // history() to sort by.
        lease.order = next_order_++;
        // Claiming a second job with the same attempt id replaces the lease, which resets its
        // renewals, seen events and result.
        leases_[id] = lease;
      }
    }
    claims_by_request_[rid] = job;
    // Replayed answers returned earlier and empty ones are skipped, so the list has one time per
    // job handed out.
    if (!job.is_null()) job_claim_times_.push_back(std::chrono::steady_clock::now());
    return envelope(job);
  }

  if (r.method == "GET" && path == "/jobs/history") return history(*dev);
  if (r.method == "GET" && path == "/workflows") return envelope({{"items", workflows_}});
  // The prefix is 11 characters and "/download" is 9, so "/workflows/7/download" with 21 leaves
  // the one character "7".
  if (r.method == "GET" && path.rfind("/workflows/", 0) == 0 && ends_with(path, "/download"))
    return download_info(path.substr(11, path.size() - 11 - 9));

  const std::string jobs = "/jobs/";
  if (r.method == "POST" && path.rfind(jobs, 0) == 0) {
    // The last slash separates the action: in "/jobs/bench-0/renew" it is at index 13, which
    // leaves "bench-0" as the id and "renew" as the action. The id is decoded only after the
    // split, so an escaped slash in it survives.
    auto slash = path.rfind('/');
    std::string id = url_decode(path.substr(jobs.size(), slash - jobs.size()));
    std::string action = path.substr(slash + 1);
    auto it = leases_.find(id);
    // Another device's attempt is answered just like an unknown one.
    if (it == leases_.end() || it->second.device_id != dev->device_id) return refuse(404, "no such attempt");
    Lease& lease = it->second;
    // Checked ahead of every action, so a stale worker cannot even ask about a finished result. A
    // body without a generation counts as -1, which does not match the default of 0.
    if (body.value("generation", int64_t{-1}) != lease.generation) return refuse(409, "stale lease");
    if (action == "renew") {
      ++lease.renews;
      return envelope(nullptr);
    }
    if (action == "events") {
      std::string eid = body.value("event_id", "");
      // A resent event is acknowledged but not recorded again, so events() shows each event id
      // once per lease. A missing id counts as an empty one and is deduplicated in the same way.
      if (std::find(lease.event_ids.begin(), lease.event_ids.end(), eid) != lease.event_ids.end())
        return envelope(nullptr);
      lease.event_ids.push_back(eid);
      events_.push_back({id, body});
      return envelope(nullptr);
    }
    if (action == "complete") {
      std::string sha = body.value("sha256", "");
      // Without an image the worker is asking whether this digest has already been confirmed. The
      // 404 tells it that the result is not in.
      if (!body.contains("image_base64")) {
        if (lease.done && lease.done->sha256 == sha) return envelope(nullptr);
        return refuse(404, "no confirmed result");
      }
      auto bytes = util::base64_decode(body.value("image_base64", ""));
      // The digest is taken over the decoded bytes, not over the base64 text.
      if (!bytes.ok() || util::sha256_hex(*bytes) != sha) return refuse(400, "digest mismatch");
      // Sending the same result again succeeds without a second Completion, so completion_count()
      // stays at 1 after a retry. A different digest is a conflict, and the first result stands.
      if (lease.done) {
        if (lease.done->sha256 == sha) return envelope(nullptr);
        return refuse(409, "already completed");
      }
      Completion c;
      c.attempt_id = id;
      c.prompt_id = body.value("prompt_id", "");
      c.sha256 = sha;
      c.bytes = *bytes;
      if (body.contains("gpu_seconds") && body["gpu_seconds"].is_number_integer())
        c.gpu_seconds = body["gpu_seconds"].get<int64_t>();
      lease.done = c;
      completions_.push_back(c);
      return envelope(nullptr);
    }
  }
  return refuse(404, "no route");
}

Reply FakePlatform::history(const Device& device) const {
  std::vector<const std::pair<const std::string, Lease>*> mine;
  for (const auto& entry : leases_)
    if (entry.second.device_id == device.device_id) mine.push_back(&entry);
  // leases_ is walked in its own order, so the entries are put back into claim order here. The
  // pointers stay valid because handle() holds the mutex throughout.
  std::sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->second.order < b->second.order; });
  json::OrderedValue items = json::OrderedValue::array();
  int64_t done = 0;
  for (const auto* entry : mine) {
    const Lease& lease = entry->second;
    // The order's state as the platform names it: accepted once the result
    // is in, else what the worker last reported of it.
    std::string state = "leased";
    // Events are in arrival order and the last of the three listed types wins: "submitted"
    // followed by "failed" gives "failed". Other types leave the state alone, and a confirmed
    // result overrides them all.
    for (const auto& e : events_) {
      std::string type = e.body.value("type", "");
      if (e.attempt_id == entry->first && (type == "submitted" || type == "released" || type == "failed")) state = type;
    }
    if (lease.done) state = "accepted";
    json::OrderedValue item{{"attempt_id", entry->first},
                            {"task_id", id_text(lease.job.value("task_id", json::OrderedValue("")))},
                            {"state", state},
                            {"job_state", lease.done ? "succeeded" : "running"},
                            {"created_at", lease.claimed_at}};
    if (lease.done) {
      item["amount_minor"] = kOrderEarning;
      item["earning_state"] = "pending";
      ++done;
    }
    items.push_back(std::move(item));
  }
  const auto total = static_cast<int64_t>(mine.size());
  // Totals and today's figures are the same numbers, as no dates are compared. With two leases,
  // one of them completed, there are 2 orders, 1 completed and a rate of 0.5; the test for zero
  // avoids dividing by it.
  json::OrderedValue summary{{"total_earning_minor", done * kOrderEarning},
                             {"today_earning_minor", done * kOrderEarning},
                             {"pending_minor", done * kOrderEarning},
                             {"total_orders", total},
                             {"completed_orders", done},
                             {"today_completed_orders", done},
                             {"device_completed_orders", done},
                             {"acceptance_rate", total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total)},
                             {"credit_score", 100}};
  return envelope({{"items", items}, {"summary", summary}});
}

Reply FakePlatform::handle_owner(const RecordedRequest& r, const std::string& path, const json::OrderedValue& body) {
  auto key = bearer(r);
  if (!key || std::find(developer_keys_.begin(), developer_keys_.end(), *key) == developer_keys_.end())
    return refuse(401, "invalid developer key");

  if (r.method == "GET" && path == "/desktop/applications") {
    // Either shipped system is accepted here, not just the one the test runs on. Absent parameters
    // read as empty and are refused.
    if (!shipped_system(r.query_param("os").value_or(""), r.query_param("arch").value_or(""))) return refuse(400, "unsupported platform");
    return envelope(applications_);
  }
  if (r.method == "GET" && path == "/desktop/workflows") {
    // Only this path disappears in legacy mode; "/workflows" below goes on serving the same items,
    // so a client can fall back to it.
    if (legacy_catalogue_) return refuse(404, "no route");
    return envelope({{"items", workflows_}});
  }
  if (r.method == "GET" && path == "/workflows") return envelope({{"items", workflows_}});
  if (r.method == "GET" && path.rfind("/desktop/workflows/", 0) == 0 && ends_with(path, "/download"))
    return download_info(path.substr(19, path.size() - 19 - 9));

  if (r.method == "POST" && path == "/desktop/binding") {
    if (!shipped_system(body.value("os", ""), body.value("arch", ""))) return refuse(400, "unsupported platform");
    // The id must arrive as a non-negative JSON number: the string "7" is refused here, although
    // the application list itself may hold ids as text.
    if (!body.contains("application_id") || !body["application_id"].is_number_unsigned())
      return refuse(400, "application_id required");
    std::string wanted = body["application_id"].dump();
    // Tests may set the applications as a plain array or as an object with an "applications"
    // member. The conditional yields a temporary, which the const reference keeps alive through
    // the loop.
    const json::OrderedValue& list = applications_.is_object() ? applications_.value("applications", json::OrderedValue::array()) : applications_;
    bool approved = false;
    for (const auto& app : list) {
      if (!app.is_object()) continue;
      std::string id = id_text(app.contains("application_id") ? app["application_id"] : app.value("id", json::OrderedValue()));
      // An application without a status counts as approved, and one approved entry with the wanted
      // id is enough.
      approved = approved || (id == wanted && app.value("status", "approved") == "approved");
    }
    if (!approved) return refuse(409, "application not approved");
    // The number of tickets so far is part of the hashed text and grows with each binding, so two
    // identical requests get different tickets. Adding the ticket to the list is what lets a later
    // registration succeed with it.
    std::string ticket = util::sha256_hex("ticket-" + std::to_string(tickets_.size()) + "-" + r.body);
    tickets_.push_back(ticket);
    bindings_.push_back(body);
    // The JSON type follows the tenant's text: "42" goes out as the number 42, "acme" as a string,
    // and with no tenant set the reply has the string "1".
    json::OrderedValue tenant = tenant_.empty() ? json::OrderedValue("1") : all_digits(tenant_) ? json::OrderedValue(std::stoull(tenant_)) : json::OrderedValue(tenant_);
    return envelope({{"base_url", base_url()},
                     {"tenant_id", tenant},
                     {"ticket", ticket},
                     {"comfy_url", body.value("comfy_url", "")},
                     {"expires_at", unix_now() + 3600}});
  }
  return refuse(404, "no route");
}

}  // namespace tessarix::fakes
