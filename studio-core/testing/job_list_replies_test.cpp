// The replies the tasks page's tests read, made by the real `snapshot` and
// `job` actions over stored jobs: a running job with its report, a finished
// one with an output and a failed one. A reply that differs from its file
// under ui/contract/tasks fails here; TESSARIX_RECORD=1 writes the files
// again, as it does for every recorded reply. The scratch folder reads as "/data" in them and the list's revision
// as 1: both differ from run to run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/json/reader.h"
#include "studio-core/jobs/job_actions.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/fake_machine.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;

struct JobListReplies : ::testing::Test, testing::FakeMachineStudio {
  StudioDesk desk;
  LocalApiState api{dir() / "state/local-api.json", LocalApiSettings{}};
  std::shared_ptr<Studio> none;

  void put(Job j, std::string extra = "") {
    std::string text = write_job(j).value();
    if (!extra.empty()) text.insert(text.size() - 1, "," + extra);
    ASSERT_TRUE(store().put_text("job", j.id, text).ok());
  }

  // The reply as the page gets it, with what differs between runs fixed.
  std::string fixed(const std::string& text) {
    json::Value v = json::parse(text).value();
    if (v.contains("jobs_revision")) v["jobs_revision"] = 1;
    std::string out = json::write(v);
    const std::string from = scratch.path().string();
    for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at)) out.replace(at, from.size(), "/data");
    return json::write(json::parse(out).value());
  }

  void expect_recorded(const std::string& name, const std::string& reply) {
    const fs::path file = fs::path(TX_RECORDED_DIR) / name;
    if (const char* record = std::getenv("TESSARIX_RECORD"); record && std::string(record) == "1") {
      std::ofstream(file, std::ios::binary) << reply << "\n";
      return;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream held;
    held << in.rdbuf();
    EXPECT_EQ(held.str(), reply + "\n") << name << " differs from the back end's reply; TESSARIX_RECORD=1 records it again";
  }
};

TEST_F(JobListReplies, TheTasksPagesRepliesAreTheBackEndsOwn) {
  Job j;
  j.workflow.id = "local-tiny";
  j.workflow.name = "导入的文生图";
  j.workflow.revision = "1";
  j.workflow.graph["2"] = Node{"CLIPTextEncode", {{"text", "a cat"}}};
  j.workflow.graph["9"] = Node{"SaveImage", {{"filename_prefix", "x"}}};
  j.request.prompt = "一只猫";
  j.request.overrides["2.text"] = "a cat";

  auto at = [&](int n, const char* status, const char* message) {
    Job k = j;
    k.id = "00000000-0000-4000-8000-00000000000" + std::to_string(n);
    k.status = status;
    k.message = message;
    k.seed = std::to_string(40 + n);
    k.created = 1760000000 + 100 * (n - 1);
    k.started_at = k.created + 1;
    if (n < 3) k.finished_at = k.created + 9;
    return k;
  };
  Job done = at(1, "succeeded", "本地生成完成");
  done.outputs.push_back(Asset{done.id + ":0", "0-x_00001_.png", dir() / "results/x_00001_.png", "image", 48213,
                               std::string(64, 'f'), 512, 512, std::nullopt});
  put(done);
  put(at(2, "failed", "本地执行失败：节点 5（KSampler）：CUDA error: out of memory"));
  const Job running = at(3, "running", "采样推理中 12/20");
  put(running);
  // The report the runner holds for a running job, beside the message it wrote.
  studio->job_progress.put(running.id, ShownProgress{{"5", 12, 20, "采样推理中", 3, 7}, running.message});

  SnapshotOptions options;
  options.preflight = [] { return TelaPreflight{}; };  // the machine's GPU is not recorded
  auto snapshot = act_snapshot_studio(desk, api, *studio, options);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().chain();
  expect_recorded("studio-snapshot-jobs.json", fixed(std::string(json::raw_json_text(*snapshot).value_or(""))));

  const json::Value args{{"id", running.id}};
  ActionCall call{desk, api, none, *studio, "job", args};
  auto whole = act_job_detail(call);
  ASSERT_TRUE(whole.ok()) << whole.error().chain();
  expect_recorded("studio-job-running.json", fixed(json::write(*whole)));
}

}  // namespace
}  // namespace tessarix::studio
