// A fake compute platform on loopback. The agent API under /api/agent/v1
// checks tokens and the tenant, keeps registration, claims, events and
// completions idempotent, leases jobs by generation, verifies uploaded
// results against their SHA-256 and answers the device's order history and
// workflow catalogue. The owner's API under /api/v1/idle-compute checks the
// developer key, lists access applications, binds devices by handing out
// tickets and serves the catalogue. Both have switches for faults.
//
//   tessarix::fakes::FakePlatform platform;
//   platform.add_ticket("t-1");
//   platform.set_probe(FakePlatform::probe("rev-1", "9"));
//   platform.queue_job(FakePlatform::job("a-1", prompt, "9"));
//   ... run the agent against platform.base_url() ...
//   ASSERT_TRUE(platform.wait_for([&] { return platform.completions("a-1") == 1; }, 10s));
//
//   platform.add_developer_key("dev-key");       // the owner binds through
//   ... POST /api/v1/idle-compute/desktop/binding {"application_id":7,...}
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "tests/testkit/fake_http_server.h"

namespace tessarix::fakes {

class FakePlatform {
 public:
  struct Device {
    std::string device_id;
    std::string installation_id;
    std::string ticket;
    std::string token;
    bool revoked = false;
    json::OrderedValue hardware;
  };
  struct Event {
    std::string attempt_id;
    json::OrderedValue body;
  };
  struct Completion {
    std::string attempt_id;
    std::string prompt_id;
    std::string sha256;
    std::string bytes;
    std::optional<int64_t> gpu_seconds;
  };

  FakePlatform();
  ~FakePlatform();

  // "http://127.0.0.1:<port>", the address an installation names.
  std::string base_url() const;
  testkit::FakeHttpServer& server() { return server_; }

  // Set-up.
  void set_tenant(std::string tenant);  // required as X-Tenant-Id when set
  void add_ticket(std::string ticket);
  // The test workflow offered for any claimable set; null offers none.
  void set_probe(json::OrderedValue spec);
  static json::OrderedValue probe(const std::string& revision, const std::string& output_node,
                                  std::vector<std::string> nodes = {}, std::vector<std::string> models = {});
  // Heartbeat replies: `ready` true when unset means "the probe revision the
  // device reports is the one offered".
  void set_heartbeat_ready(std::optional<bool> ready);
  void set_sharing(bool sharing);
  void set_heartbeat_no_content(bool on);
  // The next claim that brings a new request id gets this job.
  void queue_job(json::OrderedValue job);
  static json::OrderedValue job(const std::string& attempt_id, json::OrderedValue prompt, const std::string& output_node,
                                int64_t generation = 1, json::OrderedValue media_inputs = nullptr);
  void revoke(const std::string& device_id);
  // A new lease generation: requests with the old one get 409.
  void bump_generation(const std::string& attempt_id);

  // The owner's side. Only these keys may call it. A test's own route for
  // one of its endpoints (same method and path) replaces the fake's.
  void add_developer_key(std::string key);
  // `data` of the applications reply; by default one approved application
  // open to windows/amd64 with the id kApplicationId. A binding must name
  // the id or application_id of an approved one.
  void set_applications(json::OrderedValue data);
  static constexpr uint64_t kApplicationId = 7;
  // The catalogue items, served on the device route and the owner's routes.
  void set_workflows(json::OrderedValue items);
  // The archive of catalogue item `id`. Its download information (device
  // route and owner's route) takes slug and version from the catalogue item
  // and names `published_sha256` and an address on this fake, under
  // /files/, that needs no credential, or `download_url` when given.
  void set_workflow_bundle(uint64_t id, std::string archive, std::string published_sha256,
                           std::string download_url = "");
  static constexpr const char* kFilesPrefix = "/files/";
  // The owner's catalogue path answers 404, as on an older platform that
  // serves only /api/v1/idle-compute/workflows.
  void set_legacy_catalogue_only(bool on);
  // The desktop release check, GET /api/v1/idle-compute/desktop/latest,
  // which needs no credential: `data` of its reply for this system's os and
  // arch (400 for others); by default no update. release_record() is a
  // record with an update to `version` of the installer served here.
  void set_latest_release(json::OrderedValue data);
  static json::OrderedValue release_record(const std::string& version, const std::string& download_url,
                                           const std::string& sha256, uint64_t bytes);
  // A stand-in installer: a shell script that writes its arguments, one a
  // line, to `record` (whole once the file is there), with a comment of
  // `padding` bytes after its last line.
  static std::string recording_installer(const std::filesystem::path& record, std::size_t padding = 0);
  // An installer served without a credential at installer_url().
  void set_installer(std::string bytes);
  std::string installer_url() const;
  std::vector<std::string> release_queries() const;
  // What each finished order earns in the history, in minor units.
  static constexpr int64_t kOrderEarning = 150;

  // The benchmark's side: the case list's `data`; the start, finish and
  // subscribe reports, each recorded and answered (start with a new
  // `run_no` and `challenge_seed`); files served under /files/ (reference assets). A benchmark
  // call without X-Machine-Hash is refused.
  void set_benchmark_cases(json::OrderedValue data);
  // What a finish is answered with (`data`); by default {"accepted": true}.
  void set_benchmark_verdict(json::OrderedValue data);
  void add_file(const std::string& name, std::string bytes);
  struct BenchmarkCall {
    std::string endpoint;  // "cases", "start", "finish", "subscribe"
    std::string query;
    std::string machine_hash;
    std::string client_version;
    std::string user_agent;
    json::OrderedValue body;
  };
  std::vector<BenchmarkCall> benchmark_calls() const;

  // Faults: the next `count` requests whose path ends with `suffix` get
  // `reply` instead of the normal handling.
  void fail_next(const std::string& suffix, testkit::Reply reply, int count = 1);
  void clear_faults();

  // Requests whose path ends with `suffix` are handled at once but answered
  // only after `d` (a reply lost to a crash in between).
  void set_reply_delay(const std::string& suffix, std::chrono::milliseconds d);

  // Observation.
  std::vector<Device> devices() const;
  std::vector<json::OrderedValue> heartbeats() const;
  std::vector<json::OrderedValue> registrations() const;
  std::vector<std::string> probe_queries() const;
  std::vector<json::OrderedValue> claims() const;
  // Bodies of the binding requests that got a ticket.
  std::vector<json::OrderedValue> bindings() const;
  std::vector<Event> events(const std::string& attempt_id = "") const;
  std::vector<Completion> completions() const;
  int completion_count(const std::string& attempt_id) const;
  int renew_count(const std::string& attempt_id) const;
  // When each claim that handed out a job was answered.
  std::vector<std::chrono::steady_clock::time_point> job_claim_times() const;
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  struct Lease {
    json::OrderedValue job;
    std::string device_id;
    int64_t generation = 0;
    int renews = 0;
    std::vector<std::string> event_ids;
    std::optional<Completion> done;
    int64_t claimed_at = 0;  // Unix seconds
    uint64_t order = 0;      // claim order, for the history
  };

  testkit::Reply handle(const testkit::RecordedRequest& r);
  testkit::Reply handle_locked(const testkit::RecordedRequest& r);
  testkit::Reply handle_owner(const testkit::RecordedRequest& r, const std::string& path, const json::OrderedValue& body);
  testkit::Reply history(const Device& device) const;
  testkit::Reply handle_benchmark(const testkit::RecordedRequest& r, const std::string& endpoint, const json::OrderedValue& body);
  const Device* authorised(const testkit::RecordedRequest& r, testkit::Reply* refusal);

  mutable std::mutex mu_;
  std::string tenant_;
  std::vector<std::string> tickets_;
  std::vector<std::string> developer_keys_;
  json::OrderedValue applications_;
  json::OrderedValue workflows_ = json::OrderedValue::array();
  struct Bundle {
    std::string archive, sha256, url;
  };
  std::map<uint64_t, Bundle> bundles_;
  json::OrderedValue benchmark_cases_ = json::OrderedValue::object();
  json::OrderedValue benchmark_verdict_ = {{"accepted", true}};
  std::map<std::string, std::string> files_;
  std::vector<BenchmarkCall> benchmark_calls_;
  testkit::Reply download_info(const std::string& id_text) const;
  bool legacy_catalogue_ = false;
  testkit::Reply handle_release(const testkit::RecordedRequest& r);
  json::OrderedValue latest_release_ = nullptr;
  std::string installer_;
  std::vector<std::string> release_queries_;
  std::vector<json::OrderedValue> bindings_;
  uint64_t next_order_ = 0;
  std::vector<Device> devices_;
  json::OrderedValue probe_ = nullptr;
  std::optional<bool> ready_;
  bool sharing_ = true;
  bool no_content_ = false;
  std::vector<json::OrderedValue> queued_jobs_;
  std::map<std::string, json::OrderedValue> claims_by_request_;
  std::map<std::string, Lease> leases_;
  std::vector<std::pair<std::string, std::pair<testkit::Reply, int>>> faults_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<json::OrderedValue> heartbeats_, registrations_, claims_;
  std::vector<std::string> probe_queries_;
  std::vector<std::chrono::steady_clock::time_point> job_claim_times_;
  std::vector<Event> events_;
  std::vector<Completion> completions_;
  int next_device_ = 100;
  testkit::FakeHttpServer server_;
};

}  // namespace tessarix::fakes
