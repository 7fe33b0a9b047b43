// The real tessarix-agent against the fake platform and the fake ComfyUI:
// the whole road of a job, and restarts by SIGKILL at every phase.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "platform/process/process.h"
#include "tests/fakes/fake_comfy.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix {
namespace {

using fakes::FakeComfy;
using fakes::FakePlatform;
using testkit::read_file;
using testkit::Reply;
using testkit::write_file;
using namespace std::chrono_literals;

// Drives the built agent as a child process and judges it from outside: by the JSON files in its
// state directory, by what the two fakes recorded, and by exit codes and output. SetUp writes the
// configuration of a device that holds a ticket but is not registered yet, start launches the
// agent on it, and wait polls until a file or a fake shows the expected progress. The state
// directory outlives each process, so a second start takes up what a killed agent left. Faults and
// delays belong before start, and must be lifted between the kill and the next start.
const json::OrderedValue kPrompt = FakeComfy::sample_prompt();

class AgentRun : public testing::Test {
 public:
  // A fatal failure here keeps the test body from running, so a missing binary is reported once
  // and not as a string of timeouts.
  void SetUp() override {
    program = testkit::built_program("tessarix-agent");
    ASSERT_FALSE(program.empty()) << "tessarix-agent is not built";
    state = dir / "agent-state";
    platform.add_ticket("ticket-1");
    platform.set_tenant("7");
    platform.set_probe(FakePlatform::probe("rev-1", "9", {"SaveImage"}));
    write_file(state / "claimable-workflows.json", R"({"slugs":["txt2img"]})");
    write_file(state / "install.json", json::OrderedValue{{"base_url", platform.base_url()},
                                                          {"ticket", "ticket-1"},
                                                          {"comfy_url", comfy.base_url()},
                                                          {"tenant_id", "7"},
                                                          {"application_id", "app"}}
                                           .dump());
  }

  // Each launch in these tests takes its options from here, so short commands and the long-running
  // agent see the same environment and log.
  platform::ProcessOptions options(std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.program = program;
    o.args = std::move(args);
    // The spaces around the version are deliberate: registration must report the trimmed "0.1.49".
    o.env_set = {{"TESSARIX_AGENT_TICK_MS", "50"},
                 {"TESSARIX_APP_VERSION", " 0.1.49 "},
                 {"TESSARIX_AGENT_ALLOW_LOOPBACK_MEDIA", "1"},
                 {"XDG_CONFIG_HOME", (dir / "config").string()}};
    // Appending keeps the first process's lines when a test starts a second agent, so a failure
    // message shows both runs.
    o.err = platform::Stdio::append_to(dir / "agent.log");
    return o;
  }

  // The switch is inserted at index 1, which gives "run --automation --state-dir <dir>" with the
  // subcommand still first. A failed assertion leaves only this helper, not the calling test.
  void start(bool automation = true) {
    std::vector<std::string> args = {"run", "--state-dir", state.string()};
    if (automation) args.insert(args.begin() + 1, "--automation");
    auto child = platform::spawn_process(options(std::move(args)));
    ASSERT_TRUE(child.ok()) << child.error().chain();
    agent = std::move(*child);
  }
  // Waiting after the kill matters: only when the process is gone can state.json be read without a
  // writer, and the next agent start without a rival on the directory.
  void kill_agent() {
    ASSERT_TRUE(agent.kill().ok());
    ASSERT_TRUE(agent.wait().ok());
  }
  // A short command to its end: exit code and standard output.
  std::pair<int, std::string> run_command(std::vector<std::string> args) {
    auto o = options(std::move(args));
    platform::RunLimits limits;
    limits.timeout = 20s;
    auto r = platform::run_process(o, limits);
    EXPECT_TRUE(r.ok());
    // A run without an exit status gives -1, which matches none of the codes the tests expect.
    if (!r.ok() || !r->status) return {-1, ""};
    return {r->status->code, r->out};
  }

  // Null stands for a file that is absent or does not parse, so polling callers treat it as "not
  // yet" and try again.
  json::OrderedValue file(const std::string& name) {
    std::ifstream in(state / name);
    if (!in) return nullptr;
    try {
      return json::OrderedValue::parse(in);
    } catch (const std::exception&) {
      return nullptr;  // caught between two renames is impossible; a torn read is a fault
    }
  }
  // An empty string means no active job, but also no readable state.json. It therefore does not
  // prove by itself that a job has finished; callers combine it with the platform's completion
  // count.
  std::string phase() {
    auto s = file("state.json");
    return s.is_object() && s.contains("active") ? s["active"]["phase"].get<std::string>() : "";
  }
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return platform.wait_for(done, limit);
  }

  // Declared first and so destroyed last: the process handle and the fakes go before the directory
  // holding the state and the log.
  testkit::TempDir dir;
  std::filesystem::path program, state;
  FakePlatform platform;
  FakeComfy comfy;
  testkit::FakeHttpServer media;  // serves a job's input files
  platform::ChildProcess agent;
};

TEST_F(AgentRun, BoundDeviceRunsAJobToConfirmation) {
  // What an earlier run killed mid-write left behind goes at the start.
  for (const char* name : {".agent-4242", "result-0b8e3c4a.img"}) {
    write_file(state / name, "half");
    // Dated an hour back, so the two files look like remains of an earlier run and not like
    // something being written now.
    std::filesystem::last_write_time(state / name, std::filesystem::file_time_type::clock::now() - 1h);
  }
  platform.queue_job(FakePlatform::job("a1", kPrompt, "9"));
  start();
  // The platform can count the completion before the agent has cleared its own state, which is why
  // the files are awaited separately further down.
  ASSERT_TRUE(wait([&] { return platform.completion_count("a1") == 1; })) << read_file(dir / "agent.log");
  auto reg = platform.registrations().at(0);
  EXPECT_EQ(reg["version"], "0.1.49");
  EXPECT_EQ(reg["os"], "linux");
  auto install = file("install.json");
  // Registration uses up the ticket: it leaves install.json, and the device's credential now lives
  // in device.token.
  EXPECT_FALSE(install.contains("ticket"));
  EXPECT_FALSE(install.contains("application_id"));
  EXPECT_TRUE(std::filesystem::exists(state / "device.token"));
  EXPECT_FALSE(std::filesystem::exists(state / ".agent-4242"));
  EXPECT_FALSE(std::filesystem::exists(state / "result-0b8e3c4a.img"));
  EXPECT_EQ(platform.completions().at(0).bytes, FakeComfy::tiny_png());
  ASSERT_TRUE(wait([&] { return phase().empty() && file("status.json")["state"] == "ready"; }));
  EXPECT_EQ(file("status.json")["device_id"], platform.devices().at(0).device_id);

  // The agent is still running here, so this also shows that status works on a directory another
  // process is using.
  auto [code, out] = run_command({"status", "--state-dir", state.string()});
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("\"device_id\""), std::string::npos);

  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  auto st = agent.wait_for(5s);
  // Two levels: the call must succeed, and its optional must hold a status. An empty optional
  // means the agent was still running after five seconds.
  ASSERT_TRUE(st.ok() && *st);
  EXPECT_TRUE((*st)->success());
}

// Started as the desktop starts it for the owner, the worker ignores the
// tests' switches: a job's input on a loopback host is not fetched.
TEST_F(AgentRun, WithoutAutomationTheTestSwitchesCountForNothing) {
  json::OrderedValue prompt = kPrompt;
  // The target "5.inputs.image" of the media input points at this placeholder, which the agent
  // replaces with the name of the uploaded file.
  prompt["5"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "placeholder.png"}}}};
  json::OrderedValue media_inputs = json::OrderedValue::array({{{"name", "face"}, {"index", 0}, {"type", "image"},
                                                                {"url", media.base_url() + "/in.png"}, {"target", "5.inputs.image"}}});
  // The address would answer if asked, so an empty request list proves that the agent never tried,
  // not that a fetch failed.
  media.route("GET", "/in.png", Reply::bytes(200, "input-bytes", "image/png"));
  platform.queue_job(FakePlatform::job("a1", prompt, "9", 1, media_inputs));
  // Only the command-line switch is left out; the environment variable that allows loopback media
  // is still set by options.
  start(false);
  ASSERT_TRUE(wait([&] { return file("status.json").dump().find("media address must use https") != std::string::npos; },
                   30s))
      << read_file(dir / "agent.log");
  EXPECT_TRUE(media.requests().empty());
  EXPECT_EQ(platform.completion_count("a1"), 0);
}

// One way to catch the agent in a phase. The test calls hold before the agent starts, polls
// in_phase, kills, and calls let_go before the second start.
struct KillCase {
  const char* name;
  // Holds the agent in the phase until it is killed.
  std::function<void(AgentRun&)> hold;
  // Apart from "submitted", the cases check the phase on disk together with evidence at a fake,
  // because the agent may record a phase before the other side has seen its request.
  std::function<bool(AgentRun&)> in_phase;
  std::function<void(AgentRun&)> let_go;
  // The job has an input image to download from `media`.
  bool media = false;
};

// The parameter is an index into the table of kill_case.
class AgentKilled : public AgentRun, public testing::WithParamInterface<int> {};

// The index is not checked, and the test range is written out separately: a sixth entry runs only
// if the range below grows to 6.
const KillCase& kill_case(int i) {
  // In "leased" the renewals fail with 503 for a count so large that the fault lasts until
  // clear_faults.
  static const KillCase cases[] = {
      {"leased", [](AgentRun& t) { t.platform.fail_next("/renew", Reply::json(503, "{}"), 1000000); },
       [](AgentRun& t) { return t.phase() == "leased" && t.platform.claims().size() == 1; },
       [](AgentRun& t) { t.platform.clear_faults(); }},
      // ComfyUI has queued the prompt but its reply has not come back.
      {"dispatching", [](AgentRun& t) { t.comfy.set_prompt_reply_delay(3s); },
       [](AgentRun& t) { return t.phase() == "dispatching" && !t.comfy.prompts().empty(); },
       [](AgentRun& t) { t.comfy.set_prompt_reply_delay(0ms); }},
      // The input image is half downloaded; ComfyUI has seen nothing yet.
      {"media_download",
       [](AgentRun& t) {
         Reply slow = Reply::bytes(200, std::string(64 * 1024, 'x'), "image/png");
         // Of 65536 bytes, 1024 arrive before the reply stalls. The later reply has other
         // contents, so the test can tell a fresh download from the remains of this one.
         slow.stall_after = 1024;
         t.media.route("GET", "/in.png", slow);
       },
       [](AgentRun& t) { return t.phase() == "dispatching" && !t.media.requests().empty(); },
       [](AgentRun& t) { t.media.route("GET", "/in.png", Reply::bytes(200, "input-bytes", "image/png")); }, true},
      {"submitted", [](AgentRun& t) { t.comfy.hold(true); },
       [](AgentRun& t) { return t.phase() == "submitted"; },
       [](AgentRun& t) { t.comfy.release(); }},
      // The platform has taken the upload; its reply is lost with the agent.
      {"uploading", [](AgentRun& t) { t.platform.set_reply_delay("/complete", 3s); },
       [](AgentRun& t) { return t.phase() == "uploading" && t.platform.completion_count("a1") == 1; },
       [](AgentRun& t) { t.platform.set_reply_delay("/complete", 0ms); }},
  };
  return cases[i];
}

TEST_P(AgentKilled, JobResumesWithExactlyOneResult) {
  const KillCase& c = kill_case(GetParam());
  c.hold(*this);
  json::OrderedValue prompt = kPrompt, media_inputs = nullptr;
  if (c.media) {
    prompt["5"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "placeholder.png"}}}};
    media_inputs = json::OrderedValue::array({{{"name", "face"}, {"index", 0}, {"type", "image"},
                                               {"url", media.base_url() + "/in.png"}, {"target", "5.inputs.image"}}});
  }
  platform.queue_job(FakePlatform::job("a1", prompt, "9", 1, media_inputs));
  start();
  ASSERT_TRUE(wait([&] { return c.in_phase(*this); })) << c.name << "\n" << read_file(dir / "agent.log");
  kill_agent();
  // Read after the kill, when nothing writes the file any more. The resumed agent must carry on
  // with this same id.
  std::string prompt_id = file("state.json")["active"]["prompt_id"];
  // Before the restart, or the second agent would be held in the same phase as the first.
  c.let_go(*this);
  start();
  // Both conditions are needed. In the "uploading" case the count was already 1 before the kill,
  // so only the emptied phase shows that the second agent has finished.
  ASSERT_TRUE(wait([&] { return phase().empty() && platform.completion_count("a1") == 1; }))
      << c.name << "\n" << read_file(dir / "agent.log");
  // Settle a little: nothing more may arrive.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(platform.completion_count("a1"), 1) << c.name;
  // In "dispatching" ComfyUI had the prompt but the agent never saw the reply, so a resumed agent
  // that simply submitted again would make this 2.
  EXPECT_EQ(comfy.prompt_count(prompt_id), 1) << c.name;
  EXPECT_EQ(platform.completions().at(0).prompt_id, prompt_id);
  // No event of another type, such as a failure, may have been reported for the job on the way.
  for (const auto& e : platform.events("a1")) EXPECT_EQ(e.body["type"], "submitted") << c.name;
  if (c.media) {
    // The name is built from job, input name and index: "a1", "face" and 0 give a1_face_0.png.
    EXPECT_EQ(comfy.uploads().at("a1_face_0.png"), "input-bytes");
    EXPECT_EQ(comfy.prompts().at(0)["prompt"]["5"]["inputs"]["image"], "a1_face_0.png");
  }
}

// The range is half-open, so it yields the indexes 0 to 4, and each test carries its phase as its
// name.
INSTANTIATE_TEST_SUITE_P(Phases, AgentKilled, testing::Range(0, 5),
                         [](const testing::TestParamInfo<int>& i) { return std::string(kill_case(i.param).name); });

TEST_F(AgentRun, PauseAndResumeFromTheConsoleWhileRunning) {
  start();
  ASSERT_TRUE(wait([&] { auto s = file("status.json"); return s.is_object() && s["state"] == "ready"; }))
      << read_file(dir / "agent.log");
  EXPECT_EQ(run_command({"pause", "--state-dir", state.string()}).first, 0);
  // The command's exit code does not show that the running agent has acted on it; the status file
  // does.
  ASSERT_TRUE(wait([&] { auto s = file("status.json"); return s.is_object() && s["state"] == "paused"; }));
  // The job is queued only after the platform has heard that sharing is off.
  ASSERT_TRUE(wait([&] { return platform.heartbeats().back()["sharing"] == false; }));
  platform.queue_job(FakePlatform::job("a1", kPrompt, "9"));
  size_t claims = platform.claims().size();
  // About six ticks of 50 ms, in which an agent that was not paused would have claimed the job.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(platform.claims().size(), claims);
  EXPECT_EQ(run_command({"resume", "--state-dir", state.string()}).first, 0);
  ASSERT_TRUE(wait([&] { return platform.completion_count("a1") == 1; }));
}

TEST_F(AgentRun, SecondInstanceIsRefusedByTheLock) {
  start();
  // A heartbeat shows the first agent is past its start and holds the lock; without this wait the
  // second could win it.
  ASSERT_TRUE(wait([&] { return !platform.heartbeats().empty(); }));
  auto o = options({"run", "--state-dir", state.string()});
  // Piped here so that the message can be checked, instead of going to the shared log.
  o.err = platform::Stdio::pipe();
  platform::RunLimits limits;
  limits.timeout = 10s;
  auto r = platform::run_process(o, limits);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->status);
  EXPECT_EQ(r->status->code, 1);
  EXPECT_NE(r->err.find("an agent is already using this state directory"), std::string::npos);
  auto s = agent.try_wait();
  ASSERT_TRUE(s.ok());
  // An empty status means the process has not ended.
  EXPECT_FALSE(*s);  // the first one runs on
}

TEST_F(AgentRun, RevokedDeviceWaitsForReplacementTicket) {
  start();
  ASSERT_TRUE(wait([&] { return !platform.devices().empty(); }));
  std::string first = platform.devices().at(0).device_id;
  platform.revoke(first);
  ASSERT_TRUE(wait([&] { auto s = file("status.json"); return s.is_object() && s["state"] == "disabled"; }))
      << read_file(state / "status.json") << read_file(dir / "agent.log");
  platform.add_ticket("ticket-2");
  // The running agent picks this file up without a restart. The tenant is a number here and a
  // string in install.json; both forms must be accepted.
  write_file(state / "install-next.json", json::OrderedValue{{"base_url", platform.base_url()},
                                                             {"ticket", "ticket-2"},
                                                             {"comfy_url", comfy.base_url()},
                                                             {"tenant_id", 7}}
                                              .dump());
  ASSERT_TRUE(wait([&] { return platform.devices().size() == 2; })) << read_file(dir / "agent.log");
  ASSERT_TRUE(wait([&] { auto s = file("status.json"); return s.is_object() && s["state"] == "ready"; }));
  auto st = file("state.json");
  EXPECT_EQ(st["device_id"], platform.devices().at(1).device_id);
  // The new credential gets a file named after its slot, and the old device.token goes.
  EXPECT_TRUE(std::filesystem::exists(state / ("device-" + st["credential_slot"].get<std::string>() + ".token")));
  EXPECT_FALSE(std::filesystem::exists(state / "device.token"));
  EXPECT_FALSE(std::filesystem::exists(state / "install-next.json"));
}

TEST_F(AgentRun, TerminationCancelsARequestInFlight) {
  start();
  ASSERT_TRUE(wait([&] { return !platform.heartbeats().empty(); }));
  // Far longer than the three seconds allowed below, so a quick exit can only come from abandoning
  // the request, not from its reply.
  platform.set_reply_delay("/heartbeat", 15s);
  std::this_thread::sleep_for(300ms);  // a heartbeat is now hanging
  auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  auto st = agent.wait_for(5s);
  ASSERT_TRUE(st.ok() && *st) << "the agent did not stop";
  EXPECT_TRUE((*st)->success());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  platform.set_reply_delay("/heartbeat", 0ms);
}

TEST_F(AgentRun, TraySwitchWithoutADisplayRunsAsBefore) {
  auto o = options({"run", "--tray", "--state-dir", state.string()});
  // Removed from the inherited environment, so the result does not depend on whether the tests run
  // inside a desktop session.
  o.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  auto child = platform::spawn_process(o);
  ASSERT_TRUE(child.ok());
  agent = std::move(*child);
  ASSERT_TRUE(wait([&] { auto s = file("status.json"); return s.is_object() && s["state"] == "ready"; }))
      << read_file(dir / "agent.log");
}

TEST_F(AgentRun, StartFailuresExitWithOne) {
  std::filesystem::remove(state / "install.json");
  // No subcommand is given, yet the error is the one of a starting agent: the bare options mean
  // "run".
  auto o = options({"--state-dir", state.string()});
  o.err = platform::Stdio::pipe();
  platform::RunLimits limits;
  limits.timeout = 10s;
  auto r = platform::run_process(o, limits);
  ASSERT_TRUE(r.ok() && r->status);
  EXPECT_EQ(r->status->code, 1);
  EXPECT_NE(r->err.find("installation configuration unavailable: "), std::string::npos);

  EXPECT_EQ(run_command({"status", "--state-dir", (dir / "none").string()}).first, 1);
  EXPECT_EQ(run_command({"start"}).first, 1);
  EXPECT_EQ(run_command({"run", "extra"}).first, 1);
  auto [code, out] = run_command({"version"});
  EXPECT_EQ(code, 0);
  // The command prints its own version and ignores TESSARIX_APP_VERSION, which options sets to
  // 0.1.49.
  EXPECT_EQ(out, "0.2.1\n");
}

TEST_F(AgentRun, HardwareOnAMissingDirectoryCreatesNothing) {
  // Two missing levels, so the check on the upper one at the end also catches a half-created path.
  auto missing = dir / "not" / "yet";
  auto [code, out] = run_command({"hardware", "--state-dir", missing.string()});
  EXPECT_EQ(code, 0);
  auto j = json::OrderedValue::parse(out);
  EXPECT_EQ(j["schema_version"], 1);
  EXPECT_TRUE(j["accelerators"].is_array());
  // The first four characters, brace, newline and two spaces, show that the output is indented for
  // reading.
  EXPECT_EQ(out.substr(0, 4), "{\n  ");
  EXPECT_FALSE(std::filesystem::exists(dir / "not"));
}

}  // namespace
}  // namespace tessarix
