// The lip-sync card's replies, recorded from the real command router: the
// workflow view of an imported synthetic lip-sync package with nothing
// downloaded and no runtime on the machine, the environment install that
// cannot start here, and the trial whose one weight the loopback hub does
// not serve, with the failed job's view. The hub is the only peer.
//
// Re-record with the other replies:
//   TESSARIX_RECORD=1 ctest --test-dir build -R contract_replies
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "core/util/sha256.h"
#include "core/util/test_switches.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/lipsync/environment_status.h"
#include "studio-core/runtimes/program_probe.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/workflow_view.h"
#include "studio-core/testing/lipsync_testing.h"
#include "tests/contract/quick_jobs.h"
#include "tests/contract/recorder.h"
#include "tests/contract/studio_desk.h"
#include "tests/desktop_doubles/studio_desktop_fixture.h"
#include "tests/fakes/fake_model_hubs.h"
#include "tests/fakes/wait.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::contract {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeModelHub;

constexpr const char* kWithheld = "models/vae/vae.safetensors";

// A desktop with the package imported through `import_workflow`, its
// weights on the loopback hub (one of them never published), and a search
// path the test fills.
struct LipsyncWorld {
  testkit::TempDir dir;
  Normaliser norm{dir.path().string()};
  FakeModelHub hub{FakeModelHub::Flavor::hugging_face};
  studio::Profile profile;
  fs::path bin = dir / "bin";
  desktop::testing::Desktop desktop{dir / "desktop"};
  std::string workflow;
  std::map<std::string, FakeModelHub::File> files;

  LipsyncWorld() {
    studio::clear_program_probes();
    studio::DownloadEndpoints e;
    e.extra_model_origins = {hub.base_url(), hub.file_host_url()};
    studio::set_download_endpoints_override(e);
    for (auto [kind, name, seed] : {std::tuple{"face_detection", "det.pth", 'd'},
                                    {"diffusion", "unet.safetensors", 'u'}, {"vae", "vae.safetensors", 'v'}}) {
      std::string bytes(40000 + seed, seed);
      std::string path = std::string("models/") + kind + "/" + name;
      profile.models.push_back(studio::Weight{kind, name, path, bytes.size(), util::sha256_hex(bytes),
                                              {hub.base_url() + "/owner/lipsync/resolve/main/" + path}});
      files[path] = {bytes};
    }
    publish(kWithheld);
    fs::create_directories(bin);
    desktop.machine.vars["PATH"] = bin.string();
  }
  ~LipsyncWorld() { studio::set_download_endpoints_override(std::nullopt); }

  // The hub's files, all but `withheld`.
  void publish(const std::string& withheld = "") {
    std::map<std::string, FakeModelHub::File> served = files;
    served.erase(withheld);
    hub.commit("owner/lipsync", "main", served);
  }

  ojson studio(const std::string& action, nlohmann::json args = nlohmann::json::object()) {
    return Desk::answer(desktop.studio(action, std::move(args)));
  }
  ojson record(const std::string& action, const std::string& state, nlohmann::json args = nlohmann::json::object(),
               bool refusal_expected = false) {
    return record_reply(norm, reply_folder("studio", action), state, studio(action, std::move(args)), refusal_expected);
  }

  // The package as the owner picks it: a ZIP the import knows by its format.
  void import(const std::string& state) {
    std::string bytes = studio::testing::lipsync_package_bytes(
        profile, "", "", "", {{"bundle.json", R"({"format":"tessarin-h3-lipsync-v1"})"}});
    fs::path zip = dir / "picked" / "lipsync.zip";
    fs::create_directories(zip.parent_path());
    testkit::write_file(zip, bytes);
    std::string accepted = std::getenv("TESSARIX_LIPSYNC_TEST_DIGESTS") ? std::getenv("TESSARIX_LIPSYNC_TEST_DIGESTS") : "";
    ::setenv("TESSARIX_LIPSYNC_TEST_DIGESTS", (accepted + "," + util::sha256_hex(bytes)).c_str(), 1);
    util::enable_test_switches();
    workflow = record("import_workflow", state, {{"path", zip.string()}}).value("id", "");
    ASSERT_FALSE(workflow.empty());
  }
  // The environment's probes, run now: the snapshot shows what they found last.
  void probe_environment() {
    auto& studio = *desktop.host->opened();
    // A refresh an earlier view began would land after this one.
    ASSERT_TRUE(fakes::wait_until([&] {
      std::lock_guard lock(studio.lipsync_status.lock);
      return !studio.lipsync_status.refreshing;
    }, 30s));
    studio::clear_program_probes();
    ASSERT_TRUE(studio::lipsync_status(studio).ok());
  }
  std::string job_status(const std::string& id) {
    return studio::load_job(*desktop.host->opened(), id).value().status;
  }
  bool wait_final(const std::string& id) {
    return fakes::wait_until([&] { return studio::is_final_status(job_status(id)); }, 60s);
  }
};

struct LipsyncReplies : QuickJobs {};

// Imported on a machine without any runtime: every file waiting, every
// component missing; what the dependencies check says of it; the
// environment install, which cannot start without a ComfyUI to reuse.
TEST_F(LipsyncReplies, ImportedWithNothingInPlace) {
  LipsyncWorld w;
  ASSERT_NO_FATAL_FAILURE(w.import("lipsync"));
  ASSERT_NO_FATAL_FAILURE(w.probe_environment());
  ojson snapshot = w.record("snapshot", "lipsync");
  ASSERT_EQ(snapshot["workflows"].size(), 1u);
  const ojson& view = snapshot["workflows"][0]["lipsync"];
  EXPECT_EQ(view["environment"]["comfy"], "missing");
  EXPECT_EQ(view["environment"]["ffmpeg"], "missing");
  for (const auto& file : view["files"]) EXPECT_EQ(file["status"], "waiting") << file.dump();
  ojson deps = w.studio("workflow_dependencies", {{"id", w.workflow}, {"inputs", nlohmann::json::object()}});
  check_reply(reply_folder("studio", "workflow_dependencies"), "lipsync", w.norm.apply(deps));

  w.record("prepare", "lipsync", {{"id", view["environment"]["download_id"].get<std::string>()}});
  ojson item;
  EXPECT_TRUE(fakes::wait_until([&] {
    ojson now = w.studio("snapshot");
    for (const auto& d : now["downloads"])
      if (d["id"] == "lipsync-environment" && d["status"] == "failed") item = d;
    return !item.is_null();
  }, 30s)) << "the environment install never ended";
  w.record("snapshot", "lipsync-environment");
}

// The trial with one weight the hub answers 404 for: the job asked for
// twice is one job, it fails with the count, and the file's row says why.
// Python and FFmpeg are on the search path here, so their rows name them.
// Then a retry of that file alone, which ends with another file missing.
TEST_F(LipsyncReplies, OneWeightFailsAtTheHub) {
  LipsyncWorld w;
  ASSERT_NO_FATAL_FAILURE(w.import("lipsync-failed"));
  for (const char* tool : {"python3", "ffmpeg", "ffprobe"}) {
    std::error_code ec;
    fs::path found = fs::path("/usr/bin") / tool;
    if (!fs::exists(found, ec)) GTEST_SKIP() << "no " << found;
    fs::create_symlink(found, w.bin / tool, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  ojson queued = w.record("lipsync_download", "lipsync", {{"id", w.workflow}, {"retry_files", nullptr}});
  const std::string id = queued.value("id", "");
  EXPECT_EQ(w.studio("lipsync_download", {{"id", w.workflow}, {"retry_files", nullptr}}).value("id", ""), id);
  ASSERT_TRUE(w.wait_final(id));
  ASSERT_EQ(w.job_status(id), "failed");
  ojson job = w.record("job", "lipsync-failed", {{"id", id}});
  EXPECT_EQ(job["message"], "1 项下载失败，点击文件行的问号查看原因。");

  ASSERT_NO_FATAL_FAILURE(w.probe_environment());
  ojson snapshot = w.record("snapshot", "lipsync-failed");
  const ojson& view = snapshot["workflows"][0]["lipsync"];
  EXPECT_EQ(view["environment"]["ffmpeg"], "ready");
  std::map<std::string, std::string> status;
  for (const auto& file : view["files"]) status[file["name"]] = file["status"];
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"det.pth", "completed"}, {"unet.safetensors", "completed"}, {"vae.safetensors", "failed"}}));
  for (const auto& file : view["files"]) {
    if (file["status"] != "failed") continue;
    EXPECT_NE(file["failure_reason"].get<std::string>().find("404"), std::string::npos) << file.dump();
  }

  // Published now, the failed file is retried alone; a file the owner
  // removed meanwhile is still missing, so the retry ends short of a trial.
  w.publish();
  std::error_code ec;
  auto roots = studio::load_roots(w.desktop.host->opened()->store());
  ASSERT_TRUE(roots.ok());
  fs::remove(studio::workflow_bundle_dir(roots->models, w.workflow) / w.profile.models[0].path, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string failed_file;
  for (const auto& file : view["files"])
    if (file["status"] == "failed") failed_file = file["id"];
  ojson retry = w.record("lipsync_download", "lipsync-retry", {{"id", w.workflow}, {"retry_files", {failed_file}}});
  const std::string retried = retry.value("id", "");
  ASSERT_NE(retried, id);
  ASSERT_TRUE(w.wait_final(retried));
  ojson pending = w.record("job", "lipsync-retry", {{"id", retried}});
  EXPECT_EQ(pending["status"], "succeeded");
  EXPECT_EQ(pending["message"], "已重试所选文件，仍有文件待准备");
}

}  // namespace
}  // namespace tessarix::contract
