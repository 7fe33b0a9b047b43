/*
 * Tests the action table, its gates and many of the actions behind it against a real store in a
 * scratch folder, with the machine and the services faked. Most tests open a studio through
 * `Opened`, call actions by name and compare one string that stands for either outcome. `Removal`
 * adds workflows, models and references for the uninstall tests. Two tests hold the studio's
 * operation lock themselves to see which actions answer at once and which wait until they are
 * stopped.
 */
#include "studio-core/host/dispatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <set>
#include <thread>

#include "studio-core/studio/arguments.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/fake_machine.h"
#include "studio-core/testing/test_support.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {
namespace {
using json::Value;
using testing::FakeServices;
using testing::Scratch;
namespace fs = std::filesystem;

// Member order matters: `host` takes its paths from `scratch`, so `scratch` is declared first, and
// being destroyed last it outlives everything that uses its files. The constructor's lambdas
// capture `this`, so an instance must stay where it was built.
struct Opened {
  Scratch scratch;
  testing::FakeMachine machine;  // nothing to discover, no GPU tools
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  StudioHost host{scratch / "studio", scratch / "studio/state/local-api.json", LocalApiSettings{}, std::nullopt,
                  nullptr};
  std::shared_ptr<Studio> studio;
  StudioDesk desk;
  std::vector<fs::path> opened;

  Opened() {
    machine.use_home(scratch / "home");
    // Set before `open`, so the studio gets the fake services. The factory returns the same shared
    // object as `services`, so references a test adds later are seen by the actions.
    host.set_services_factory([this](Studio&) { return services; });
    studio = host.open().value();
    // Records the paths an action would show instead of starting a file browser.
    desk.open_in_explorer = [this](const fs::path& p) -> Status {
      opened.push_back(p);
      return {};
    };
  }
  // Goes straight to the dispatcher, past `studio_action_gate`, so no test that uses this meets
  // the runtime lock or the busy check.
  Result<Value> act(std::string_view action, const Value& args = Value::object()) {
    return dispatch_studio_action(desk, host.local_api(), studio, action, args);
  }
  // Folds both outcomes into one comparable string: a success is "ok: " and the reply as JSON, a
  // failure is the error's chain. A test that expects an error thus also shows the reply when the
  // call succeeds.
  std::string fails(std::string_view action, const Value& args = Value::object()) {
    auto r = act(action, args);
    return r.ok() ? "ok: " + json::write(*r) : r.error().chain();
  }
  StudioStore& store() { return studio->store(); }
};

TEST(StudioActionGate, LockAndBusyCheckByActionAndArgument) {
  struct Case {
    const char* action;
    Value args;
    ActionGate gate;
  };
  const ActionGate both{true, true}, none{}, lock_only{true, false};
  // The array given to "queue" shows that a name-only entry ignores its arguments. The rows with
  // "Tela", the number 5 and an array for "runtime" show that a selecting argument must be a
  // string under its key and match exactly.
  const Case cases[] = {
      {"queue", Value::array(), both},
      {"start_llama", Value::object(), both},
      {"start_comfy", Value::object(), both},
      {"stop_engine", {{"kind", "comfy"}}, both},
      {"stop_engine", {{"kind", "tela"}}, both},
      {"stop_engine", {{"kind", "llama"}}, none},
      {"use_version", {{"kind", "tela"}}, both},
      {"use_version", {{"kind", "Tela"}}, none},
      {"runtime", {{"kind", "comfy"}}, both},
      {"runtime", {{"kind", "llama"}}, none},
      {"runtime", Value::array({"comfy"}), none},
      {"prepare", {{"id", "comfy-install"}}, both},
      {"prepare", {{"id", "tela-cu134"}}, both},
      {"prepare", {{"id", "llama"}}, none},
      {"prepare", {{"id", 5}}, none},
      {"migrate", {{"role", "runtimes"}}, both},
      {"migrate", {{"role", "models"}}, none},
      {"lipsync_download", Value(), lock_only},
      {"snapshot", Value::object(), none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(studio_action_gate(c.action, c.args), c.gate) << c.action << " " << json::write(c.args);
}

TEST(StudioDispatch, TheTableHasEveryActionOnceAndNothingElse) {
  const auto& names = studio_action_names();
  // The set drops repeated names, so this counts distinct ones; adding or removing an action means
  // changing the number.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 42u);
  Opened t;
  // `rfind(text, 0)` can only match at the start, so a result of 0 means the string begins with
  // the text. Each action really runs with an empty object, and whatever it answers is accepted
  // except the dispatcher's unknown-action error.
  for (std::string_view name : names) EXPECT_NE(t.fails(name).rfind("未知操作", 0), 0u) << name;
  // Names are matched whole, without trimming or case folding, and the error repeats the name as
  // it was sent, even when it is empty.
  for (const char* wrong : {"Queue", " queue", "queue ", "", "studio", "start_comfyui"})
    EXPECT_EQ(t.fails(wrong), std::string("未知操作 ") + wrong);
}

// An absent key, an empty string, a value of another type and arguments that are no object all
// give the same message. Where several keys are required, the message names the first one the
// action reads: "use_version" with only an id reports "kind", and with only a kind reports "id".
TEST(StudioDispatch, RequiredStringsNameTheFirstMissingKey) {
  Opened t;
  struct Case {
    const char* action;
    Value args;
    const char* key;
  };
  const Case cases[] = {
      {"cancel", {{"id", ""}}, "id"},
      {"cancel", {{"id", 5}}, "id"},
      {"reconcile", Value::array({"x"}), "id"},
      {"theme", Value("dark"), "theme"},
      {"chat", Value(), "text"},
      {"use_version", {{"id", "x"}}, "kind"},
      {"use_version", {{"kind", "comfy"}}, "id"},
      {"runtime", {{"kind", "comfy"}, {"path", ""}}, "path"},
      {"import_model", {{"path", "/x"}}, "role"},
      {"migrate", {{"path", "/x"}}, "role"},
      {"lipsync_download", {{"retry_files", nullptr}}, "id"},
      {"workflow_download_link", {{"id", "w"}, {"inputs", Value::object()}, {"key", "k"}}, "url"},
      {"local_api_copy", Value::object(), "field"},
      {"uninstall_workflow", {{"remove_models", true}}, "id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.fails(c.action, c.args), std::string("缺少参数 ") + c.key) << c.action << json::write(c.args);
  // Blanks are not empty: the id reaches the operation.
  EXPECT_EQ(t.fails("cancel", {{"id", " "}}), "任务不存在");
  // Actions without required arguments run whatever `args` is.
  for (const Value& args : {Value(), Value::array(), Value("x")}) {
    // A new studio has no theme saved, so "dark" is the default.
    EXPECT_EQ(t.fails("theme_get", args), "ok: \"dark\"");
    EXPECT_EQ(t.fails("stop_chat", args), "ok: {}");
  }
  // The flag was raised by the "stop_chat" calls in the loop above, although no chat was running.
  EXPECT_TRUE(t.studio->chat_stop);
}

TEST(StudioDispatch, OtherArgumentReadersAndTheirMessages) {
  Opened t;
  // A null `inputs` is no RunInputs: the reader's error, not a missing key.
  std::string no_inputs = t.fails("queue", {{"id", "w"}});
  // Two checks narrow the error down without fixing its wording: it is neither the missing-key
  // message nor the reply for an action that is not available.
  EXPECT_EQ(no_inputs.rfind("缺少参数", 0), std::string::npos) << no_inputs;
  EXPECT_NE(no_inputs, action_not_available("queue").text());
  // A bad run parameter is named in the owner's words, not the reader's.
  const std::pair<Value, std::string> bad_inputs[] = {
      {{{"width", nullptr}}, "运行参数「宽」的值无效：须是 0 到 4294967295 之间的整数"},
      {{{"prompt", "a"}, {"steps", "x"}}, "运行参数「步数」的值无效：须是 0 到 4294967295 之间的整数"},
      {{{"overrides", 5}}, "运行参数「工作流参数」的值无效：须是键值对象"},
      {{{"unheard", -1}, {"height", -64}}, "运行参数「高」的值无效：须是 0 到 4294967295 之间的整数"},
      {Value("x"), "运行参数无效"},
  };
  // The key decides the label in the message, so "steps" is reported under its own name although
  // "prompt" comes before it. The unknown key "unheard" is passed over despite its negative value,
  // and the error falls on "height".
  for (const auto& [inputs, text] : bad_inputs)
    EXPECT_EQ(t.fails("queue", {{"id", "w"}, {"inputs", inputs}}), text) << json::write(inputs);
  EXPECT_NE(t.fails("clean_model_backups").find("invalid type"), std::string::npos);
  EXPECT_NE(t.fails("lipsync_download", {{"retry_files", "a"}, {"id", "w"}}).find("invalid type"),
            std::string::npos);

  // 4294967296 is 2^32, one more than a 32-bit unsigned integer can hold.
  EXPECT_EQ(t.fails("start_llama", {{"id", "m"}, {"context", 4294967296ULL}}),
            "out of range integral type conversion attempted");
  // Any other context is the default one, which passes the range check.
  for (const Value& context : {Value(), Value(-1), Value(4096), Value("4096")})
    EXPECT_EQ(t.fails("start_llama", {{"id", "m"}, {"context", context}}), "找不到这个模型");

  // A port has to be a whole number that fits 16 bits: 65536 is one too many, 80.5 has a fraction
  // and "8080" is a string. `enabled` is valid in each case, so only the port can be the cause.
  for (const Value& port : {Value(-1), Value(65536), Value(80.5), Value("8080"), Value()})
    EXPECT_EQ(t.fails("local_api_configure", {{"port", port}, {"enabled", true}}), "请输入有效的固定端口。")
        << json::write(port);
  // Port 0 passes the port check, so the error now comes from `enabled`, which must be a real
  // boolean. With both valid, the call gets as far as the service, which the fake does not offer.
  EXPECT_EQ(t.fails("local_api_configure", {{"port", 0}, {"enabled", "yes"}}), "请选择本地 API 服务开关状态。");
  EXPECT_EQ(t.fails("local_api_configure", {{"port", 0}, {"enabled", false}}),
            action_not_available("local_api_configure").text());
}

TEST(StudioDispatch, ThemeSettingsPauseAndDataFolder) {
  Opened t;
  // Theme names are case-sensitive.
  EXPECT_EQ(t.fails("theme", {{"theme", "Dark"}}), "未知主题");
  EXPECT_EQ(t.fails("theme", {{"theme", "light"}}), "ok: {}");
  EXPECT_EQ(t.fails("theme_get"), "ok: \"light\"");

  EXPECT_EQ(t.fails("download_settings_save").rfind("下载设置格式无效: ", 0), 0u);
  EXPECT_EQ(t.fails("download_settings_save", {{"settings", {{"max_connections", 300}}}}).rfind("下载设置格式无效: ", 0), 0u);
  auto saved = t.act("download_settings_save", {{"settings", {{"max_connections", 4}}}});
  ASSERT_TRUE(saved.ok()) << saved.error().chain();
  EXPECT_EQ((*saved)["max_connections"], 4);
  // Only one setting was sent, yet the reply carries all nine, with the others filled in. The next
  // check reads the store, so the value was saved and not merely echoed.
  EXPECT_EQ(saved->size(), 9u);
  EXPECT_EQ(load_download_settings(t.store())->max_connections, 4);

  // "pause" raises the stop flag registered under the given id. An id without a task is no error
  // and leaves the flags of other tasks alone, which is why "llama" comes first here.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  t.studio->active_tasks.tasks["comfy"] = flag;
  EXPECT_EQ(t.fails("pause", {{"id", "llama"}}), "ok: {}");
  EXPECT_FALSE(*flag);
  EXPECT_EQ(t.fails("pause", {{"id", "comfy"}}), "ok: {}");
  EXPECT_TRUE(*flag);

  EXPECT_EQ(t.fails("open_data"), "ok: {}");
  EXPECT_EQ(t.opened, std::vector<fs::path>{t.scratch.path()});

  // A canvas workflow shows the folder of its canvas file.
  testing::write_file(t.scratch / "picked/c.json", R"({"nodes":[{"id":1,"type":"SaveImage"}],"links":[]})");
  auto canvas = import_workflow_file(*t.studio, t.scratch / "picked/c.json");
  ASSERT_TRUE(canvas.ok()) << canvas.error().chain();
  EXPECT_EQ(t.fails("open_canvas", {{"id", canvas->id}}), "ok: {}");
  // The opened path is compared in canonical form, since the scratch folder may itself be reached
  // through a link. The file is found by id and revision, both taken from the import.
  EXPECT_EQ(t.opened.back(), fs::canonical(user_workflow_path(t.studio->data_dir(), canvas->id, canvas->revision)));
  EXPECT_EQ(t.fails("open_canvas", {{"id", "local-none"}}), "找不到工作流");
}

// Workflow removal.
struct Removal : Opened {
  // Builds two workflows, a source record for "w" only, and two model records. The models differ
  // in who uses them, which decides whether an uninstall may remove them.
  Removal() {
    for (const char* id : {"w", "other"}) {
      Workflow w;
      w.id = id;
      w.name = std::string("名") + id;
      EXPECT_TRUE(store().put_text("workflow", id, write_workflow(w).value()).ok());
    }
    EXPECT_TRUE(store().put_text("workflow-source", "w", "{}").ok());
    for (const char* id : {"only", "shared"}) {
      Model m{std::string("loras:") + id, std::string(64, id[0]), std::string(id) + ".safetensors", "loras",
              "safetensors", 1};
      EXPECT_TRUE(put_record(store(), "model", m.id, m,
                             [](const Model& v) -> Result<std::string> { return write_model(v); }).ok());
    }
    // "only" belongs to "w" alone and "shared" to both workflows. "missing" is referenced but has
    // no model record, so an uninstall has to cope with a reference that leads nowhere.
    services->refs["w"] = {"loras:missing", "loras:only", "loras:shared"};
    services->refs["other"] = {"loras:shared"};
    testing::write_file(folder() / "1" / "workflow.json", "{}");
  }
  fs::path folder() { return studio->data_dir() / "workflows" / "user" / "w"; }
  // The status doubles as the job's id, so jobs of different status can exist side by side and a
  // test can remove one by its status.
  void job(const char* status) {
    Job j;
    j.id = status;
    j.workflow.id = "w";
    j.status = status;
    ASSERT_TRUE(put_record(store(), "job", j.id, j, write_job).ok());
  }
  bool has(const char* kind, const char* id) { return store().get(kind, id).value().has_value(); }
};

// Jobs that are "uncertain" or "failed" do not block the removal.
TEST(WorkflowRemoval, RemovesRecordsFolderAndModelsOnlyThisWorkflowUses) {
  Removal t;
  t.job("uncertain");
  t.job("failed");
  auto r = t.act("uninstall_workflow", {{"id", "w"}, {"remove_models", true}});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  // The reply lists file names, not model ids. "loras:missing" appears in neither list, because it
  // has no record to remove or to skip.
  EXPECT_EQ(json::write(*r),
            R"({"name":"名w","removed_models":["only.safetensors"],"skipped_shared_models":["shared.safetensors"],)"
            R"("uninstalled":"w"})");
  EXPECT_FALSE(t.has("workflow", "w"));
  EXPECT_FALSE(t.has("workflow-source", "w"));
  EXPECT_TRUE(t.has("workflow", "other"));
  EXPECT_FALSE(t.has("model", "loras:only"));
  EXPECT_TRUE(t.has("model", "loras:shared"));
  EXPECT_FALSE(fs::exists(t.folder()));
}

// Only the boolean true asks for model removal; the string "yes" counts as no. The reply then
// leaves both lists empty, even though one of the models is shared.
TEST(WorkflowRemoval, KeepsModelsUnlessAskedAndNeverFollowsALinkedFolder) {
  Removal t;
  Scratch elsewhere;
  testing::write_file(elsewhere / "keep.txt", "keep");
  fs::remove_all(t.folder());
  // The workflow's folder becomes a link to a folder outside the studio. Uninstalling may drop the
  // link but must leave the target's contents, which "keep.txt" proves.
  fs::create_directory_symlink(elsewhere.path(), t.folder());
  auto r = t.act("uninstall_workflow", {{"id", "w"}, {"remove_models", "yes"}});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ((*r)["removed_models"], Value::array());
  EXPECT_EQ((*r)["skipped_shared_models"], Value::array());
  EXPECT_TRUE(t.has("model", "loras:only"));
  EXPECT_FALSE(t.has("workflow", "w"));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

TEST(WorkflowRemoval, RefusalsChangeNothing) {
  Removal t;
  // Asks for models too, so that a refusal which came too late would show as a missing model at
  // the end.
  const Value args = {{"id", "w"}, {"remove_models", true}};
  {
    // The action runs on this same thread, so it has to try the lock and give up; waiting for it
    // would never end.
    std::lock_guard busy(t.studio->operation_lock);
    EXPECT_EQ(t.fails("uninstall_workflow", args), "另一项维护操作正在进行");
  }
  // The entry alone marks a download as active; its flag may be null. It is cleared below so that
  // the later refusals are reached.
  t.studio->active_tasks.tasks["comfy"] = nullptr;
  EXPECT_EQ(t.fails("uninstall_workflow", args), "有下载任务正在进行，完成后再卸载工作流");
  t.studio->active_tasks.tasks.clear();
  EXPECT_EQ(t.fails("uninstall_workflow", {{"id", "nope"}}), "找不到指定工作流");
  for (const char* status : {"queued", "preparing", "submitting", "running"}) {
    t.job(status);
    EXPECT_EQ(t.fails("uninstall_workflow", args), "该工作流有正在运行或排队中的任务，请先取消后再卸载") << status;
    // Each job is removed again, so the next round proves that its own status blocks the
    // uninstall.
    ASSERT_TRUE(t.store().remove("job", status).ok());
  }
  EXPECT_TRUE(t.has("workflow", "w"));
  EXPECT_TRUE(t.has("model", "loras:only"));
  EXPECT_TRUE(fs::exists(t.folder()));
}

// A running job holds the operation lock for its whole run: the actions it
// rules out answer at once, and stopping the chat engine does not wait.
TEST(EngineActions, AnswerAtOnceWhileAJobHoldsTheStudio) {
  // The job record and the held lock together imitate a running job. The actions are called on the
  // thread that holds the lock, so one that waited for it would hang the test and not just fail
  // the time limit.
  Opened t;
  Job j;
  j.id = "running";
  j.workflow.id = "w";
  j.status = "running";
  ASSERT_TRUE(put_record(t.store(), "job", j.id, j, write_job).ok());
  std::lock_guard job_run(t.studio->operation_lock);
  struct Case {
    const char* action;
    Value args;
    const char* answer;
  };
  const Case cases[] = {
      {"stop_engine", {{"kind", "comfy"}}, "请先取消或等待队列任务结束"},
      {"stop_engine", {{"kind", "tela"}}, "请先取消或等待队列任务结束"},
      {"start_comfy", {{"cpu", true}}, "请等待本地任务结束后再切换到 CPU"},
      {"chat", {{"text", "你好"}}, "请先等待本地工作流结束"},
      {"stop_engine", {{"kind", "llama"}}, "ok: {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + json::write(c.args));
    auto began = std::chrono::steady_clock::now();
    // The first four calls are refused because of the job, each in its own words. Stopping "llama"
    // succeeds, since it does not depend on the operation lock.
    EXPECT_EQ(t.fails(c.action, c.args), c.answer);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  }
  EXPECT_TRUE(t.studio->chat_stop) << "the llama stop told a chat to stop";
}

// A chat waiting for the studio (another operation holds it) ends at a stop.
TEST(EngineActions, AStopEndsAChatThatWaitsForItsTurn) {
  Opened t;
  // The lock is held but no job record exists, unlike in the test above, so the chat is not
  // refused and waits for its turn instead.
  std::unique_lock other(t.studio->operation_lock);
  std::thread stop([&] {
    // The delay gives the chat time to start waiting, so the stop arrives in the middle of the
    // wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    t.studio->chat_stop = true;
  });
  auto began = std::chrono::steady_clock::now();
  // A chat stopped before its turn is a success with an empty reply, not an error.
  EXPECT_EQ(t.fails("chat", {{"text", "你好"}}), "ok: \"\"");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  // The thread uses `t` by reference and a joinable `std::thread` ends the program when destroyed,
  // so it must be joined before the test returns.
  stop.join();
}

// Some unset fields stay in the reply as null ("width", "queue_error") and others are left out
// ("audio", "inference_time", "lipsync_trial"). The page can tell the two apart, so a change from
// one to the other changes the reply format.
TEST(ReplyViews, OptionalKeysAreOmittedOrNullAsTheViewSays) {
  Asset a;
  a.id = "a";
  a.path = "/r/a.png";
  Value asset = asset_view_json(a).value();
  EXPECT_TRUE(asset["width"].is_null() && asset.contains("width"));
  EXPECT_FALSE(asset.contains("audio"));
  Job j;
  j.outputs.push_back(a);
  Value view = job_view_json(j).value();
  EXPECT_FALSE(view.contains("inference_time"));
  EXPECT_FALSE(view.contains("lipsync_trial"));
  EXPECT_EQ(view["outputs"][0], asset);
  // NaN is a value that is set but that JSON cannot express, so the key is present and null,
  // unlike the unset case above.
  j.inference_time = std::nan("");
  view = job_view_json(j).value();
  EXPECT_TRUE(view.contains("inference_time") && view["inference_time"].is_null());
  EXPECT_EQ(json::write(queue_reply_json({true, std::nullopt})), R"({"queue_error":null,"queued":true})");
}

}  // namespace
}  // namespace tessarix::studio
