// A fake of the maker's cloud API on loopback: account login, the key
// service under /api/user_center (account token in the `token` header),
// and the generation API under /api/v1 (developer key as bearer): balance,
// models by type, uploads, tasks that walk through scripted states, cancel,
// result files served with Range, and a streamed chat completion. Every
// request is recorded.
//
//   tessarix::fakes::FakeCloud cloud;
//   cloud.add_account("owner", "pw", "tok-1");
//   cloud.add_key("tok-1", 11, "Tessarin云端创作", "sk-secret-0001");
//   cloud.set_task_script({"queued", "processing", "success"});
//   cloud.add_file("/files/r1.png", png, "image/png");
//   cloud.set_task_results({cloud.base_url() + "/files/r1.png"});
//   ... run the commands against cloud.base_url() ...
//   cloud.server().requests_to("/api/login/account");
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.h"
#include "tests/testkit/fake_http_server.h"

namespace tessarix::fakes {

class FakeCloud {
 public:
  FakeCloud();

  std::string base_url() const { return server_.base_url(); }
  testkit::FakeHttpServer& server() { return server_; }

  // Set-up.
  void add_account(std::string account, std::string password, std::string token, std::string nickname = "");
  // A key of the account holding `token`; `secret` is what apiKeySecret
  // hands out (empty: the secret cannot be read).
  void add_key(const std::string& token, std::uint64_t id, std::string name, std::string secret, int status = 1,
               std::int64_t expire_time = 0);
  // The secret apiKeyCreate makes next.
  void set_created_key(std::string secret) { created_key_ = std::move(secret); }
  // Keys that /api/v1 accepts, with their balance.
  void accept_key(std::string key, double points);
  void set_models(std::string type, json::OrderedValue items);
  // The states each new task answers with, one per poll, the last one
  // repeating; "success" carries the result links.
  void set_task_script(std::vector<std::string> states) { script_ = std::move(states); }
  void set_task_results(std::vector<std::string> links) { results_ = std::move(links); }
  // The submit reply's payload instead of {"task_id": …}.
  void set_submit_payload(std::optional<json::OrderedValue> payload) { submit_payload_ = std::move(payload); }
  // Cancel answers with an error reply.
  void set_cancel_refused(bool refused) { cancel_refused_ = refused; }
  // Tasks submitted from now on answer each poll only after this long.
  void set_poll_delay(std::chrono::milliseconds delay) {
    std::lock_guard l(mu_);
    poll_delay_ = delay;
  }
  // A file served at `path` (whole, or by Range); with `byte_interval` it
  // trickles one byte at a time.
  void add_file(const std::string& path, std::string bytes, std::string content_type,
                std::chrono::milliseconds byte_interval = std::chrono::milliseconds(0));

  // What came in.
  std::vector<testkit::RecordedRequest> requests_to(const std::string& path) const {
    return server_.requests_to(path);
  }
  // Bytes of the upload named `url` (a link this fake handed out).
  std::optional<std::string> uploaded(const std::string& url) const;
  std::vector<json::OrderedValue> submitted() const;
  std::size_t polls(const std::string& task_id) const;
  std::size_t created_keys() const;

 private:
  struct Key {
    std::uint64_t id;
    std::string name, secret;
    int status;
    std::int64_t expire_time;
  };
  struct Task {
    std::size_t polls = 0;
    bool canceled = false;
    std::chrono::milliseconds delay{0};
  };
  std::optional<std::string> bearer(const testkit::RecordedRequest& r) const;

  testkit::FakeHttpServer server_;
  mutable std::mutex mu_;
  struct Account {
    std::string password, token, nickname;
  };
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::vector<Key>> keys_;  // by token
  std::string created_key_ = "sk-created-00000001";
  std::size_t created_ = 0;
  std::map<std::string, double> accepted_;
  std::map<std::string, json::OrderedValue> models_;
  std::vector<std::string> script_{"queued", "processing", "success"};
  std::vector<std::string> results_;
  std::optional<json::OrderedValue> submit_payload_;
  bool cancel_refused_ = false;
  std::chrono::milliseconds poll_delay_{0};
  std::map<std::string, std::string> uploads_;
  std::vector<json::OrderedValue> submitted_;
  std::map<std::string, Task> tasks_;
  std::size_t next_task_ = 1;
  struct File {
    std::string bytes, type;
    std::chrono::milliseconds byte_interval{0};
  };
  std::map<std::string, File> files_;
};

}  // namespace tessarix::fakes
