/*
 * Plays a ComfyUI server for tests: the HTTP handlers queue prompts and report state, while one
 * runner thread takes prompts in order, sends the websocket events of a run and files the result
 * in history_. The shared state sits behind mu_, and cv_ wakes the runner for a new prompt, a
 * release, an interrupt, a forgotten queue or shutdown. Events reach a client through its Socket,
 * which has its own queue and writer thread, so the runner does not wait on the network. Locks are
 * taken in the order mu_, then Socket::mu.
 */
#include "tests/fakes/fake_comfy.h"
#include "tests/fakes/wait.h"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tessarix::fakes {

using testkit::RecordedRequest;
using testkit::Reply;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// One websocket client. Other threads only append to out, and the writer thread does the sending.
// ioc is declared before ws so that the stream is destroyed first. Once the writer runs, close()
// must come before the last reference goes, since destroying a joinable std::thread terminates the
// process.
struct FakeComfy::Socket {
  std::string client_id;
  boost::asio::io_context ioc;
  std::unique_ptr<websocket::stream<tcp::socket>> ws;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> out;
  bool closed = false;
  std::thread writer;

  void send(std::string text) {
    {
      std::lock_guard l(mu);
      out.push_back(std::move(text));
    }
    cv.notify_all();
  }
  // Sets the flag and waits for the writer, which first sends what is still queued. Callers do
  // this without mu_, so the other handlers are not held up by a slow client. A second call finds
  // nothing to join.
  void close() {
    {
      std::lock_guard l(mu);
      closed = true;
    }
    cv.notify_all();
    if (writer.joinable()) writer.join();
  }
};

namespace {

// Reads two digits per byte, so "4a0f" gives the bytes 0x4a and 0x0f; an odd last digit is
// dropped. Zero bytes survive because std::string carries its length.
std::string hex_bytes(const char* hex) {
  std::string out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  return out;
}

// Undoes URL encoding: "a%20b+c.png" becomes "a b c.png". A missing parameter gives an empty
// string, and a % without two characters after it is copied as it stands.
std::string query_value(const RecordedRequest& r, const std::string& key) {
  auto v = r.query_param(key);
  if (!v) return "";
  std::string out;
  for (size_t i = 0; i < v->size(); ++i) {
    if ((*v)[i] == '%' && i + 2 < v->size()) {
      out += static_cast<char>(std::stoi(v->substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += (*v)[i] == '+' ? ' ' : (*v)[i];
    }
  }
  return out;
}

// ComfyUI stamps its execution messages with whole milliseconds.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string FakeComfy::tiny_png() {
  return hex_bytes(
      "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
      "0000000d49444154789c63f8cfc0f01f00050001ff89993d1d0000000049454e44ae426082");
}

// A two-node graph in which node 9 takes its images from output 0 of node 3.
json::OrderedValue FakeComfy::sample_prompt() {
  return {{"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 1}}}}},
          {"9", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"3", 0}}}}}}};
}

json::OrderedValue FakeComfy::default_system_stats() {
  return json::OrderedValue{{"system",
                             {{"os", "posix"},
                {"comfyui_version", "0.3.10"},
                {"python_version", "3.11.9"},
                {"pytorch_version", "2.4.0+cu121"},
                {"argv", {"main.py"}}}},
              {"devices", {{{"name", "cuda:0 NVIDIA GeForce RTX 4090"}, {"type", "cuda"}, {"vram_total", 25757220864}}}}};
}

FakeComfy::FakeComfy() {
  stats_ = default_system_stats();
  object_info_ = json::OrderedValue{
      {"SaveImage", {{"input", {{"required", {{"images", {"IMAGE"}}}}}}}},
      {"LoadImage", {{"input", {{"required", {{"image", {json::OrderedValue::array({"example.png"}), {{"image_upload", true}}}}}}}}}},
      {"CheckpointLoaderSimple",
       {{"input", {{"required", {{"ckpt_name", {json::OrderedValue::array({"sd_xl_base_1.0.safetensors"})}}}}}}}}};
  output_ = tiny_png();

  server_.route("GET", "/queue", [this](const RecordedRequest&) { return queue_reply(); });
  server_.route("GET", "/system_stats", [this](const RecordedRequest&) {
    std::lock_guard l(mu_);
    return Reply::json(200, stats_.dump());
  });
  server_.route("GET", "/object_info", [this](const RecordedRequest&) {
    std::lock_guard l(mu_);
    // As in ComfyUI, LoadImage offers the files of the input folder.
    json::OrderedValue info = object_info_;
    // info is a copy, so repeated requests do not pile up names: after an upload of b.png the list
    // reads example.png, b.png each time. Names are added only when the image entry starts with a
    // list, as a test may have set other object info.
    if (info.contains("LoadImage") && info["LoadImage"].is_object()) {
      json::OrderedValue& spec = info["LoadImage"]["input"]["required"]["image"];
      if (spec.is_array() && !spec.empty() && spec[0].is_array())
        for (const auto& [name, bytes] : uploads_) spec[0].push_back(name);
    }
    return Reply::json(200, info.dump());
  });
  server_.route("POST", "/prompt", [this](const RecordedRequest& r) { return prompt_reply(r); });
  server_.route("GET", testkit::Match::prefix("/history/"), [this](const RecordedRequest& r) { return history_reply(r); });
  server_.route("GET", "/view", [this](const RecordedRequest& r) {
    std::lock_guard l(mu_);
    // There is a single output file, so both its name and the type "output" must match. The
    // content type is image/png whatever the name says.
    if (query_value(r, "filename") != output_name_ || query_value(r, "type") != "output") return Reply::empty(404);
    return Reply::bytes(200, output_, "image/png");
  });
  server_.route("POST", "/upload/image", [this](const RecordedRequest& r) { return upload_reply(r); });
  server_.route("POST", "/interrupt", [this](const RecordedRequest& r) {
    json::OrderedValue body = json::OrderedValue::parse(r.body, nullptr, false);
    // The body is optional: without a prompt_id the interrupt hits whatever is running, with one
    // it hits only that prompt.
    std::string only = body.is_object() ? body.value("prompt_id", "") : "";
    std::lock_guard l(mu_);
    // The flag is set only while something runs. The runner acts on it at its next wait or check,
    // not here.
    if (running_ && (only.empty() || only == running_->id)) interrupt_ = true;
    cv_.notify_all();
    return Reply::empty(200);
  });
  server_.route("POST", "/queue", [this](const RecordedRequest& r) {
    json::OrderedValue body = json::OrderedValue::parse(r.body, nullptr, false);
    std::lock_guard l(mu_);
    // Clearing and deleting touch only prompts that have not started. They vanish without a
    // history entry, and a running one needs /interrupt.
    if (body.is_object() && body.value("clear", false)) pending_.clear();
    if (body.is_object() && body.contains("delete") && body["delete"].is_array())
      for (const auto& id : body["delete"])
        if (id.is_string())
          std::erase_if(pending_, [&](const Prompt& p) { return p.id == id.get<std::string>(); });
    return Reply::empty(200);
  });
  server_.route_raw("GET", "/ws", [this](const RecordedRequest& r, testkit::RawConnection& c) { open_socket(r, c); });
  // Started last, because run() reads the state and sends to the sockets set up above.
  runner_ = std::thread([this] { run(); });
}

// The runner stops first so that no more events are produced, then the server, and the sockets are
// closed last. stopping_ is set under mu_ so that the runner cannot miss it between testing its
// condition and going to sleep.
FakeComfy::~FakeComfy() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (runner_.joinable()) runner_.join();
  server_.stop();
  std::vector<std::shared_ptr<Socket>> sockets;
  {
    std::lock_guard l(mu_);
    sockets.swap(sockets_);
  }
  for (auto& s : sockets) s->close();
}

std::string FakeComfy::base_url() const { return server_.base_url(); }

void FakeComfy::set_system_stats(json::OrderedValue stats) {
  std::lock_guard l(mu_);
  stats_ = std::move(stats);
}
void FakeComfy::set_object_info(json::OrderedValue info) {
  std::lock_guard l(mu_);
  object_info_ = std::move(info);
}
void FakeComfy::set_output(std::string bytes, std::string filename) {
  std::lock_guard l(mu_);
  output_ = std::move(bytes);
  output_name_ = std::move(filename);
}
void FakeComfy::set_history_timestamps(bool on) {
  std::lock_guard l(mu_);
  timestamps_ = on;
}
void FakeComfy::set_run_time(std::chrono::milliseconds t) {
  std::lock_guard l(mu_);
  run_time_ = t;
}
// Stops a prompt before its execution_start event. By then run() has moved it out of pending_, so
// /queue lists it as running. A run already past that point is not held.
void FakeComfy::hold(bool on) {
  {
    std::lock_guard l(mu_);
    hold_ = on;
  }
  cv_.notify_all();
}
void FakeComfy::release() { hold(false); }
void FakeComfy::set_sampler_steps(int steps) {
  std::lock_guard l(mu_);
  sampler_steps_ = steps;
}
void FakeComfy::set_pace(std::chrono::milliseconds pace) {
  std::lock_guard l(mu_);
  pace_ = pace;
}
void FakeComfy::set_prompt_reply_delay(std::chrono::milliseconds d) {
  std::lock_guard l(mu_);
  prompt_delay_ = d;
}
void FakeComfy::set_reject_prompts(bool on) {
  std::lock_guard l(mu_);
  reject_ = on;
}
// The error waits in next_error_ for the next accepted prompt, which takes it along; a rejected
// one leaves it in place. run() raises it after the first node's sampling, and reports the node
// given here even if the graph has no such node.
void FakeComfy::fail_next_prompt(std::string exception_type, std::string message, std::string node_type,
                                 std::string node_id) {
  std::lock_guard l(mu_);
  next_error_ = json::OrderedValue{{"node_id", node_id},
                                   {"node_type", node_type},
                                   {"exception_type", exception_type},
                                   {"exception_message", message}};
}
// Makes /queue list an extra pending entry, "owner-prompt", that the runner does not see and so
// does not run.
void FakeComfy::set_foreign_work(bool on) {
  std::lock_guard l(mu_);
  foreign_ = on;
}
void FakeComfy::interrupt() {
  {
    std::lock_guard l(mu_);
    if (running_) interrupt_ = true;
  }
  cv_.notify_all();
}
bool FakeComfy::interrupted(const std::string& prompt_id) const {
  std::lock_guard l(mu_);
  auto it = history_.find(prompt_id);
  // The last message of an entry tells how the run ended. Each entry has at least its
  // execution_start message, so back() has something to return.
  return it != history_.end() && it->second["status"]["messages"].back()[0] == "execution_interrupted";
}
// Cuts the connections but leaves the runner going. Events sent while no socket has the client's
// id are lost, not kept for its return.
void FakeComfy::drop_sockets() {
  std::vector<std::shared_ptr<Socket>> sockets;
  {
    std::lock_guard l(mu_);
    sockets.swap(sockets_);
  }
  for (auto& s : sockets) s->close();
}
void FakeComfy::forget_everything() {
  {
    std::lock_guard l(mu_);
    pending_.clear();
    history_.clear();
    // A new generation makes run() abandon the current prompt at its next check, with no history
    // entry and no closing event. The records of prompts and uploads received stay.
    ++generation_;
  }
  cv_.notify_all();
}

std::vector<json::OrderedValue> FakeComfy::prompts() const {
  std::lock_guard l(mu_);
  return prompts_;
}
int FakeComfy::prompt_count(const std::string& prompt_id) const {
  std::lock_guard l(mu_);
  auto it = prompt_counts_.find(prompt_id);
  return it == prompt_counts_.end() ? 0 : it->second;
}
std::vector<std::chrono::steady_clock::time_point> FakeComfy::prompt_times() const {
  std::lock_guard l(mu_);
  return prompt_times_;
}
// True for success, error and interrupt alike, since each leaves a history entry.
bool FakeComfy::finished(const std::string& prompt_id) const {
  std::lock_guard l(mu_);
  return history_.count(prompt_id) != 0;
}
std::map<std::string, std::string> FakeComfy::uploads() const {
  std::lock_guard l(mu_);
  return uploads_;
}
std::size_t FakeComfy::websocket_clients() const {
  std::lock_guard l(mu_);
  return sockets_.size();
}
// mu_ is not held here, so done may call the accessors that lock it.
bool FakeComfy::wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  return wait_until(done, timeout);
}

Reply FakeComfy::queue_reply() const {
  std::lock_guard l(mu_);
  json::OrderedValue running = json::OrderedValue::array(), pending = json::OrderedValue::array();
  // Positions run on across both lists: one running, one pending and the foreign entry get 0, 1
  // and 2.
  int n = 0;
  if (running_) running.push_back(json::OrderedValue::array({n++, running_->id, running_->graph, json::OrderedValue::object(), json::OrderedValue::array()}));
  for (const auto& p : pending_) pending.push_back(json::OrderedValue::array({n++, p.id, p.graph, json::OrderedValue::object(), json::OrderedValue::array()}));
  if (foreign_) pending.push_back(json::OrderedValue::array({n++, "owner-prompt", json::OrderedValue::object(), json::OrderedValue::object(), json::OrderedValue::array()}));
  return Reply::json(200, json::OrderedValue{{"queue_running", running}, {"queue_pending", pending}}.dump());
}

Reply FakeComfy::prompt_reply(const RecordedRequest& r) {
  // Taken before parsing and locking, so prompt_times() shows when the request came in and not how
  // long it waited for the runner.
  auto arrived = std::chrono::steady_clock::now();
  json::OrderedValue body;
  try {
    body = json::OrderedValue::parse(r.body);
  } catch (const std::exception&) {
    return Reply::json(400, R"({"error":{"type":"invalid_prompt","message":"bad json"}})");
  }
  std::unique_lock l(mu_);
  // Returns before anything is recorded, so refused prompts appear in neither prompts() nor
  // prompt_count().
  if (reject_ || !body.contains("prompt") || !body["prompt"].is_object())
    return Reply::json(400, R"({"error":{"type":"prompt_outputs_failed_validation","message":"Prompt outputs failed validation"},"node_errors":{}})");
  Prompt p;
  p.id = body.value("prompt_id", "");
  if (p.id.empty()) p.id = "server-chosen-id";
  p.client_id = body.value("client_id", "");
  p.graph = body["prompt"];
  p.error = next_error_;
  next_error_.reset();
  // ComfyUI refuses nothing for a repeated id; count so tests see repeats.
  ++prompt_counts_[p.id];
  prompts_.push_back(body);
  prompt_times_.push_back(arrived);
  std::string id = p.id;
  pending_.push_back(std::move(p));
  auto delay = prompt_delay_;
  // Only the reply is delayed. The prompt is queued already, so it can run and even finish before
  // the client learns its id.
  l.unlock();
  cv_.notify_all();
  Reply reply = Reply::json(200, json::OrderedValue{{"prompt_id", id}, {"number", 1}, {"node_errors", json::OrderedValue::object()}}.dump());
  reply.delay = delay;
  return reply;
}

Reply FakeComfy::history_reply(const RecordedRequest& r) const {
  std::string id = r.path.substr(std::string("/history/").size());
  std::lock_guard l(mu_);
  json::OrderedValue out = json::OrderedValue::object();
  // An id that is unknown, queued or still running gives an empty object with status 200, so a
  // client tells that a run is over by the key being there.
  if (auto it = history_.find(id); it != history_.end()) out[id] = it->second;
  return Reply::json(200, out.dump());
}

Reply FakeComfy::upload_reply(const RecordedRequest& r) {
  std::string filename, content;
  for (const auto& p : r.form_parts())
    if (p.name == "image" && p.filename) filename = *p.filename, content = p.content;
  if (filename.empty()) return Reply::empty(400);
  std::lock_guard l(mu_);
  uploads_[filename] = content;
  return Reply::json(200, json::OrderedValue{{"name", filename}, {"subfolder", ""}, {"type", "input"}}.dump());
}

void FakeComfy::open_socket(const RecordedRequest& r, testkit::RawConnection& c) {
  auto s = std::make_shared<Socket>();
  std::string target = r.target;
  auto q = target.find("clientId=");
  // In "/ws?clientId=abc&x=1" q is 4 and the & is at 16, so 16 - 4 - 9 = 3 characters are kept:
  // "abc". With no & the count becomes huge and substr() stops at the end of the target.
  if (q != std::string::npos) s->client_id = target.substr(q + 9, target.find('&', q) - q - 9);
  int fd = c.release_fd();
  // The HTTP server has already read the upgrade request from the connection, so it is rebuilt
  // from the record and handed to accept(), which would otherwise try to read it from the socket.
  boost::beast::http::request<boost::beast::http::string_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  for (const auto& [k, v] : r.headers) req.insert(k, v);
  boost::system::error_code ec;
  tcp::socket sock(s->ioc);
  // After release_fd() the descriptor belongs to this function. Once assign() succeeds the socket
  // owns it and closes it; on failure it has to be closed by hand.
  sock.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  s->ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
  s->ws->accept(req, ec);
  if (ec) return;
  {
    std::lock_guard l(mu_);
    // Registering and greeting happen under one lock, so no event from the runner can get in ahead
    // of the status message with the sid.
    size_t remaining = pending_.size() + (running_ ? 1 : 0);
    sockets_.push_back(s);
    s->send(json::OrderedValue{{"type", "status"},
                               {"data", {{"status", {{"exec_info", {{"queue_remaining", remaining}}}}}, {"sid", s->client_id}}}}
                .dump());
    // ComfyUI tells a reconnecting client of the running prompt its node,
    // without a prompt id.
    if (running_ && current_node_ && running_->client_id == s->client_id)
      s->send(json::OrderedValue{{"type", "executing"}, {"data", {{"node", *current_node_}}}}.dump());
  }
  Socket* raw = s.get();
  s->writer = std::thread([raw] {
    while (true) {
      std::unique_lock l(raw->mu);
      raw->cv.wait(l, [raw] { return raw->closed || !raw->out.empty(); });
      // The wait ends with an empty queue only after close(), so messages queued before it still
      // go out.
      if (raw->out.empty()) break;
      std::string text = std::move(raw->out.front());
      raw->out.pop_front();
      l.unlock();
      boost::system::error_code wec;
      raw->ws->text(true);
      raw->ws->write(boost::asio::buffer(text), wec);
      if (wec) break;
    }
    boost::system::error_code cec;
    // Closes the TCP socket without a websocket close handshake, so the client sees a broken
    // connection and not an orderly goodbye.
    raw->ws->next_layer().close(cec);
  });
}

// Every socket with this client id gets the message; if there is none, it is dropped.
void FakeComfy::broadcast(const std::string& client_id, const json::OrderedValue& message) {
  // Called with mu_ held; sockets only queue.
  for (auto& s : sockets_)
    if (s->client_id == client_id) s->send(message.dump());
}

// Waits up to d and tells whether the run may go on. The wait gives up mu_ so that handlers can
// work meanwhile, and ends early on shutdown, an interrupt or a new generation. A zero d only
// checks the flags and keeps the lock.
bool FakeComfy::pause(std::unique_lock<std::mutex>& l, std::chrono::milliseconds d, uint64_t gen) {
  if (d.count() > 0) cv_.wait_for(l, d, [this, gen] { return stopping_ || interrupt_ || generation_ != gen; });
  return !stopping_ && !interrupt_ && generation_ == gen;
}

// Runs one prompt per pass and holds mu_ except inside the waits. With zero pace and run time, a
// run that is not held therefore looks like a single step to the handlers.
void FakeComfy::run() {
  std::unique_lock l(mu_);
  while (true) {
    cv_.wait(l, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    running_ = std::move(pending_.front());
    pending_.pop_front();
    // Remembered so that forget_everything() during this run shows up as a difference.
    uint64_t gen = generation_;
    const std::string id = running_->id, client = running_->client_id;
    // The running prompt counts too: with two queued, one is taken, one is left, and the message
    // says 2.
    broadcast(client, {{"type", "status"}, {"data", {{"status", {{"exec_info", {{"queue_remaining", pending_.size() + 1}}}}}}}});
    // Cleared for each prompt, so an interrupt counts only against the run that was active when it
    // came.
    interrupt_ = false;
    cv_.wait(l, [this, gen] { return stopping_ || !hold_ || interrupt_ || generation_ != gen; });
    bool going = !stopping_ && !interrupt_ && generation_ == gen;
    // An interrupt before the start still leaves a started run in ComfyUI.
    json::OrderedValue messages = json::OrderedValue::array({json::OrderedValue::array({"execution_start", {{"prompt_id", id}, {"timestamp", now_ms()}}})});

    std::vector<std::string> nodes;
    // Nodes run in the order the graph lists them; the links between them are not followed.
    for (const auto& [node, def] : running_->graph.items()) nodes.push_back(node);
    // ComfyUI's node-state report lists the nodes that have left "pending".
    json::OrderedValue states = json::OrderedValue::object();
    // states keeps growing, so each report repeats the nodes already finished along with the
    // current one. A node that has not started is absent.
    auto report = [&](const std::string& n, const char* state, int value, int max) {
      states[n] = {{"value", value}, {"max", max},          {"state", state},          {"node_id", n},
                   {"prompt_id", id}, {"display_node_id", n}, {"parent_node_id", nullptr}, {"real_node_id", n}};
      broadcast(client, {{"type", "progress_state"}, {"data", {{"prompt_id", id}, {"nodes", states}}}});
    };
    // Steps and pace are read once, after any hold, so changing them during a run affects the next
    // one.
    const int steps = sampler_steps_;
    const auto pace = pace_;
    if (going) {
      broadcast(client, {{"type", "execution_start"}, {"data", messages[0][1]}});
      going = pause(l, pace, gen);
    }
    if (going) {
      json::OrderedValue cached = {{"nodes", json::OrderedValue::array()}, {"prompt_id", id}, {"timestamp", now_ms()}};
      messages.push_back(json::OrderedValue::array({"execution_cached", cached}));
      broadcast(client, {{"type", "execution_cached"}, {"data", cached}});
    }
    json::OrderedValue outputs = json::OrderedValue::object();
    const json::OrderedValue image = {{"filename", output_name_}, {"subfolder", ""}, {"type", "output"}};
    bool failed = false;
    for (size_t i = 0; going && !failed && i < nodes.size(); ++i) {
      const std::string& n = nodes[i];
      // Kept for open_socket(), which tells a client that reconnects in mid-run which node is
      // active.
      current_node_ = n;
      broadcast(client, {{"type", "executing"}, {"data", {{"node", n}, {"display_node", n}, {"prompt_id", id}}}});
      report(n, "running", 0, 1);
      going = pause(l, pace, gen);
      int max = 1;
      if (i == 0) {
        // The first node samples; the run time is spent here.
        max = steps;
        // With 3 steps, the first node takes one pace on starting, one after each step, and then
        // the run time: 4 paces in all. Other nodes take a single pace.
        for (int v = 1; going && v <= steps; ++v) {
          broadcast(client, {{"type", "progress"}, {"data", {{"value", v}, {"max", steps}, {"prompt_id", id}, {"node", n}}}});
          report(n, "running", v, steps);
          going = pause(l, pace, gen);
        }
        if (going) going = pause(l, run_time_, gen);
        // Looked at only if the run is still going, so an interrupt takes precedence over a
        // planned error.
        failed = going && running_->error.has_value();
      }
      // The node that was interrupted or failed gets no output and no executed event.
      if (!going || failed) break;
      outputs[n] = {{"images", json::OrderedValue::array({image})}};
      broadcast(client, {{"type", "executed"}, {"data", {{"node", n}, {"display_node", n}, {"output", outputs[n]}, {"prompt_id", id}}}});
      // The first node ends at steps of steps, the others at 1 of 1.
      report(n, "finished", max, max);
    }
    // On shutdown the run is left as it is, with no history entry or event.
    if (stopping_) return;
    // The generation check keeps an interrupted prompt out of history_ if everything was forgotten
    // in the meantime.
    if (!going && interrupt_ && generation_ == gen) {
      // As ComfyUI keeps it: an error whose messages end in the interrupt.
      json::OrderedValue data = {{"prompt_id", id},
                                 {"node_id", current_node_.value_or(nodes.empty() ? "" : nodes[0])},
                                 {"node_type", "KSampler"},
                                 {"executed", json::OrderedValue::array()},
                                 {"timestamp", now_ms()}};
      messages.push_back(json::OrderedValue::array({"execution_interrupted", data}));
      history_[id] = {{"prompt", json::OrderedValue::array({1, id, running_->graph, json::OrderedValue::object(), json::OrderedValue::array()})},
                      {"outputs", json::OrderedValue::object()},
                      {"status", {{"status_str", "error"}, {"completed", false}, {"messages", messages}}}};
      broadcast(client, {{"type", "execution_interrupted"}, {"data", data}});
    }
    interrupt_ = false;
    // Both interrupted and forgotten runs end here; only the interrupted one has been filed above.
    if (!going) {
      running_.reset();
      current_node_.reset();
      continue;
    }
    json::OrderedValue entry;
    if (failed) {
      // A copy of the planned error, completed with the prompt id and time that were not known
      // when the test set it.
      json::OrderedValue err = *running_->error;
      err["prompt_id"] = id;
      err["timestamp"] = now_ms();
      messages.push_back(json::OrderedValue::array({"execution_error", err}));
      entry = {{"prompt", json::OrderedValue::array({1, id, running_->graph, json::OrderedValue::object(), json::OrderedValue::array()})},
               {"outputs", json::OrderedValue::object()},
               {"status", {{"status_str", "error"}, {"completed", false}, {"messages", messages}}}};
      broadcast(client, {{"type", "execution_error"}, {"data", err}});
    } else {
      json::OrderedValue success = {{"prompt_id", id}, {"timestamp", now_ms()}};
      messages.push_back(json::OrderedValue::array({"execution_success", success}));
      entry = {{"prompt", json::OrderedValue::array({1, id, running_->graph, json::OrderedValue::object(), json::OrderedValue::array()})},
               {"outputs", outputs},
               {"status", {{"status_str", "success"}, {"completed", true}, {"messages", messages}}}};
      // An executing event with a null node tells the client that no node is left to run.
      broadcast(client, {{"type", "executing"}, {"data", {{"node", nullptr}, {"prompt_id", id}}}});
      broadcast(client, {{"type", "execution_success"}, {"data", success}});
    }
    // Strips the times from the history entry only; the events already sent keep theirs.
    if (!timestamps_)
      for (auto& m : entry["status"]["messages"]) m[1].erase("timestamp");
    // Stored after the closing events are queued, but under the same hold of mu_. A client that
    // asks for /history as soon as it sees the event waits for the lock and finds the entry.
    history_[id] = entry;
    running_.reset();
    current_node_.reset();
    broadcast(client, {{"type", "status"}, {"data", {{"status", {{"exec_info", {{"queue_remaining", pending_.size()}}}}}}}});
  }
}

}  // namespace tessarix::fakes
