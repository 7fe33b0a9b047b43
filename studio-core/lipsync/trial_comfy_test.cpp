#include "studio-core/lipsync/trial_comfy.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/json/value.h"
#include "platform/process/process.h"
#include "studio-core/lipsync/runner_launch.h"
#include "studio-core/lipsync/trial_progress.h"
#include "studio-core/testing/lipsync_runner_testing.h"
#include "studio-core/testing/lipsync_testing.h"
#include "tests/fakes/fake_runtimes.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Bound during static initialisation, which works because the list is a local static that its
// function builds on the first call.
const std::vector<std::string>& kRequired = lipsync_required_node_classes();

// Signal 0 delivers nothing and just reports whether the process can be signalled. The test for a
// positive pid matters, because kill treats zero and negative values as process groups.
bool process_alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Polls up to 100 times at 50 ms, about 5 seconds, because a killed process does not vanish at
// once. The final look covers an end during the last sleep.
bool gone_soon(int pid) {
  for (int i = 0; i < 100 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return !process_alive(pid);
}

// The ComfyUI stand-in as the lip-sync runtime's ComfyUI, the bundle's six
// packs registering every required class (unless a test says otherwise),
// and what the trial passes to the start.
struct TrialComfy {
  // Declared first, since the paths below are built from it, and so destroyed after the fields
  // that follow.
  testkit::TempDir scratch;
  fs::path data = scratch / "studio";
  fs::path root;
  fs::path custom_nodes = scratch / "state" / "lipsync" / "run-abc123" / "bundle" / "custom_nodes";
  fs::path weights = scratch / "models" / "workflow-bundles" / "lipsync-demo";
  LipsyncRuntime runtime;
  http::Client client;
  std::vector<TrialStage> stages;

  explicit TrialComfy(const json::Value& settings = json::Value::object(),
                      const std::map<std::string, std::vector<std::string>>& classes = all_classes(),
                      const std::map<std::string, std::string>& broken = {}) {
    root = fakes::lay_out_fake_comfyui(scratch / "ComfyUI", settings);
    runtime = LipsyncRuntime{RuntimeSpec{"lipsync-test", root, fakes::fake_comfyui_python(root), "本机版本", false},
                             scratch / "deps", scratch / "tools"};
    fs::create_directories(runtime.dependencies);
    testing::write_lipsync_node_packs(custom_nodes, classes, broken);
  }
  static std::map<std::string, std::vector<std::string>> all_classes() {
    // Takes entries 0 to 4 of the required list, so this slice depends on the list's order: moving
    // a class of another pack into the first five would credit it to the wrong pack.
    return {{"ComfyUI-H3-Progressive", {kRequired.begin(), kRequired.begin() + 5}},
            {"ComfyUI-sol-attn", {"SolAttnMiniMax"}},
            {"minimax-h3-audio-T8", {"MiniMaxH3DualClockSamplerT8"}},
            {"ComfyUI-Easy-Use", {"easy anythingIndexSwitch"}}};
  }
  Result<EngineProcess> start() {
    // runtime and client are passed by reference and the recorder captures this, so the fixture
    // has to stay in place during the call. stop keeps its default of nullptr.
    return start_lipsync_comfy(LipsyncComfyStart{
        .runtime = runtime,
        .data_dir = data,
        .client = client,
        .custom_nodes = custom_nodes,
        .weight_folder = weights,
        .dependencies = runtime.dependencies,
        .child_path = "/usr/bin:/bin",
        .record = [this](TrialStage s, const auto&, const auto&) {
          stages.push_back(s);
          return Status{};
        },
    });
  }
  // Gives a null value when the request fails, so a caller sees an absent field and not a crash in
  // the helper.
  json::Value stats(const EngineProcess& engine) {
    auto reply = client.get(engine.base_url + "/system_stats");
    return reply.ok() ? json::Value::parse(reply->body, nullptr, false) : json::Value();
  }
};

TEST(LipsyncModelPaths, NamesTheBundlesFoldersAndCustomNodesAsJsonStrings) {
  EXPECT_EQ(lipsync_model_paths_yaml("/m/workflow-bundles/w", "/d/bundle/custom_nodes"),
            "lipsync:\n"
            "  is_default: true\n"
            "  loras: \"/m/workflow-bundles/w/models/loras\"\n"
            "  diffusion_models: \"/m/workflow-bundles/w/models/diffusion_models\"\n"
            "  vae: \"/m/workflow-bundles/w/models/vae\"\n"
            "  text_encoders: \"/m/workflow-bundles/w/models/text_encoders\"\n"
            "  latent_upscale_models: \"/m/workflow-bundles/w/models/latent_upscale_models\"\n"
            "  custom_nodes: \"/d/bundle/custom_nodes\"\n");
  // On Linux a backslash is an ordinary character in a path, so the whole Windows path is one
  // component and the appended parts are joined with slashes. The JSON writer then doubles each
  // backslash and escapes the inner quotes.
  const std::string windows = lipsync_model_paths_yaml("C:\\模型\\w \"x\"", "D:\\run\\custom_nodes");
  EXPECT_THAT(windows, HasSubstr("  loras: \"C:\\\\模型\\\\w \\\"x\\\"/models/loras\"\n"));
  EXPECT_THAT(windows, HasSubstr("  custom_nodes: \"D:\\\\run\\\\custom_nodes\"\n"));
}

TEST(LipsyncImportFailures, ReportsOnlyTheLipsyncPacksWithoutColour) {
  struct Case {
    const char* name;
    std::string log;
    std::vector<std::string> wanted;
  };
  // The inputs cover the scan's edges: a colour code after the message, a line ending in \r\n
  // whose \r must not show in the result, a pack outside the lip-sync set, a last line without a
  // newline, and a first marker without the second.
  const Case cases[] = {
      {"colour cut",
       "Cannot import /r/custom_nodes/ComfyUI-KJNodes module for custom nodes: No module named 'cv2'\x1b[0m\n",
       {"ComfyUI-KJNodes · No module named 'cv2'"}},
      {"backslash path with a log prefix",
       "[WARN] Cannot import C:\\run\\custom_nodes\\minimax-h3-audio-T8 module for custom nodes: DLL load failed\r\n",
       {"minimax-h3-audio-T8 · DLL load failed"}},
      {"another pack", "Cannot import /r/custom_nodes/ComfyUI-Manager module for custom nodes: boom\n", {}},
      {"two in log order",
       "Cannot import /a/ComfyUI-sol-attn module for custom nodes: one\nnoise\n"
       "Cannot import /a/ComfyUI-Easy-Use module for custom nodes: two",
       {"ComfyUI-sol-attn · one", "ComfyUI-Easy-Use · two"}},
      {"no marker", "Cannot import /a/ComfyUI-sol-attn because of reasons\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(lipsync_import_failures(c.log), c.wanted) << c.name;
}

TEST(LipsyncTrialComfy, StartsInAFreshBaseFolderWithOnlyTheLipsyncPacks) {
  TrialComfy t;
  auto first = t.start();
  ASSERT_TRUE(first.ok()) << first.error().chain();
  // Compares the whole list, so recording the stage twice would fail too.
  EXPECT_EQ(t.stages, std::vector<TrialStage>{TrialStage::checking_nodes});

  const fs::path base = first->base_dir;
  EXPECT_EQ(base.parent_path(), t.data / "state" / "comfyui-lipsync");
  for (const char* sub : {"input", "output", "temp", "user", "models", "custom_nodes"})
    EXPECT_TRUE(fs::is_directory(base / sub)) << sub;
  EXPECT_EQ(testkit::read_file(base / "extra_model_paths.yaml"),
            lipsync_model_paths_yaml(t.weights, fs::canonical(t.custom_nodes)));

  json::Value stats = t.stats(*first);
  auto argv = stats["system"]["argv"].get<std::vector<std::string>>();
  // ComfyUI sees its own script first in argv, not the bootstrap's -c or the dependency folder.
  EXPECT_EQ(argv.front(), (t.root / "main.py").string());
  // The last seven arguments are the flag and the six pack names, which proves that nothing
  // follows the list.
  EXPECT_EQ((std::vector<std::string>(argv.end() - 7, argv.end())),
            (std::vector<std::string>{"--whitelist-custom-nodes", "ComfyUI-Easy-Use", "ComfyUI-H3-Progressive",
                                      "ComfyUI-KJNodes", "ComfyUI-legacy-workflow-compat", "ComfyUI-sol-attn",
                                      "minimax-h3-audio-T8"}));
  EXPECT_THAT(argv, ::testing::IsSupersetOf(std::vector<std::string>{
                        "--disable-all-custom-nodes", "--disable-api-nodes", "--disable-auto-launch", base.string()}));
  // Started through the bootstrap: the dependency folder is on its path.
  EXPECT_THAT(stats["fake"]["sys_path"].dump(), HasSubstr(t.runtime.dependencies.string()));
  // The start's child_path arrives unchanged as the process's PATH.
  EXPECT_EQ(stats["fake"]["env_path"], "/usr/bin:/bin");
  EXPECT_EQ(stats["fake"]["env_flags"]["PYTHONNOUSERSITE"], "1");

  // A second trial: its own folder and port.
  auto second = t.start();
  // The first engine is still held and running at this point, so the two must differ in port as
  // well as in folder.
  ASSERT_TRUE(second.ok()) << second.error().chain();
  EXPECT_NE(second->base_dir, first->base_dir);
  EXPECT_NE(second->base_url, first->base_url);
}

TEST(LipsyncTrialComfy, ACpuOnlyComfyFailsAndIsGone) {
  // A CPU device passes the health wait and fails just the CUDA check; the extra worker shows
  // whether the whole process tree is ended, and not just its root.
  TrialComfy t(json::Value{{"device_type", "cpu"}, {"spawn_worker", true}});
  auto started = t.start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), kTextLipsyncNeedsCuda);
  EXPECT_EQ(t.stages, std::vector<TrialStage>{TrialStage::checking_nodes});
  // Neither ComfyUI nor the helper it started outlive the failed start.
  EXPECT_THAT(find_left_engines(t.data), ::testing::IsEmpty());
  fs::path base;
  // One start was made in this data folder, so the loop finds a single entry, the base folder that
  // the failed start left in place.
  for (const auto& e : fs::directory_iterator(t.data / "state" / "comfyui-lipsync")) base = e.path();
  // The worker's pid is read from the base folder, because a failed start returns no engine to
  // ask.
  const int worker = std::stoi(testkit::read_file(base / "worker.pid"));
  EXPECT_TRUE(gone_soon(worker));
}

TEST(LipsyncTrialComfy, MissingClassesAreExplainedByTheImportFailuresOrTheLogTail) {
  {
    // The two packs are left out of the map without being broken, so no import failure is logged
    // for them and the explanation has to fall back to the log's tail.
    auto classes = TrialComfy::all_classes();
    classes.erase("ComfyUI-sol-attn");
    classes.erase("ComfyUI-Easy-Use");
    TrialComfy t(json::Value::object(), classes);
    auto started = t.start();
    ASSERT_FALSE(started.ok());
    const std::string& text = started.error().text();
    // The names come in the order of the required list, where SolAttnMiniMax is before easy
    // anythingIndexSwitch.
    EXPECT_THAT(text, ::testing::StartsWith(std::string(kTextNodesNotRegistered) +
                                            "SolAttnMiniMax、easy anythingIndexSwitch\n"));
    EXPECT_THAT(text, HasSubstr("To see the GUI go to"));  // the log's last lines
    EXPECT_THAT(find_left_engines(t.data), ::testing::IsEmpty());
  }
  {
    TrialComfy t(json::Value::object(), TrialComfy::all_classes(),
                 {{"ComfyUI-sol-attn", "No module named 'sol_kernel_cuda'"}});
    auto started = t.start();
    ASSERT_FALSE(started.ok());
    // Full equality here: once an import failure is found it takes the place of the log's tail and
    // is not added to it.
    EXPECT_EQ(started.error().text(), std::string(kTextNodesNotRegistered) +
                                          "SolAttnMiniMax\nComfyUI-sol-attn · No module named 'sol_kernel_cuda'");
  }
}

TEST(LipsyncTrialComfy, FailsBeforeAndDuringTheStartWithTheirOwnErrors) {
  {
    TrialComfy t;
    // Without the folder the start fails while resolving its path, before an engine exists, which
    // is why no stage is recorded.
    fs::remove_all(t.custom_nodes);
    auto started = t.start();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text(), kTextNodesDirUnreachable);
    EXPECT_THAT(started.error().chain(), HasSubstr("custom_nodes"));
    EXPECT_TRUE(t.stages.empty());
  }
  {
    // This engine does get started but ends before it answers, so the health wait fails and the
    // stage after it is not reached.
    TrialComfy t(json::Value{{"exit_at_once", true}});
    auto started = t.start();
    ASSERT_FALSE(started.ok());
    // The engine's telling line follows the reason, as every failed start gives it.
    EXPECT_THAT(started.error().chain(), HasSubstr("fake ComfyUI exits at once"));
    EXPECT_TRUE(t.stages.empty());
  }
  {
    // Thirty seconds of startup against a stop after half a second: the start is certainly still
    // in its health wait when the flag turns true.
    TrialComfy t(json::Value{{"startup_seconds", 30}});
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stop = true;
    });
    auto started = start_lipsync_comfy(LipsyncComfyStart{.runtime = t.runtime, .data_dir = t.data, .client = t.client,
                                                         .custom_nodes = t.custom_nodes, .weight_folder = t.weights,
                                                         .dependencies = t.runtime.dependencies,
                                                         .child_path = "/usr/bin:/bin", .record = nullptr,
                                                         .stop = &stop});
    // Joined before the first assertion. An assertion that fails returns from the test, and
    // destroying a thread that is still joinable terminates the program.
    stopper.join();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().text(), kEngineStartStoppedText);
    EXPECT_THAT(find_left_engines(t.data), ::testing::IsEmpty());
  }
}

// The trial graph module as the patched runner uses it, against the trial
// ComfyUI: a driver in Debian's Python imports the module the studio
// writes and runs one graph step.
struct GraphStep {
  // Must come before engine: the paths below need its scratch folder, and with destruction in
  // reverse order the engine is ended before that folder goes.
  TrialComfy comfy;
  // Stays empty when the start failed. A constructor can't abort the test, so each test asserts
  // this before calling run.
  std::optional<EngineProcess> engine;
  fs::path module_dir = comfy.scratch / "runtime";
  fs::path records = comfy.scratch / "records";
  fs::path progress = comfy.scratch / "progress.jsonl";

  explicit GraphStep(const json::Value& settings) : comfy(settings) {
    auto started = comfy.start();
    if (!started.ok()) {
      ADD_FAILURE() << started.error().chain();
      return;
    }
    engine = std::move(*started);
    fs::create_directories(records);
    testkit::write_file(module_dir / "tessarix_trial_graph.py", lipsync_trial_graph_module());
    // The path is written as a JSON string, which Python reads as a string literal. Putting the
    // folder at the front of sys.path lets the driver import the module beside it.
    testkit::write_file(module_dir / "driver.py", std::string("import sys\nsys.path.insert(0, ") +
                                                      json::Value(module_dir.string()).dump() + ")\n" +
                                                      testing::kTextRunnerScript);
    // The driver is the runner's own text with our module in place of its
    // graph function.
    std::string driver = testkit::read_file(module_dir / "driver.py");
    // Replaces the stretch from the graph function's def up to speech_prompt, its length being the
    // difference of the two positions, so speech_prompt itself stays.
    driver.replace(driver.find("def execute_graph("), driver.find("def speech_prompt(") - driver.find("def execute_graph("),
                   "from tessarix_trial_graph import execute_graph\n\n\n");
    testkit::write_file(module_dir / "driver.py", driver);
  }
  // "OK success" or "ERR <type>: <text>", from the driver or from
  // `script` started with `command`.
  std::string run(const std::string& name, double timeout = 60,
                  std::optional<platform::ProcessOptions> command = std::nullopt, const fs::path& script = {}) {
    // Node 2 takes output 0 of node 1 through the pair "1", 0, so node 1 has to run first. The
    // label is not ASCII, to show that the text survives the way through the files and the
    // request.
    const json::Value graph = {
        {"1", {{"class_type", "MiniMaxH3DualClockSamplerT8"}, {"inputs", json::Value::object()}}},
        {"2", {{"class_type", "H3ProdBoundedVideoExport"}, {"inputs", {{"video", {"1", 0}}, {"label", "视频"}}}}}};
    testkit::write_file(records / "graph.json", graph.dump());
    platform::ProcessOptions o;
    // A given command already ends with the bootstrap and the dependency folder, so the script's
    // path has to be the next argument. Without one the driver is run directly by Debian's Python.
    if (command) {
      o = *command;
      o.args.push_back(script.string());
    } else {
      o.program = testing::kDebianPython;
      o.args.push_back((module_dir / "driver.py").string());
    }
    // The same five positional arguments in the same order for both ways of starting: URL, graph
    // file, record folder, step name and timeout.
    for (std::string arg : {engine->base_url, (records / "graph.json").string(), records.string(), name,
                            std::to_string(timeout)})
      o.args.push_back(std::move(arg));
    // The graph module learns from this variable where to append its events; events() reads the
    // same file.
    o.env_set.emplace_back("TESSARIX_LIPSYNC_PROGRESS", progress.string());
    platform::RunLimits limits;
    // Longer than the 60 seconds a step gets by default, so the step's own timeout is reported
    // before the process is cut off.
    limits.timeout = std::chrono::seconds(90);
    auto out = platform::run_process(o, limits);
    if (!out.ok()) return "run failed: " + out.error().chain();
    std::string text = out->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // With nothing on standard output the error output is returned, so a Python traceback appears
    // in the failed comparison.
    return text.empty() ? out->err : text;
  }
  std::vector<TrialEvent> events() {
    std::vector<TrialEvent> out;
    std::error_code ec;
    // No progress file means no events, which one test expects.
    if (!fs::exists(progress, ec)) return out;
    // Kept in a named string, because the lines split from it are views into its text.
    const std::string text = testkit::read_file(progress);
    for (std::string_view line : split_lines(text)) {
      auto e = read_trial_event(line);
      EXPECT_TRUE(e.ok()) << line;
      if (e.ok()) out.push_back(*e);
    }
    return out;
  }
  // An absent file gives JSON null; tests use that to tell that a record was not written.
  json::Value record(const std::string& file) {
    std::error_code ec;
    if (!fs::exists(records / file, ec)) return nullptr;
    return json::Value::parse(testkit::read_file(records / file), nullptr, false);
  }
  json::Value history(const std::string& prompt_id) {
    auto reply = comfy.client.get(engine->base_url + "/history/" + prompt_id);
    return reply.ok() ? json::Value::parse(reply->body, nullptr, false) : json::Value();
  }
};

TEST(LipsyncTrialGraph, RunsAGraphToSuccessAndPublishesEachChangeOnce) {
  if (!fs::exists(testing::kDebianPython)) GTEST_SKIP() << "needs Python";
  GraphStep step({{"run_seconds", 0.3}, {"node_classes", kRequired}});
  ASSERT_TRUE(step.engine);
  EXPECT_EQ(step.run("sample"), "OK success");

  auto api = step.record("sample-api.json");
  EXPECT_EQ(api["2"]["inputs"]["label"], "视频");
  // Pins the indented form with two spaces per level.
  EXPECT_THAT(testkit::read_file(step.records / "sample-api.json"), HasSubstr("\n  \"1\": {\n"));
  EXPECT_THAT(testkit::read_file(step.records / "sample-api.json"), HasSubstr("视频"));
  const std::string prompt_id = step.record("sample-queue.json")["prompt_id"];
  EXPECT_EQ(step.record("sample-history.json")["status"]["status_str"], "success");
  // The recorded history is the entry under the prompt's id, not the whole answer, which wraps it
  // in an object keyed by that id.
  EXPECT_EQ(step.record("sample-history.json"), step.history(prompt_id)[prompt_id]);
  // A run that succeeds must not leave a cancel record.
  EXPECT_TRUE(step.record("sample-cancel.json").is_null());

  auto events = step.events();
  // One opening event without a node, then at least one for each of the graph's two nodes.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], (TrialEvent{TrialStage::sampling, std::nullopt, std::nullopt}));
  bool saw_steps = false, saw_export = false;
  // Starts at 1 because each event is compared with the one before it. Just neighbours have to
  // differ; a value may come back later.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].stage, TrialStage::sampling);
    EXPECT_NE(events[i], events[i - 1]) << "published twice in a row";
    // Ends the test on an event without a node, since the lines below dereference it.
    ASSERT_TRUE(events[i].node);
    if (*events[i].node == "MiniMaxH3DualClockSamplerT8" && events[i].steps) saw_steps = true;
    if (*events[i].node == "H3ProdBoundedVideoExport") saw_export = true;
  }
  EXPECT_TRUE(saw_steps);
  EXPECT_TRUE(saw_export);

  // Another step name reports as encoding.
  fs::remove(step.progress);
  // The progress file was removed first; otherwise the sampling events of the run above would be
  // read again and fail the loop below.
  EXPECT_EQ(step.run("decode"), "OK success");
  auto decode = step.events();
  ASSERT_FALSE(decode.empty());
  for (const auto& e : decode) EXPECT_EQ(e.stage, TrialStage::encoding);
}

// The whole launch chain: the patched service starts its text runner
// through the bootstrap, and the text runner runs our graph module.
TEST(LipsyncTrialGraph, ThePatchedServiceRunsTheGraphThroughTheBootstrap) {
  if (!fs::exists(testing::kDebianPython)) GTEST_SKIP() << "needs Python";
  GraphStep step(json::Value{{"node_classes", kRequired}});
  ASSERT_TRUE(step.engine);
  const fs::path runtime = step.comfy.scratch / "bundle" / "runtime";
  testing::write_lipsync_runner_scripts(runtime);
  ASSERT_TRUE(patch_lipsync_runner(runtime).ok());
  // Uses the runtime's own Python and dependency folder, as a real trial would, so the environment
  // the patched service reads is the one built for it.
  auto command = build_lipsync_python_command(step.comfy.runtime, step.comfy.runtime.dependencies, "/usr/bin:/bin");
  // The text comes from the runner, one process below the service, so getting it here proves that
  // both launches worked.
  EXPECT_EQ(step.run("sample", 60, command, runtime / "h3_progressive_service.py"), "OK success");
  EXPECT_EQ(step.record("sample-history.json")["status"]["status_str"], "success");
  EXPECT_FALSE(step.events().empty());
  // The runner imports the graph module from this folder, so bytecode writing must be off in the
  // second Python as well.
  EXPECT_FALSE(fs::exists(runtime / "__pycache__"));
}

TEST(LipsyncTrialGraph, WithoutAWebsocketItFinishesByPolling) {
  if (!fs::exists(testing::kDebianPython)) GTEST_SKIP() << "needs Python";
  // Dropping /ws leaves the HTTP routes in place, so the module can still queue the prompt and ask
  // for its history.
  GraphStep step({{"drop_paths", {"/ws"}}, {"node_classes", kRequired}});
  ASSERT_TRUE(step.engine);
  EXPECT_EQ(step.run("sample"), "OK success");
  // Just the opening event remains: without the socket no node or step is reported, yet the run
  // still ends in success.
  EXPECT_EQ(step.events(), (std::vector<TrialEvent>{{TrialStage::sampling, std::nullopt, std::nullopt}}));
}

// Every failure cancels the prompt first. ComfyUI has no jobs cancel route
// (405), so the prompt is interrupted and unqueued as well.
TEST(LipsyncTrialGraph, FailuresCancelThePromptAndRecordTheAnswer) {
  if (!fs::exists(testing::kDebianPython)) GTEST_SKIP() << "needs Python";
  {
    // The second node fails, so the prompt was accepted and had begun to run; its history ends as
    // error and the driver passes on the node's own message.
    GraphStep step({{"fail_node", "2"}, {"node_classes", kRequired}});
    ASSERT_TRUE(step.engine);
    EXPECT_EQ(step.run("sample"), "ERR RuntimeError: fake failure");
    auto cancel = step.record("sample-cancel.json");
    EXPECT_EQ(cancel["cancel_error"], "HTTP Error 405: Method Not Allowed");
    EXPECT_EQ(step.record("sample-history.json")["status"]["status_str"], "error");
  }
  {
    GraphStep step({{"ignore_prompt_id", true}, {"node_classes", kRequired}});
    ASSERT_TRUE(step.engine);
    EXPECT_EQ(step.run("sample"), "ERR RuntimeError: Worker did not honor the request-scoped prompt id");
    EXPECT_TRUE(step.record("sample-cancel.json").contains("cancel_error"));
    // The mismatch is noticed before the opening event is published.
    EXPECT_TRUE(step.events().empty());
  }
  {
    GraphStep step({{"stall", true}, {"node_classes", kRequired}});
    ASSERT_TRUE(step.engine);
    // Two seconds for the step against a prompt that does not finish, far below the 90 seconds run
    // allows, so the timeout seen is the module's own.
    EXPECT_EQ(step.run("sample", 2), "ERR TimeoutError: ComfyUI sample 超时");
    auto cancel = step.record("sample-cancel.json");
    EXPECT_EQ(cancel["cancel_error"], "HTTP Error 405: Method Not Allowed");
    // The interrupt is sent although the cancel route answered 405; its 200 shows that this second
    // way was accepted.
    EXPECT_EQ(cancel["interrupt"]["value"]["status"], 200);
    // The stalled prompt really stopped.
    const std::string prompt_id = step.record("sample-queue.json")["prompt_id"];
    json::Value entry;
    // The entry may appear a little after the interrupt, so it is polled for up to about 5 seconds
    // until it exists.
    for (int i = 0; i < 100 && !entry.is_object(); ++i) {
      auto h = step.history(prompt_id);
      if (h.is_object() && h.contains(prompt_id)) entry = h[prompt_id];
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(entry.is_object());
    // Each message starts with its name, so element 0 of the last one tells how the prompt ended.
    EXPECT_EQ(entry["status"]["messages"].back()[0], "execution_interrupted");
  }
}

}  // namespace
}  // namespace tessarix::studio
