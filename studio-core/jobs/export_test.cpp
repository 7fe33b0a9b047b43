// Exporting a result into a folder of the owner's, killed while it copies.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/util/sha256.h"
#include "platform/process/process.h"
#include "studio-core/host/studio_host.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/store/roots.h"
#include "tests/testkit/programs.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;

StudioHost host_on(const fs::path& data) {
  return StudioHost(data / "studio", data / "studio/state/local-api.json", LocalApiSettings{}, std::nullopt, nullptr);
}

// The name of the first file made in the watched folder, or "" after 20 s.
std::string first_created(int watch) {
  pollfd p{watch, POLLIN, 0};
  if (::poll(&p, 1, 20000) != 1) return "";
  alignas(inotify_event) char buf[4096];
  const ssize_t n = ::read(watch, buf, sizeof buf);
  if (n < static_cast<ssize_t>(sizeof(inotify_event))) return "";
  const auto* e = reinterpret_cast<const inotify_event*>(buf);
  return e->len ? std::string(e->name) : "";
}

// The temporary file a killed export leaves beside the owner's target is
// recorded before it is written, so the next open removes it.
TEST(ExportAsset, AnExportKilledWhileItCopiesLeavesNothingAfterTheNextOpen) {
  const fs::path child = testkit::built_program("export_child");
  ASSERT_FALSE(child.empty());
  testkit::TempDir data;
  const std::string asset_id = "job-1:0";
  {
    StudioHost host = host_on(data.path());
    auto studio = host.open();
    ASSERT_TRUE(studio.ok()) << studio.error().chain();
    // Large enough that the copy is still under way when it is killed;
    // sparse, so it costs no room.
    const fs::path result = load_roots((*studio)->store()).value().results / "assets/job-1/0-big.png";
    fs::create_directories(result.parent_path());
    {
      int fd = ::open(result.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, 96 << 20), 0);
      ::close(fd);
    }
    Job job;
    job.id = "job-1";
    job.status = kJobSucceeded;
    job.workflow.id = "w";
    job.outputs.push_back(Asset{asset_id, "big.png", result, "image", 96u << 20, util::sha256_file(result)->hex,
                                std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(put_record((*studio)->store(), "job", job.id, job, write_job).ok());
    host.shutdown();
  }

  const fs::path owner = data / "owner";
  fs::create_directories(owner);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, owner.c_str(), IN_CREATE), 0);
  platform::ProcessOptions o;
  o.program = child;
  o.args = {data.path().string(), asset_id, (owner / "big.png").string()};
  o.err = platform::Stdio::inherit();
  auto running = platform::spawn_process(o);
  ASSERT_TRUE(running.ok()) << running.error().chain();
  const std::string made = first_created(watch);
  ::kill(running->pid(), SIGKILL);
  (void)running->wait();
  ::close(watch);
  ASSERT_TRUE(made.starts_with(".") && made.ends_with(".part")) << "made: " << made;
  ASSERT_TRUE(fs::exists(owner / made)) << "the copy had ended before the kill";
  EXPECT_FALSE(fs::exists(owner / "big.png"));

  StudioHost again = host_on(data.path());
  ASSERT_TRUE(again.open().ok());
  EXPECT_FALSE(fs::exists(owner / made)) << "the killed export's temporary file stayed";
  again.shutdown();
}

}  // namespace
}  // namespace tessarix::studio
