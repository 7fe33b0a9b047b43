/*
 * Checks progress following in three layers: the reduction of ComfyUI messages to a record, the
 * websocket address built from settings, and live monitors and followers against local servers.
 * The parser tests fold hand-written JSON into an optional record and compare the whole record.
 * The live tests run small websocket servers on threads of their own, on ports the system picks,
 * and poll with eventually() because messages arrive on another thread. Both server classes end
 * through stop_accepting(), which must come before their threads are joined.
 */
#include "src/progress/progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tessarix::progress {
namespace {

using comfy_ws::PromptNews;

constexpr const char* kPid = "p-1";

// `data` is pasted in as raw JSON, not quoted: type "progress" with data "{}" gives
// {"type":"progress","data":{}}.
std::string msg(const std::string& type, const std::string& data) {
  return R"({"type":")" + type + R"(","data":)" + data + "}";
}

// Feeds the messages in order to one record. `start` is taken by value, so a caller can fold from
// the same record many times and compare with it afterwards.
std::optional<AgentProgress> fold(const std::vector<std::string>& messages,
                                  std::optional<AgentProgress> start = std::nullopt) {
  for (const auto& m : messages) parse_comfy_ws_message(m, kPid, start);
  return start;
}

// Nodes 1 and 2 are finished out of seven entries, so the counters read 2 of 7. Entries without a
// state still count towards the total.
const std::string kState27 =
    msg("progress_state", R"({"prompt_id":"p-1","nodes":{"1":{"state":"finished"},"2":{"state":"finished"},)"
                          R"("3":{"state":"pending"},"4":{},"5":{},"6":{},"7":{}}})");

// A progress message has steps but no node counters, so the 2 of 7 must come from the report
// before it, while 5 of 20 comes from the message itself.
TEST(ParseComfyMessage, ProgressKeepsNodeCountersOfLastStateReport) {
  auto r = fold({kState27, msg("progress", R"({"prompt_id":"p-1","node":"12","value":5,"max":20})")});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (AgentProgress{"12", 5, 20, std::string(kStageSampling), 2, 7}));
}

// Each message breaks one rule: a value above max, a max of zero, a fraction, a negative value, a
// node id with a letter, a node id of 33 digits, or another prompt's id. The record must stay as
// it was, not be cleared.
TEST(ParseComfyMessage, RejectedProgressLeavesRecord) {
  auto before = fold({msg("execution_start", R"({"prompt_id":"p-1"})")});
  for (const char* data : {
           R"({"prompt_id":"p-1","node":"12","value":21,"max":20})",
           R"({"prompt_id":"p-1","node":"12","value":0,"max":0})",
           R"({"prompt_id":"p-1","node":"12","value":2.5,"max":20})",
           R"({"prompt_id":"p-1","node":"12","value":-1,"max":20})",
           R"({"prompt_id":"p-1","node":"12a","value":1,"max":20})",
           R"({"prompt_id":"p-1","node":"123456789012345678901234567890123","value":1,"max":20})",
           R"({"prompt_id":"other","node":"12","value":1,"max":20})",
       }) {
    SCOPED_TRACE(data);
    EXPECT_EQ(fold({msg("progress", data)}, before), before);
  }
  // The same holds for text that is not JSON, an array, a message without data and an unknown
  // type.
  for (const char* text : {"not json", "[1]", R"({"type":"progress"})", R"({"type":"other","data":{"prompt_id":"p-1"}})"}) {
    EXPECT_EQ(fold({text}, before), before);
  }
}

// Moving on to node 13 resets the steps to 0 of 0 and the stage to the plain node one, as 5 of 20
// belonged to node 12. The node counters stay at 2 of 7 either way, and a null node clears the
// record.
TEST(ParseComfyMessage, ExecutingCarriesStepsOnlyForSameNode) {
  auto sampling = fold({kState27, msg("progress", R"({"prompt_id":"p-1","node":"12","value":5,"max":20})")});
  auto same = fold({msg("executing", R"({"prompt_id":"p-1","node":"12"})")}, sampling);
  EXPECT_EQ(*same, (AgentProgress{"12", 5, 20, std::string(kStageSampling), 2, 7}));
  auto other = fold({msg("executing", R"({"prompt_id":"p-1","node":"13"})")}, sampling);
  EXPECT_EQ(*other, (AgentProgress{"13", 0, 0, std::string(kStageNode), 2, 7}));
  EXPECT_FALSE(fold({msg("executing", R"({"prompt_id":"p-1","node":null})")}, sampling));
}

// Steps count as sampling only with both value and max: value 2 without max gives 2 of 0 and the
// plain node stage. With nothing running, the node is empty and only the counters are filled. When
// 10 and 9 both run, 9 is shown, although 10 is listed first and also sorts first as text.
TEST(ParseComfyMessage, ProgressStateReports) {
  struct Case {
    const char* nodes;
    AgentProgress want;
  } cases[] = {
      {R"({"3":{"state":"finished"},"5":{"state":"running","value":2,"max":10},"6":{"state":"x"}})",
       {"5", 2, 10, std::string(kStageSampling), 1, 3}},
      {R"({"3":{"state":"finished"},"5":{"state":"running","value":2},"6":{"state":"x"}})",
       {"5", 2, 0, std::string(kStageNode), 1, 3}},
      {R"({"3":{"state":"finished"},"6":{"state":"x"}})", {"", 0, 0, std::string(kStageRunning), 1, 2}},
      {R"({"10":{"state":"running","value":1,"max":4},"9":{"state":"running","value":3,"max":8}})",
       {"9", 3, 8, std::string(kStageSampling), 0, 2}},
      {R"({})", {"", 0, 0, std::string(kStageRunning), 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    auto r = fold({msg("progress_state", std::string(R"({"prompt_id":"p-1","nodes":)") + c.nodes + "}")});
    // Stops here on an empty record, which the next line would dereference.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
}

// A start discards the 2 of 7 of an earlier report, and the JSON of such a record carries no node
// counters. Each of the three endings is folded from the same started record, so none depends on
// another.
TEST(ParseComfyMessage, StartAndEndOfExecution) {
  auto started = fold({kState27, msg("execution_start", R"({"prompt_id":"p-1"})")});
  EXPECT_EQ(*started, (AgentProgress{"", 0, 0, std::string(kStagePreparing), 0, 0}));
  EXPECT_EQ(to_json(*started).dump(), R"({"node":"","current":0,"total":0,"stage":"推理管线准备中"})");
  for (const char* end : {"execution_success", "execution_error", "execution_interrupted"}) {
    EXPECT_FALSE(fold({msg(end, R"({"prompt_id":"p-1"})")}, started)) << end;
  }
  // No progress is written as a JSON null rather than left out.
  EXPECT_EQ(to_json(std::optional<AgentProgress>()).dump(), "null");
}

// With the graph known, the count is the nodes that will run from the first
// report on: each report moves the figure up, never down, and the last one
// reaches the whole count.
TEST(ParseComfyMessage, PlannedNodesLessCachedOnesAreTheRunsCount) {
  // Inputs of the form [node id, output index] are links. Node 2's "text" is an array of two
  // strings and must not be taken for one. Node 7 reads from node 1, but no output depends on it.
  auto graph = json::Value::parse(R"({
    "1": {"class_type": "Loader", "inputs": {}},
    "2": {"class_type": "Encode", "inputs": {"clip": ["1", 1], "text": ["not", "a link"]}},
    "4": {"class_type": "Latent", "inputs": {}},
    "5": {"class_type": "Sampler", "inputs": {"model": ["1", 0], "positive": ["2", 0], "latent": ["4", 0]}},
    "9": {"class_type": "Save", "inputs": {"images": ["5", 0]}},
    "7": {"class_type": "Unused", "inputs": {"model": ["1", 0]}}})");
  comfy_ws::PromptPlan plan;
  // Walking back from the Save node 9 reaches 5, then 1, 2 and 4, so five nodes are planned and 7
  // is left out.
  plan.nodes = comfy_ws::nodes_leading_to_output(graph, [](std::string_view c) { return c == "Save"; });
  EXPECT_EQ(plan.nodes, (std::set<std::string, std::less<>>{"1", "2", "4", "5", "9"}));

  std::optional<AgentProgress> r;
  // Passes the same plan each time, because the parser keeps the cached nodes in it between
  // messages. An empty record reads as 0 of 0.
  auto feed = [&](const std::string& type, const std::string& data) {
    parse_comfy_ws_message(msg(type, data), kPid, r, &plan);
    return r ? std::pair{r->completed_nodes, r->total_nodes} : std::pair<std::uint64_t, std::uint64_t>{};
  };
  using Count = std::pair<std::uint64_t, std::uint64_t>;
  // The total is known before any report: five planned nodes, none finished. The cached list that
  // follows takes node 1 off, leaving 4; its bare number 7 changes nothing.
  EXPECT_EQ(feed("execution_start", R"({"prompt_id":"p-1"})"), (Count{0, 5}));
  // A cached node is not run, even when a report lists it as finished.
  EXPECT_EQ(feed("execution_cached", R"({"prompt_id":"p-1","nodes":["1",7]})"), (Count{0, 4}));
  EXPECT_EQ(feed("progress_state", R"({"prompt_id":"p-1","nodes":{"1":{"state":"finished"},"2":{"state":"running"}}})"),
            (Count{0, 4}));
  // Node 1 is absent from this report, yet the total stays at 4, since it comes from the plan and
  // not from the two entries listed.
  EXPECT_EQ(feed("progress_state", R"({"prompt_id":"p-1","nodes":{"2":{"state":"finished"},"4":{"state":"running"}}})"),
            (Count{1, 4}));
  // Steps leave the counters alone. The report after this one finishes 2, 4, 5, 9 and the
  // unplanned 5:1, so both figures become 5: four planned nodes that run plus one extra.
  EXPECT_EQ(feed("progress", R"({"prompt_id":"p-1","node":"5","value":3,"max":8})"), (Count{1, 4}));
  // A node beyond the plan (one a pack expanded) counts as well.
  EXPECT_EQ(feed("progress_state", R"({"prompt_id":"p-1","nodes":{"2":{"state":"finished"},"4":{"state":"finished"},)"
                                   R"("5":{"state":"finished"},"5:1":{"state":"finished"},"9":{"state":"finished"}}})"),
            (Count{5, 5}));
  // The next run starts from nothing cached.
  EXPECT_EQ(feed("execution_start", R"({"prompt_id":"p-1"})"), (Count{0, 5}));
  // The start emptied the cached set, which is why the total went back from 4 to 5.
  EXPECT_TRUE(plan.cached.empty());
}

// Each message judged by the members that decide it, wherever the id or a
// key name shows up elsewhere in the text.
TEST(ParseComfyMessage, OnlyTheMessagesOwnMembersCount) {
  // A record that differs from an empty one, so a message that is ignored can be told from one
  // that clears it.
  const auto before = fold({msg("execution_start", R"({"prompt_id":"p-1"})")});
  const std::optional<AgentProgress> none;
  // `news` is what the parser returns and `want` the record left behind; the two can differ in
  // kind. An executing message whose node is an object clears the record but still reports
  // progress, not an end. With "max" given as 4 and then 1, the last counts, so value 2 is above
  // it and the message is rejected. Likewise node 3 given as finished and then as {} makes 0 of 1.
  struct Case {
    const char* text;
    PromptNews news;
    std::optional<AgentProgress> want;
  } cases[] = {
      // Another prompt's messages that mention the id in a string or deeper.
      {R"({"type":"execution_success","data":{"prompt_id":"other","note":"p-1"}})", PromptNews::none, before},
      {R"({"type":"execution_success","data":{"prompt_id":"other","output":{"prompt_id":"p-1"}}})",
       PromptNews::none, before},
      {R"({"type":"execution_success","data":{"output":{"prompt_id":"p-1"}}})", PromptNews::none, before},
      {R"({"type":"execution_success","data":[{"prompt_id":"p-1"}]})", PromptNews::none, before},
      {R"({"type":"status","data":{"status":{"exec_info":{"queue_remaining":0}},"sid":"p-1"}})", PromptNews::none,
       before},
      // Order of members, and a member given twice counting by its last value.
      {R"({"data":{"prompt_id":"p-1"},"type":"execution_success"})", PromptNews::ending, none},
      {R"({"type":"status","type":"execution_success","data":{"prompt_id":"p-1"}})", PromptNews::ending, none},
      {R"({"type":"execution_success","type":["x"],"data":{"prompt_id":"p-1"}})", PromptNews::none, before},
      {R"({"type":"execution_success","data":{"prompt_id":"p-1"},"data":{"prompt_id":"q"}})", PromptNews::none,
       before},
      {R"({"type":"execution_success","data":{"prompt_id":"p-1"},"data":3})", PromptNews::none, before},
      {R"({"type":"executing","data":{"prompt_id":"p-1","node":"4","node":null}})", PromptNews::ended, none},
      {R"({"type":"executing","data":{"prompt_id":"p-1","node":null,"node":{"id":"4"}}})", PromptNews::progress,
       none},
      {R"({"type":"progress","data":{"prompt_id":"p-1","node":"4","value":2,"max":4,"max":1}})", PromptNews::none,
       before},
      // A node entry's own members only; entries that are not objects still count.
      {R"({"type":"progress_state","data":{"prompt_id":"p-1","nodes":{"3":{"state":"running","value":1,"max":4,)"
       R"("inner":{"state":"finished","max":9}},"4":"finished","5":{"state":"finished"}}}})",
       PromptNews::progress, AgentProgress{"3", 1, 4, std::string(kStageSampling), 1, 3}},
      {R"({"type":"progress_state","data":{"prompt_id":"p-1","nodes":{"3":{"state":"finished"},"3":{}}}})",
       PromptNews::progress, AgentProgress{"", 0, 0, std::string(kStageRunning), 0, 1}},
      // Not one whole JSON object.
      {R"({"type":"execution_success","data":{"prompt_id":"p-1"}} x)", PromptNews::none, before},
      {R"({"type":"execution_success","data":{"prompt_id":"p-1"})", PromptNews::none, before},
      {R"(["p-1"])", PromptNews::none, before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh copy for each case, so one that clears the record cannot affect the next.
    auto record = before;
    EXPECT_EQ(parse_comfy_ws_message(c.text, kPid, record), c.news);
    EXPECT_EQ(record, c.want);
  }
  // An id that a JSON writer escapes is still matched once unescaped.
  std::optional<AgentProgress> record;
  // The parser compares the decoded text, so an escaped character and an escaped quote match the
  // plain id. This id would fail valid_prompt_id, which guards the address and not the parser.
  EXPECT_EQ(parse_comfy_ws_message(R"({"type":"execution_start","data":{"prompt_id":"\u4efb\"1"}})",
                                   "任\"1", record),
            PromptNews::progress);
  EXPECT_TRUE(record);
}

TEST(ProgressUrl, FromComfyAddress) {
  EXPECT_EQ(progress_ws_url("http://127.0.0.1:8188", "ab-_9").value(), "ws://127.0.0.1:8188/ws?clientId=ab-_9");
  EXPECT_EQ(progress_ws_url("https://localhost:8443", "x").value(), "wss://127.0.0.1:8443/ws?clientId=x");
  EXPECT_EQ(progress_ws_url("http://[::1]", "x").value(), "ws://[::1]/ws?clientId=x");
  EXPECT_FALSE(progress_ws_url("http://10.0.0.2:8188", "x").ok());
  EXPECT_FALSE(progress_ws_url("ftp://127.0.0.1:8188", "x").ok());
  // A character outside the set, one character too many and no characters at all.
  for (std::string bad : {std::string("a.b"), std::string(129, 'a'), std::string()}) {
    EXPECT_FALSE(progress_ws_url("http://127.0.0.1:8188", bad).ok()) << bad;
  }
  // 128 is the longest id that passes.
  EXPECT_TRUE(progress_ws_url("http://127.0.0.1:8188", std::string(128, 'a')).ok());
}

// Tells a test server's threads to stop. Closing the acceptor does not end
// an accept() blocked on another thread; a connection of our own, closed at
// once, does.
void stop_accepting(std::mutex& mu, std::atomic<bool>& stop, std::condition_variable& cv,
                    boost::asio::ip::tcp::acceptor& acceptor) {
  {
    // The flag is set under the mutex so that a thread which has just found nothing to do, but is
    // not yet waiting, cannot miss the notify below.
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket wake(io);
  boost::system::error_code ec;
  // The result is ignored: all that matters is that a blocked accept() returns. The socket closes
  // when this function ends.
  wake.connect(acceptor.local_endpoint(), ec);
}

// A websocket server that records each connection's target and sends what
// the test queues.
class FakeWs {
 public:
  // Port 0 lets the system choose a free one, which port() reports. The acceptor listens from here
  // on, so a client may connect before the thread reaches accept().
  FakeWs() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the body, when every member exists, because serve() uses members declared after
    // thread_.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeWs() {
    // The order matters: wake the thread, join it, and only then close the acceptor, which must
    // not be touched from two threads at once.
    stop_accepting(mu_, stop_, cv_, acceptor_);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  // The queue belongs to the server, not to a connection, so text queued while nobody is connected
  // goes to the next client.
  void send(std::string text) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(text));
    cv_.notify_all();
  }
  // Ends the current connection from the server side.
  void drop() { send("\x01drop"); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  // Serves one connection at a time: a second client waits in the listen queue until the first
  // connection has ended.
  void serve() {
    namespace ws = boost::beast::websocket;
    while (!stop_) {
      boost::asio::ip::tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) return;
      ws::stream<boost::asio::ip::tcp::socket> stream(std::move(sock));
      boost::beast::http::request<boost::beast::http::string_body> req;
      boost::beast::flat_buffer buf;
      // The request is read by hand so that its target can be recorded; the handshake is then
      // completed from the same request. The waking connection of stop_accepting() closes without
      // sending one, fails here and leads back to the check of stop_.
      boost::beast::http::read(stream.next_layer(), buf, req, ec);
      if (ec) continue;
      {
        // Recorded before the handshake is answered, so a test that sees the target cannot assume
        // the client is connected yet.
        std::lock_guard lock(mu_);
        targets_.push_back(std::string(req.target()));
      }
      stream.accept(req, ec);
      if (ec) continue;
      for (;;) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Stopping wins over queued text, which is then never sent.
        if (stop_) return;
        std::string text = queue_.front();
        queue_.pop_front();
        // Released before the network write, so send() and targets() never wait for a slow client.
        lock.unlock();
        // Leaving the loop destroys the stream and with it the socket, so the client sees its
        // connection end; the outer loop then accepts the next one.
        if (text == "\x01drop") break;
        stream.text(true);
        stream.write(boost::asio::buffer(text), ec);
        if (ec) break;
      }
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::vector<std::string> targets_;
};

// Tries up to 300 times with 10 ms between tries, so about 3 seconds before it gives up. The
// condition runs repeatedly and must bear that.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 300; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

MonitorInput eligible(int port, std::string pid = kPid) {
  return MonitorInput{true, true, "leased", pid, "http://localhost:" + std::to_string(port)};
}

TEST(ProgressMonitorLive, FollowsOnePromptAndReconnects) {
  FakeWs server;
  ProgressMonitor monitor({.connect_limit = std::chrono::milliseconds(500), .retry_pause = std::chrono::milliseconds(50)});
  // Starts the monitor and returns at once; nothing has been received, so there is no progress to
  // show.
  EXPECT_FALSE(monitor.reconcile(eligible(server.port())));
  ASSERT_TRUE(eventually([&] { return server.targets().size() == 1; }));
  EXPECT_EQ(server.targets()[0], "/ws?clientId=p-1");

  // Sent first on purpose: messages arrive in order, so when the second one shows up, this one has
  // already been read and ignored.
  server.send(msg("progress", R"({"prompt_id":"other","node":"1","value":1,"max":2})"));
  server.send(msg("progress", R"({"prompt_id":"p-1","node":"4","value":3,"max":9})"));
  // Polling with the same status keeps the monitor; each call only copies the record again.
  ASSERT_TRUE(eventually([&] { return monitor.reconcile(eligible(server.port())).has_value(); }));
  EXPECT_EQ(monitor.reconcile(eligible(server.port()))->current, 3u);
  EXPECT_EQ(server.targets().size(), 1u) << "same address, no second connection";

  server.drop();
  // The follower comes back after its 50 ms pause. The slot is cleared when the old connection
  // ends, before the new attempt, so the second target also means the old record is gone.
  ASSERT_TRUE(eventually([&] { return server.targets().size() == 2; }));
  EXPECT_FALSE(monitor.reconcile(eligible(server.port()))) << "cleared when the connection ended";

  auto later = eligible(server.port());
  // A phase outside the three accepted ones ends the monitor, even though the prompt and the
  // address are unchanged.
  later.phase = "uploading";
  EXPECT_FALSE(monitor.reconcile(later));
  EXPECT_FALSE(monitor.url());
}

// Only the prompt id changes, which is enough to change the address. The new monitor gets a slot
// of its own, so the progress of p-1 cannot show under p-2.
TEST(ProgressMonitorLive, NewPromptReplacesMonitor) {
  FakeWs server;
  ProgressMonitor monitor({.connect_limit = std::chrono::milliseconds(500), .retry_pause = std::chrono::milliseconds(50)});
  monitor.reconcile(eligible(server.port()));
  ASSERT_TRUE(eventually([&] { return server.targets().size() == 1; }));
  server.send(msg("execution_start", R"({"prompt_id":"p-1"})"));
  ASSERT_TRUE(eventually([&] { return monitor.reconcile(eligible(server.port())).has_value(); }));
  server.drop();
  EXPECT_FALSE(monitor.reconcile(eligible(server.port(), "p-2"))) << "a new monitor starts empty";
  EXPECT_EQ(*monitor.url(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws?clientId=p-2");
}

// Each status differs from an eligible one in a single member. The last two pass the phase check
// and fail only when the address is built, and must have the same effect: no progress and no
// monitor.
TEST(ProgressMonitorLive, IneligibleStatusesStartNothing) {
  ProgressMonitor monitor;
  MonitorInput base = eligible(8188);
  auto not_running = base; not_running.running = false;
  auto unbound = base; unbound.bound = false;
  auto no_prompt = base; no_prompt.prompt_id.reset();
  auto detached = base; detached.phase = "detached";
  auto remote = base; remote.comfy_url = "http://192.168.1.2:8188";
  auto bad_id = base; bad_id.prompt_id = "a.b";
  for (const auto& in : {not_running, unbound, no_prompt, detached, remote, bad_id}) {
    EXPECT_FALSE(monitor.reconcile(in));
    EXPECT_FALSE(monitor.url());
  }
}

TEST(ProgressMonitorLive, SilentServerGivesUpAfterConnectLimit) {
  // Accepts TCP but never answers the handshake.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto slot = std::make_shared<ProgressSlot>();
  std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws?clientId=x";
  auto started = std::chrono::steady_clock::now();
  // Keeps the accepted sockets open, so the client meets silence and not a closed connection.
  std::vector<boost::asio::ip::tcp::socket> held;
  {
    MonitorTask task(url, "x", slot, {.connect_limit = std::chrono::milliseconds(200), .retry_pause = std::chrono::milliseconds(20)});
    // The second accept() returns only after the first attempt has run into its 200 ms limit and
    // the 20 ms pause, so getting past this line shows that the task retries.
    for (int i = 0; i < 2; ++i) held.push_back(acceptor.accept());
    // Connections count from a completed handshake, not from a TCP connect, so two silent attempts
    // leave 0.
    EXPECT_EQ(task.connections(), 0u);
  }
  // A shorter time would mean the first attempt was given up before its limit.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

// Answers every connection on a thread of its own with its target, sent
// three times, then holds it open until the server goes.
class TargetEchoWs {
 public:
  TargetEchoWs() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::asio::ip::tcp::socket sock(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(sock, ec);
        // The waking connection is accepted like any other, but stop_ is set before it is made, so
        // it ends the loop instead of being served.
        if (ec || stop_) return;
        std::lock_guard lock(mu_);
        // The lambda is mutable because it moves its captured socket on into serve().
        served_.emplace_back([this, sock = std::move(sock)]() mutable { serve(std::move(sock)); });
      }
    });
  }
  ~TargetEchoWs() {
    stop_accepting(mu_, stop_, cv_, acceptor_);
    // Once the accepting thread has ended, served_ can no longer grow, and the loop below can join
    // every entry without the lock.
    thread_.join();
    for (auto& t : served_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve(boost::asio::ip::tcp::socket sock) {
    namespace ws = boost::beast::websocket;
    ws::stream<boost::asio::ip::tcp::socket> stream(std::move(sock));
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    boost::beast::http::read(stream.next_layer(), buf, req, ec);
    if (ec) return;
    stream.accept(req, ec);
    // Sends the client its own target, so a text that reached the wrong follower would show by its
    // number. The first write error ends the loop.
    for (int i = 0; i < 3 && !ec; ++i) stream.write(boost::asio::buffer(std::string(req.target())), ec);
    std::unique_lock lock(mu_);
    // Holds the connection open, so a follower does not reconnect and its counts stay at one. If
    // stop_ is already set, the wait returns at once.
    cv_.wait(lock, [&] { return stop_.load(); });
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> served_;
  std::thread thread_;
};

// What one follower was handed, kept for the test's thread.
struct Seen {
  // Guards the members below, which the follower's thread writes and the test's thread reads.
  std::mutex mu;
  std::vector<std::string> texts;
  int ups = 0, downs = 0;
  // The callback keeps a pointer to this object, so a Seen must stay in place and outlive its
  // follower.
  comfy_ws::Follower::OnText on_text() {
    return [this](std::string_view t) {
      std::lock_guard lock(mu);
      texts.emplace_back(t);
    };
  }
  comfy_ws::Follower::OnState on_state() {
    return [this](bool up) {
      std::lock_guard lock(mu);
      // Picks the counter first and then raises it: a connection adds to ups, an end or a failed
      // attempt to downs.
      ++(up ? ups : downs);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return texts.size();
  }
};

TEST(Follower, ManyAtOnceEachReadOnlyTheirOwnSocket) {
  TargetEchoWs server;
  constexpr int kFollowers = 24;
  // Sized once and never grown, since the followers hold pointers to its elements. It is declared
  // before the followers, so even a failed assertion destroys them first.
  std::vector<Seen> seen(kFollowers);
  std::vector<std::unique_ptr<comfy_ws::Follower>> followers;
  for (int i = 0; i < kFollowers; ++i) {
    // Every other one by name, which takes a lookup.
    std::string host = i % 2 ? "localhost" : "127.0.0.1";
    followers.push_back(std::make_unique<comfy_ws::Follower>(
        "ws://" + host + ":" + std::to_string(server.port()) + "/ws?clientId=c" + std::to_string(i),
        seen[i].on_text(), seen[i].on_state()));
  }
  for (int i = 0; i < kFollowers; ++i) {
    SCOPED_TRACE(i);
    // Waits for all three texts, so the comparison below sees the complete list.
    ASSERT_TRUE(eventually([&] { return seen[i].count() == 3; }));
    std::lock_guard lock(seen[i].mu);
    // Follower 5, for example, must have "/ws?clientId=c5" three times and nothing else.
    EXPECT_EQ(seen[i].texts, std::vector<std::string>(3, "/ws?clientId=c" + std::to_string(i)));
    EXPECT_EQ(seen[i].ups, 1);
    EXPECT_EQ(followers[i]->connections(), 1u);
  }
  // Destroying the followers ends their threads, so the downs can then be read without the lock.
  followers.clear();
  for (auto& s : seen) EXPECT_EQ(s.downs, 1) << "each told once that its connection ended";
}

// Destroying a follower aborts whatever it waits for, long before that
// wait's own limit, and nothing is handed on afterwards.
TEST(Follower, DestroyedWhileItConnectsOrPausesReturnsAtOnce) {
  boost::asio::io_context ioc;
  // Listens but never accepts: the TCP connect completes, the handshake
  // is never answered.
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Nothing listens here any more: every attempt is refused at once.
  int refused_port = [&] {
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }();
  // Both waits last 20 seconds, so returning within the 2 seconds allowed below is possible only
  // if the wait is cut short.
  const comfy_ws::FollowTiming slow{.connect_limit = std::chrono::seconds(20), .retry_pause = std::chrono::seconds(20)};
  struct Case {
    const char* what;
    int port;
  } cases[] = {{"in the handshake", silent.local_endpoint().port()}, {"in the pause after a refusal", refused_port}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    auto follower = std::make_unique<comfy_ws::Follower>(
        "ws://127.0.0.1:" + std::to_string(c.port) + "/ws?clientId=x", seen.on_text(), seen.on_state(), slow);
    // Gives the follower time to get into the wait that the case is about.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto started = std::chrono::steady_clock::now();
    follower.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    std::lock_guard lock(seen.mu);
    // Neither case completes a handshake, so ups stays 0; the one attempt is reported as down
    // exactly once, whether it was refused earlier or cut off by the destruction.
    EXPECT_EQ(seen.ups, 0);
    EXPECT_EQ(seen.downs, 1);
  }
  // Destroyed before its first attempt began.
  for (int i = 0; i < 50; ++i) {
    // A new follower each round, destroyed straight away; the repeats let the destruction fall at
    // different moments of its start.
    Seen seen;
    { comfy_ws::Follower f("ws://127.0.0.1:" + std::to_string(refused_port) + "/", seen.on_text(), seen.on_state(), slow); }
    std::lock_guard lock(seen.mu);
    // 0 when the follower ended before its first attempt, 1 when that attempt had begun. Either is
    // right, but a second report is not.
    EXPECT_LE(seen.downs, 1);
  }
}

}  // namespace
}  // namespace tessarix::progress
