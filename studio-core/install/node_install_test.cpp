#include "studio-core/install/node_install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "studio-core/install/dependency_report.h"
#include "studio-core/install/node_resolution.h"
#include "studio-core/testing/node_pack_testing.h"
#include "studio-core/testing/comfy_studio.h"
#include "studio-core/workflows/workflow_store.h"
#include "tests/fakes/fake_registry.h"

namespace tessarix::studio {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using Value = json::Value;
using testing::api_node;

// The fake ComfyUI runtime and a fake registry whose "comfyui-foo" has
// versions 1.0.0 (FooNode) and 2.0.0 (FooNode, FooOther).
struct NodeInstall : ::testing::Test, testing::ComfyStudio {
  fakes::FakeRegistry reg;
  std::vector<std::string> lines;
  std::shared_ptr<Studio> shared{studio.get(), [](Studio*) {}};

  NodeInstall() {
    testing::use_fake_registry(reg);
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
    set_registry_endpoints_override(std::nullopt);
  }

  std::string import(const Value& graph) { return testing::import_api_graph(*studio, scratch / "wf", graph); }
  std::string install(const std::string& id) {
    lines.clear();
    auto r = install_workflow_nodes(shared, id, RunInputs{}, nullptr, [this](std::string_view l) {
      lines.emplace_back(l);
      return Status{};
    });
    return r.ok() ? "ok" : r.error().chain();
  }
};

TEST_F(NodeInstall, InstallsMissingPacksAndChecksComfyUILoadsThem) {
  const std::string id = import({{"1", api_node("FooNode", {{"cnr_id", "comfyui-foo"}, {"ver", "1.0.0"}})},
                                 {"2", api_node("KSampler")}});
  ASSERT_EQ(install(id), "ok");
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
  const std::string id = import({{"1", api_node("KSampler")}});
  ASSERT_EQ(install(id), "ok");
  EXPECT_THAT(lines, Contains("Registry 未发现需要安装的节点，正在检查本机环境"));
  EXPECT_EQ(lines.back(), "正在重新检查工作流依赖");
  EXPECT_NE(running(), nullptr);
}

TEST_F(NodeInstall, RefusesWhatCannotBeInstalled) {
  struct Case {
    const char* what;
    Value graph;
    std::string want;
  };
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
    EXPECT_EQ(running(), nullptr) << c.what;
    EXPECT_FALSE(fs::exists(node_pack_runtime_dir(*studio, runtime) / "studio-registry-comfyui-foo-1.0.0")) << c.what;
  }
  EXPECT_EQ(install("local-none"), kTextNoWorkflow);
}

}  // namespace
}  // namespace tessarix::studio
