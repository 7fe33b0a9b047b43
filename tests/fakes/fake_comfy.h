// A fake ComfyUI on loopback: /queue, /system_stats, /object_info, /prompt,
// /history/{id}, /view, /upload/image and the /ws websocket with the
// messages a real ComfyUI sends while it runs a prompt.
//
//   tessarix::fakes::FakeComfy comfy;
//   comfy.hold(true);                      // prompts stay running
//   ... agent submits ...
//   comfy.release();                       // they finish with the output image
//
// A prompt runs as in ComfyUI: "execution_start", then per node
// "executing" and a "progress_state" report, the first node sampling with
// "progress" steps, then "executed" for each output, "executing" with a
// null node and "execution_success". The messages go to the sockets opened
// with the prompt's client_id; the history keeps them with their
// millisecond timestamps, as ComfyUI does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json/value.h"
#include "tests/testkit/fake_http_server.h"

namespace tessarix::fakes {

class FakeComfy {
 public:
  FakeComfy();
  ~FakeComfy();

  std::string base_url() const;
  testkit::FakeHttpServer& server() { return server_; }

  // A valid 1x1 PNG.
  static std::string tiny_png();
  // A two-node workflow whose node "9" saves the image.
  static json::OrderedValue sample_prompt();
  // What /system_stats answers unless set otherwise.
  static json::OrderedValue default_system_stats();

  // Set-up. By default: one CUDA device, SaveImage and a checkpoint loader
  // offering "sd_xl_base_1.0.safetensors", and results of tiny_png().
  void set_system_stats(json::OrderedValue stats);
  void set_object_info(json::OrderedValue info);
  void set_output(std::string bytes, std::string filename = "out_00001_.png");
  void set_run_time(std::chrono::milliseconds t);
  // Off: history messages without timestamps, as from an older ComfyUI.
  void set_history_timestamps(bool on);
  // While held, a started prompt keeps running until release(); it waits
  // taken from the queue, before "execution_start".
  void hold(bool on);
  // Steps the first node's sampler reports (3 by default).
  void set_sampler_steps(int steps);
  // A pause after each execution message, as a real run takes time between
  // them; none by default.
  void set_pace(std::chrono::milliseconds pace);
  void release();
  // /prompt queues the prompt at once but answers only after `d`, as a
  // ComfyUI under load does.
  void set_prompt_reply_delay(std::chrono::milliseconds d);
  // Every /prompt is answered 400 (workflow validation failed).
  void set_reject_prompts(bool on);
  // The next prompt ends with this execution error.
  void fail_next_prompt(std::string exception_type, std::string message, std::string node_type = "KSampler",
                        std::string node_id = "3");
  // A prompt of the owner's own sits in the queue.
  void set_foreign_work(bool on);
  // As POST /interrupt: the running prompt ends, kept in the history as
  // an "error" whose messages end in "execution_interrupted". POST /queue
  // {"delete": [ids]} drops waiting prompts, as in ComfyUI.
  void interrupt();
  bool interrupted(const std::string& prompt_id) const;
  // Closes every websocket from the server's side; running prompts go on.
  void drop_sockets();
  // As after a ComfyUI restart: queue and history are gone.
  void forget_everything();

  // Observation.
  std::vector<json::OrderedValue> prompts() const;  // bodies of accepted /prompt requests
  int prompt_count(const std::string& prompt_id) const;
  // When each accepted /prompt arrived.
  std::vector<std::chrono::steady_clock::time_point> prompt_times() const;
  bool finished(const std::string& prompt_id) const;
  std::map<std::string, std::string> uploads() const;  // file name -> bytes
  std::size_t websocket_clients() const;
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  struct Socket;
  struct Prompt {
    std::string id;
    std::string client_id;
    json::OrderedValue graph;
    std::optional<json::OrderedValue> error;
  };

  testkit::Reply queue_reply() const;
  testkit::Reply prompt_reply(const testkit::RecordedRequest& r);
  testkit::Reply history_reply(const testkit::RecordedRequest& r) const;
  testkit::Reply upload_reply(const testkit::RecordedRequest& r);
  void open_socket(const testkit::RecordedRequest& r, testkit::RawConnection& c);
  void run();
  void broadcast(const std::string& client_id, const json::OrderedValue& message);
  // Waits `d` unless stopping or forgotten; false when the run must end.
  bool pause(std::unique_lock<std::mutex>& l, std::chrono::milliseconds d, uint64_t gen);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  json::OrderedValue stats_, object_info_;
  std::string output_, output_name_ = "out_00001_.png";
  std::chrono::milliseconds run_time_{30};
  std::chrono::milliseconds prompt_delay_{0};
  std::chrono::milliseconds pace_{0};
  int sampler_steps_ = 3;
  std::optional<std::string> current_node_;  // of the running prompt
  bool hold_ = false, reject_ = false, foreign_ = false, stopping_ = false, interrupt_ = false;
  bool timestamps_ = true;
  std::optional<json::OrderedValue> next_error_;
  std::deque<Prompt> pending_;
  std::optional<Prompt> running_;
  std::map<std::string, json::OrderedValue> history_;
  std::map<std::string, int> prompt_counts_;
  std::vector<json::OrderedValue> prompts_;
  std::vector<std::chrono::steady_clock::time_point> prompt_times_;
  std::map<std::string, std::string> uploads_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  uint64_t generation_ = 0;  // bumped by forget_everything()
  std::thread runner_;
  testkit::FakeHttpServer server_;
};

}  // namespace tessarix::fakes
