/*
 * Runs the node step against a fake registry and a fake ComfyUI, and checks what it reports, what
 * it leaves in the runtime and whether the engine was started. NodeInstall begins with a runtime
 * in place, while NodeInstallWithoutComfy has to get one first from a package served by a fake
 * HTTP server. A test imports a workflow, calls install() and compares the returned text, the
 * progress lines and the dependency report. Both fixtures replace settings that live outside them,
 * such as the registry endpoints, and their destructors put these back for the next test.
 */
#include "studio-core/install/node_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/util/sha256.h"
#include "studio-core/install/studio_tasks.h"
#include "studio-core/install/dependency_report.h"
#include "studio-core/install/install_wait.h"
#include "studio-core/install/node_resolution.h"
#include "studio-core/registry/pack_install.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/catalogue.h"
#include "studio-core/runtimes/hardware.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/runtimes/sdxs.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/node_pack_testing.h"
#include "studio-core/testing/comfy_package.h"
#include "studio-core/testing/comfy_studio.h"
#include "studio-core/workflows/workflow_store.h"
#include "tests/fakes/fake_registry.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/safetensors_file.h"

namespace tessarix::studio {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using Value = json::Value;
using namespace std::chrono_literals;
using testing::api_node;

// The fake ComfyUI runtime and a fake registry whose "comfyui-foo" has
// versions 1.0.0 (FooNode) and 2.0.0 (FooNode, FooOther); "comfyui-bar" and
// "comfyui-baz" have one class each, "comfyui-odd" one that its archive
// does not register.
struct NodeInstall : ::testing::Test, testing::ComfyStudio {
  fakes::FakeRegistry reg;
  // Holds the lines of the latest install() alone, since each call clears it first.
  std::vector<std::string> lines;
  // The deleter does nothing because the base class keeps ownership. Bases are built first and
  // destroyed last, so the pointer is valid for this member's whole life.
  std::shared_ptr<Studio> shared{studio.get(), [](Studio*) {}};

  NodeInstall() {
    testing::use_fake_registry(reg);
    testing::add_registry_pack(reg, "comfyui-bar", "Bar", {"BarNode"});
    testing::add_registry_pack(reg, "comfyui-baz", "Baz", {"BazNode"});
    // The last argument is what the archive really registers: the registry promises OddNode, but
    // ComfyUI will load SomethingElse.
    testing::add_registry_pack(reg, "comfyui-odd", "Odd", {"OddNode"}, std::vector<std::string>{"SomethingElse"});
    // Built by hand because this pack needs two versions with different classes; the newer one is
    // listed first.
    auto& foo = reg.add_pack("comfyui-foo", "Foo", "https://github.com/owner/comfyui-foo");
    for (auto [version, classes] : {std::pair<std::string, std::vector<std::string>>{"2.0.0", {"FooNode", "FooOther"}},
                                    {"1.0.0", {"FooNode"}}}) {
      fakes::FakeRegistryVersion v;
      v.version = version;
      v.node_classes = classes;
      v.archive = fakes::fake_pack_zip("ComfyUI-Foo", classes);
      foo.versions.push_back(v);
    }
  }
  ~NodeInstall() override {
    // Without this a later test would still look for the registry of a fixture that is gone.
    set_registry_endpoints_override(std::nullopt);
  }

  std::string import(const Value& graph, const std::string& folder = "wf") {
    return testing::import_api_graph(*studio, scratch / folder, graph);
  }
  // Folds the outcome into one string, "ok" or the full error chain, so a single comparison checks
  // both success and cause. Without a probe it also exercises the step's own fallback for an empty
  // one.
  std::string install(const std::string& id, const CancelProbe& stop = nullptr) {
    lines.clear();
    auto r = install_workflow_nodes(shared, id, RunInputs{}, stop, [this](std::string_view l) {
      // A stop probe may call said() while the install is still running, so writing and counting
      // lines share this mutex.
      std::lock_guard lock(mu);
      lines.emplace_back(l);
      return Status{};
    });
    return r.ok() ? "ok" : r.error().chain();
  }
  long said(std::string_view prefix) {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  // Gives "id status" for each pack in the report's order. A failed report marks the test as
  // failed and yields an empty list.
  std::vector<std::string> pack_states(const std::string& id) {
    std::vector<std::string> out;
    auto report = analyze_workflow_dependencies(*studio, id, RunInputs{});
    EXPECT_TRUE(report.ok()) << report.error().chain();
    if (report.ok())
      for (const auto& e : report->node_packs) out.push_back(e.id + " " + e.status);
    return out;
  }
  // The runtime's pack folders, staging folders included.
  std::vector<std::string> pack_folders() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty range instead of an exception, so this
    // also works before the first install.
    for (const auto& e : fs::directory_iterator(node_pack_runtime_dir(*studio, runtime), ec))
      out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to keep results stable.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::mutex mu;
};

TEST_F(NodeInstall, InstallsMissingPacksAndChecksComfyUILoadsThem) {
  // Asks for 1.0.0 although 2.0.0 exists, so the "Foo 1.0.0" progress line shows that the
  // workflow's own version is used.
  const std::string id = import({{"1", api_node("FooNode", {{"cnr_id", "comfyui-foo"}, {"ver", "1.0.0"}})},
                                 {"2", api_node("KSampler")}});
  ASSERT_EQ(install(id), "ok");
  // The exact list also shows what is absent: no line about preparing ComfyUI, as a runtime
  // exists, and none about an empty registry result, as a pack was found.
  EXPECT_THAT(lines, ElementsAre("正在通过 Comfy Registry 匹配工作流节点", "正在准备 Foo 1.0.0 及其 Python 依赖",
                                 "正在加载自定义节点并核对注册结果", "正在重新检查工作流依赖"));
  EXPECT_TRUE(get("/object_info").contains("FooNode"));
  auto report = analyze_workflow_dependencies(*studio, id, RunInputs{});
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(report->node_packs.size(), 1u);
  EXPECT_EQ(report->node_packs[0].status, "installed");

  // Again: nothing left to install, the load check still runs.
  ASSERT_EQ(install(id), "ok");
  EXPECT_THAT(lines, ElementsAre("正在通过 Comfy Registry 匹配工作流节点", "正在加载自定义节点并核对注册结果",
                                 "正在重新检查工作流依赖"));
}

TEST_F(NodeInstall, BuiltInClassesOnlyStillReloadComfyUI) {
  // KSampler belongs to ComfyUI itself, so the report has no packs and the lookup no issues, which
  // is what brings the "nothing to install" line.
  const std::string id = import({{"1", api_node("KSampler")}});
  ASSERT_EQ(install(id), "ok");
  EXPECT_THAT(lines, Contains("Registry 未发现需要安装的节点，正在检查本机环境"));
  EXPECT_EQ(lines.back(), "正在重新检查工作流依赖");
  // The engine is started even though no pack was installed.
  EXPECT_NE(running(), nullptr);
}

TEST_F(NodeInstall, RefusesWhatCannotBeInstalled) {
  struct Case {
    const char* what;
    Value graph;
    std::string want;
  };
  // The first case fails because no listed pack is installable, and the text carries the pack's
  // detail. In the second, 1.0.0 is noted for comfyui-foo first and 2.0.0 then clashes with it.
  const Case cases[] = {
      {"only unsupported packs",
       {{"1", api_node("Lost", {{"cnr_id", "lost-pack"}})}},
       "未找到可安装的节点包：lost-pack：Comfy Registry 未找到节点包"},
      {"one pack at two versions",
       {{"1", api_node("FooNode", {{"cnr_id", "comfyui-foo"}, {"ver", "1.0.0"}})},
        {"2", api_node("FooOther", {{"cnr_id", "comfyui-foo"}, {"ver", "2.0.0"}})}},
       "工作流要求 Foo 的多个版本，请先统一版本"},
  };
  for (const auto& c : cases) {
    const std::string id = import(c.graph);
    EXPECT_EQ(install(id), c.want) << c.what;
    // Both refusals come before ComfyUI would be started.
    EXPECT_EQ(running(), nullptr) << c.what;
    // The version clash must be found before the first pack goes in, otherwise the 1.0.0 folder
    // would already be there.
    EXPECT_FALSE(fs::exists(node_pack_runtime_dir(*studio, runtime) / "studio-registry-comfyui-foo-1.0.0")) << c.what;
  }
  EXPECT_EQ(install("local-none"), kTextNoWorkflow);
}

TEST_F(NodeInstall, AStopDuringTheSecondPackKeepsTheFirstAndNothingHalfInstalled) {
  const std::string id = import({{"1", api_node("BarNode", {{"cnr_id", "comfyui-bar"}, {"ver", "1.0.0"}})},
                                 {"2", api_node("BazNode", {{"cnr_id", "comfyui-baz"}, {"ver", "1.0.0"}})},
                                 {"3", api_node("FooNode", {{"cnr_id", "comfyui-foo"}, {"ver", "1.0.0"}})}});
  // The stop comes once the second pack's archive has been fetched.
  auto archives = [this] {
    // Counts archive downloads by adding each comparison as 0 or 1, so other registry requests are
    // left out.
    std::size_t n = 0;
    for (const auto& r : reg.http().requests()) n += r.target.ends_with("/node.zip");
    return n;
  };
  // Both conditions are needed: two progress lines show that the second pack has begun, and two
  // downloads show that its archive was requested. The stop then falls inside the second pack.
  const std::string stopped = install(id, [&] { return said("正在准备 ") >= 2 && archives() >= 2; });
  // A third request would mean that the install went on after the stop.
  EXPECT_EQ(archives(), 2u);
  // The space at the end of the prefix matters: the line about preparing the local ComfyUI has
  // none there and is not counted.
  ASSERT_EQ(said("正在准备 "), 2);
  // The test does not assume an order of packs. Each match overwrites the last, so the second
  // pack's line remains.
  std::string second;
  for (const auto& l : lines)
    if (l.starts_with("正在准备 ")) second = l.substr(std::string("正在准备 ").size());
  // "Baz 1.0.0 及其 Python 依赖" is cut at its first space to "Baz", the name that the error starts
  // with.
  second = second.substr(0, second.find(' '));
  EXPECT_TRUE(stopped.starts_with("无法安装 " + second + ": ")) << stopped;
  EXPECT_THAT(stopped, HasSubstr(kTextNodeInstallPaused));
  EXPECT_EQ(running(), nullptr) << "nothing reloaded after a stop";
  std::vector<std::string> states = pack_states(id);
  // The pack finished before the stop still counts as installed; the interrupted one and the one
  // never begun do not.
  EXPECT_EQ(std::count_if(states.begin(), states.end(), [](const std::string& s) { return s.ends_with(" installed"); }), 1)
      << ::testing::PrintToString(states);
  for (const auto& f : pack_folders()) EXPECT_THAT(f, Not(HasSubstr(".tmp"))) << "staging left behind";
  // Agrees with the report on disk: one folder, so the interrupted pack left none behind.
  EXPECT_EQ(pack_folders().size(), 1u) << ::testing::PrintToString(pack_folders());

  // Run again: only the two still missing are installed.
  ASSERT_EQ(install(id), "ok");
  // The pack kept from the first run is skipped, which leaves two of the three.
  EXPECT_EQ(said("正在准备 "), 2);
  EXPECT_THAT(pack_states(id), ElementsAre(HasSubstr(" installed"), HasSubstr(" installed"), HasSubstr(" installed")));
  for (const char* cls : {"BarNode", "BazNode", "FooNode"}) EXPECT_TRUE(get("/object_info").contains(cls)) << cls;

  // A stop that comes after the lookup, with nothing left to install, still
  // ends the step before ComfyUI is reloaded.
  const std::string again = import({{"1", api_node("BarNode", {{"cnr_id", "comfyui-bar"}, {"ver", "1.0.0"}})}});
  // The instance id tells one start of the engine from another, so an unchanged id below proves
  // that no reload took place.
  const std::string instance = running()->instance_id;
  // The probe turns true once a resolution is stored for this workflow. Its pack is already
  // installed, so the check just before the reload ends the run, and the text has no pack name in
  // front.
  EXPECT_EQ(install(again, [&] { return store().get(kResolutionKind, again).value().has_value(); }), kTextInstallPaused);
  EXPECT_EQ(running()->instance_id, instance);
}

TEST_F(NodeInstall, AnUnsupportedPackDoesNotStopTheInstallableOne) {
  const std::string id = import({{"1", api_node("BarNode", {{"cnr_id", "comfyui-bar"}, {"ver", "1.0.0"}})},
                                 {"2", api_node("Lost", {{"cnr_id", "lost-pack"}})}});
  // The unsupported pack is no error here, because one installable pack is enough for the step to
  // go on.
  ASSERT_EQ(install(id), "ok");
  EXPECT_EQ(said("正在准备 "), 1);
  // The pack that was passed over stays visible in the report, so the workflow is not shown as
  // complete.
  EXPECT_THAT(pack_states(id), UnorderedElementsAre("comfyui-bar installed", "lost-pack unsupported"));
}

TEST_F(NodeInstall, AClassComfyUIDoesNotLoadIsNamed) {
  const std::string id = import({{"1", api_node("OddNode", {{"cnr_id", "comfyui-odd"}, {"ver", "1.0.0"}})},
                                 {"2", api_node("BarNode", {{"cnr_id", "comfyui-bar"}, {"ver", "1.0.0"}})}});
  // Only the class that failed to load is named; BarNode, from the other pack, loaded and is not
  // in the text.
  EXPECT_EQ(install(id), "自定义节点已下载，但当前 ComfyUI 未能加载 OddNode。请查看运行环境日志。");
  EXPECT_NE(running(), nullptr);
  EXPECT_TRUE(get("/object_info").contains("SomethingElse"));
  // A failed load check rolls nothing back: both packs stay installed and the engine keeps
  // running.
  EXPECT_THAT(pack_states(id), UnorderedElementsAre("comfyui-bar installed", "comfyui-odd installed"));
}

// A class that the running ComfyUI lacks and no pack entry stands for
// blocks the workflow, named; one a pack entry lists is left to the entry.
TEST_F(NodeInstall, AClassNothingProvidesBlocksTheWorkflowWhileComfyUIRuns) {
  // The three nodes cover the three situations: a class that nothing provides, one built into
  // ComfyUI, and one that a pack entry stands for. No install runs in this test, so BarNode stays
  // unloaded.
  const std::string unknown = import({{"1", api_node("NoSuchNodeClass")}, {"2", api_node("KSampler")},
                                      {"3", api_node("BarNode", {{"cnr_id", "comfyui-bar"}})}});
  const std::string packed = import({{"1", api_node("BarNode", {{"cnr_id", "comfyui-bar"}})}}, "wf-packed");
  auto report = [&](const std::string& id) {
    auto r = analyze_workflow_dependencies(*studio, id, RunInputs{});
    EXPECT_TRUE(r.ok()) << r.error().chain();
    return r.ok() ? dependency_report_json(*r) : Value();
  };

  Value before = report(unknown);
  // With no engine running there is no catalogue to compare with, so the unknown class does not
  // block yet.
  EXPECT_EQ(before["runnable"], true) << "no engine to ask";
  EXPECT_TRUE(before["blocker"].is_null());

  ASSERT_TRUE(start_comfyui(*studio, false).ok());
  Value running = report(unknown);
  EXPECT_EQ(running["runnable"], false);
  // BarNode is missing from the engine as well, but the blocker names just the class without a
  // pack entry.
  EXPECT_EQ(running["blocker"], "当前环境缺少节点 NoSuchNodeClass");
  ASSERT_EQ(running["node_packs"].size(), 1u);
  EXPECT_EQ(running["node_packs"][0]["id"], "comfyui-bar");

  Value listed = report(packed);
  // The missing BarNode does not block by itself, since its entry already tells the user what is
  // needed. The entry is "unresolved" because no registry lookup has run for this workflow.
  EXPECT_EQ(listed["runnable"], true);
  EXPECT_TRUE(listed["blocker"].is_null());
  EXPECT_EQ(listed["node_packs"][0]["status"], "unresolved");
}

// A canvas-only workflow: a loaded image through one node of a registry
// pack into SaveImage; `widgets` are that node's widget values.
Value canvas_with_foo(Value widgets) {
  // Builds one canvas node. Mode 0 is the normal, active mode, so none of the three nodes is muted
  // or bypassed.
  auto node = [](int id, const char* type, Value w, Value inputs, Value props = Value::object()) {
    return Value{{"id", id}, {"type", type}, {"mode", 0}, {"widgets_values", std::move(w)},
                 {"inputs", std::move(inputs)}, {"properties", std::move(props)}};
  };
  // Value::array makes sure of a one-element array; bare braces around a single value can be read
  // as a copy of that value. The link number must match an id in the "links" list below.
  auto in = [](const char* name, int link) { return Value::array({Value{{"name", name}, {"type", "IMAGE"}, {"link", link}}}); };
  // A link lists its id, source node, source slot, target node, target slot and type. So {2, 2, 0,
  // 3, 0, "IMAGE"} joins the first output of FooNode to the first input of SaveImage.
  return Value{{"last_node_id", 3},
               {"nodes", {node(1, "LoadImage", {"in.png", "image"}, Value::array()),
                          node(2, "FooNode", std::move(widgets), in("images", 1),
                               {{"cnr_id", "comfyui-foo"}, {"ver", "1.0.0"}}),
                          node(3, "SaveImage", {"x"}, in("images", 2))}},
               {"links", {{1, 1, 0, 2, 0, "IMAGE"}, {2, 2, 0, 3, 0, "IMAGE"}}},
               {"version", 0.4}};
}

TEST_F(NodeInstall, ACanvasOnlyWorkflowGetsItsGraphOnceItsNodesLoad) {
  struct Case {
    const char* what;
    Value widgets;
    bool converts;
  };
  // The cases differ in one widget value alone. With none there is nothing to map, while the 5 has
  // no known input name, so that canvas cannot become an API graph.
  const Case cases[] = {
      {"the pack's node has no widgets", Value::array(), true},
      {"its widget order is unknown", Value::array({5}), false},
  };
  // Gives each case its own folder, canvas0 and canvas1, so the second import does not overwrite
  // the first file.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = scratch / ("canvas" + std::to_string(n++)) / "workflow.json";
    testkit::write_file(file, json::write(canvas_with_foo(c.widgets)));
    auto imported = import_workflow_file(*studio, file);
    ASSERT_TRUE(imported.ok()) << imported.error().chain();
    // A precondition of the test: with a graph already present the step would skip the conversion
    // and prove nothing.
    ASSERT_TRUE(imported->graph.empty()) << "FooNode is unknown before its pack is installed";
    // Both cases end in "ok", as a canvas that cannot be converted does not fail the node step.
    ASSERT_EQ(install(imported->id), "ok");
    const char* line = "节点安装检查已完成。此画布仍需从 ComfyUI 导出 API JSON 才能试跑。";
    // The hint about exporting API JSON must appear exactly once without a conversion and not at
    // all with one.
    EXPECT_EQ(said(line), c.converts ? 0 : 1);
    EXPECT_EQ(lines.back(), "正在重新检查工作流依赖");
    auto stored = get_record<Workflow>(store(), "workflow", imported->id, read_workflow).value();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->graph.empty(), !c.converts);
    if (c.converts) {
      // The graph is keyed by the canvas node's id as text, so node 2 is found under "2".
      EXPECT_EQ(stored->graph.at("2").class_type, "FooNode");
      EXPECT_TRUE(stored->canvas) << "the canvas stays";
      // Converted once: a later run keeps the stored graph.
      ASSERT_EQ(install(imported->id), "ok");
      EXPECT_EQ(get_record<Workflow>(store(), "workflow", imported->id, read_workflow).value()->graph, stored->graph);
    }
  }
}

// No ComfyUI runtime yet: the node step installs the "comfy" item from the
// catalogue first (or follows the one already running) and then the pack.
struct NodeInstallWithoutComfy : ::testing::Test, testing::ComfyStudio {
  fakes::FakeRegistry reg;
  std::shared_ptr<Studio> shared{studio.get(), [](Studio*) {}};
  testkit::FakeHttpServer server;
  // Has no mutex, unlike NodeInstall: install() passes no stop probe here, and the tests read the
  // lines after it has returned.
  std::vector<std::string> lines;
  std::string url, sha;

  NodeInstallWithoutComfy() : ComfyStudio(nlohmann::json::object(), false) {
    testing::use_fake_registry(reg);
    testing::add_registry_pack(reg, "comfyui-bar", "Bar", {"BarNode"});
    // Shortens the wait between polls so that following an install item does not slow the tests;
    // the destructor sets it back to 400 ms.
    install_wait_poll() = 20ms;
    // The managed ComfyUI's self-check renders with the SDXS model.
    testkit::write_file(scratch / "sdxs.safetensors", testkit::tiny_safetensors());
    auto model = import_model_file(*studio, scratch / "sdxs.safetensors", "checkpoints");
    EXPECT_TRUE(model.ok());
    // Importing the model is not enough: its id also has to be stored under this config key.
    EXPECT_TRUE(studio->store().put_text("config", kSdxsConfigId, write_text_record(model->id)).ok());
    const std::string zip = testing::portable_comfy_package(scratch / "build");
    // This is the one route the server has, so a request for /gone.zip finds nothing and makes the
    // package install fail.
    server.route("GET", "/comfy.zip", testkit::Reply::bytes(200, zip, "application/zip"));
    url = server.base_url() + "/comfy.zip";
    // Taken from the very bytes that are served, so the digest in the catalogue entry matches the
    // download.
    sha = util::sha256_hex(zip);
  }
  ~NodeInstallWithoutComfy() override {
    // Gives running tasks up to 1000 times 10 ms, about ten seconds, to finish before the
    // overrides go, since a task may still be using them. The lock is released before each sleep
    // so that tasks can remove themselves.
    for (int i = 0; i < 1000 && [&] {
           std::lock_guard lock(studio->active_tasks.lock);
           return !studio->active_tasks.tasks.empty();
         }();
         ++i)
      std::this_thread::sleep_for(10ms);
    set_package_catalogue_override(std::nullopt);
    set_registry_endpoints_override(std::nullopt);
    install_wait_poll() = 400ms;
  }
  // Replaces the catalogue with a single entry whose address is the argument. The digest stays
  // that of the good package, so switching between a dead and a working address is all that
  // changes.
  void catalogue(const std::string& at) {
    url = at;
    set_package_catalogue_override(std::vector<PackageEntry>{
        {build, "test", "comfy.zip", {url}, sha, "runtime", 0, DigestRecord::none, "", ""}});
  }
  std::string install(const std::string& id) {
    lines.clear();
    auto r = install_workflow_nodes(shared, id, RunInputs{}, nullptr, [this](std::string_view l) {
      lines.emplace_back(l);
      return Status{};
    });
    return r.ok() ? "ok" : r.error().chain();
  }
  // Chosen from this machine's hardware, so that the single catalogue entry is for the build that
  // suits the machine running the test. Its initializer runs before the constructor body, so
  // catalogue() can rely on it.
  std::string build = choose_comfy_build(check_tela_gpu(), probe_hardware(*studio));
};

TEST_F(NodeInstallWithoutComfy, InstallsComfyUIFirstAndAFailedInstallEndsTheStep) {
  const std::string id = testing::import_api_graph(
      *studio, scratch / "wf", {{"1", api_node("BarNode", {{"cnr_id", "comfyui-bar"}, {"ver", "1.0.0"}})}});
  // The package cannot be fetched: the item is tried twice, its failure ends the step.
  catalogue(server.base_url() + "/gone.zip");
  const std::string failed = install(id);
  EXPECT_NE(failed, "ok");
  // The step passes on the message stored with the failed transfer, with nothing added to it.
  EXPECT_EQ(failed, get_transfer(studio->store(), "comfy").value()->message);
  EXPECT_THAT(lines, Contains("正在准备本机 ComfyUI 环境"));
  EXPECT_THAT(lines, Contains(kTextInstallRecovering));
  EXPECT_EQ(server.requests_to("/gone.zip").size() >= 2, true);
  // The failed attempt must not leave a runtime behind, or the second half of the test would skip
  // the ComfyUI install.
  EXPECT_FALSE(resolve_runtime(*studio, "comfy").value());

  // The same workflow succeeds once the address works, so the stored failure does not block a new
  // attempt.
  catalogue(server.base_url() + "/comfy.zip");
  ASSERT_EQ(install(id), "ok");
  EXPECT_THAT(lines, Contains("正在准备本机 ComfyUI 环境"));
  EXPECT_THAT(lines, Contains("正在准备 Bar 1.0.0 及其 Python 依赖"));
  EXPECT_EQ(get_transfer(studio->store(), "comfy").value()->status, "done");
  auto runtime = resolve_runtime(*studio, "comfy").value();
  ASSERT_TRUE(runtime);
  // Shows that the runtime in use is the one just installed and not some other ComfyUI found on
  // the machine.
  EXPECT_TRUE(runtime->managed);
  auto report = analyze_workflow_dependencies(*studio, id, RunInputs{}).value();
  ASSERT_EQ(report.node_packs.size(), 1u);
  EXPECT_EQ(report.node_packs[0].status, "installed");
}

TEST_F(NodeInstallWithoutComfy, FollowsTheComfyInstallAnotherCallerRuns) {
  catalogue(server.base_url() + "/comfy.zip");
  const std::string id = testing::import_api_graph(
      *studio, scratch / "wf", {{"1", api_node("BarNode", {{"cnr_id", "comfyui-bar"}, {"ver", "1.0.0"}})}});
  // Starts the install under another item id, "comfy-install", and does not wait for it. The true
  // result confirms that this call began the task.
  ASSERT_EQ(start_install_item(shared, "comfy-install").value(), true);
  ASSERT_EQ(install(id), "ok");
  EXPECT_THAT(lines, Contains("正在准备本机 ComfyUI 环境"));
  EXPECT_EQ(get_transfer(studio->store(), "comfy-install").value()->status, "done");
  // The step waits on "comfy", so a second install would have left a transfer record under that
  // id; its absence shows that the running one was followed.
  EXPECT_FALSE(get_transfer(studio->store(), "comfy").value()) << "no second install of its own";
}

}  // namespace
}  // namespace tessarix::studio
