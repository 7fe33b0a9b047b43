/*
 * Checks what opening a studio clears away after an earlier run and what it must leave alone. The
 * tests lay out files and store records in a scratch directory, open and shut a host on it through
 * `reopen`, then look at the disk and the store again. They cover staging folders known only by
 * name, scratch paths known only from a record, and histories trimmed to the newest few. Stores
 * opened by a test sit in their own block, so they are closed before the host opens the same
 * directory.
 */
#include "studio-core/host/leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "studio-core/host/studio_host.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/test_support.h"

namespace tessarix::studio {
namespace {
using testing::Scratch;
using testing::write_file;
namespace fs = std::filesystem;

// 36 characters long, which the log count in the history test relies on.
const std::string kUuid = "0f8e1c2a-3b4d-4e5f-8a6b-7c8d9e0f1a2b";

// Dates a file or folder `age` seconds back, so "newest" is well defined.
void age(const fs::path& p, int seconds) {
  // A larger `seconds` means older. Call it after the contents are written, since adding an entry
  // to a folder renews the folder's own time.
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

// Opens and shuts a studio on `dir`, as a restart after a kill would.
void reopen(const fs::path& dir) {
  StudioHost host(dir, dir / "state" / "local-api.json", LocalApiSettings{}, std::nullopt, nullptr);
  // Empty functions rather than unset ones: for an unset entry the host would spawn its real job
  // runner or ComfyUI autostart thread.
  host.set_background({[](std::weak_ptr<Studio>) {}, [](std::weak_ptr<Studio>) {}});
  auto studio = host.open();
  // A failed assertion leaves only this helper, so the calling test still goes on to its own
  // checks.
  ASSERT_TRUE(studio.ok()) << studio.error().chain();
  host.shutdown();
}

TEST(Leftovers, StagingFoldersAKillLeftAreSweptAtOpenAndNothingElse) {
  Scratch s;
  const fs::path dir = s / "studio";
  const fs::path user = dir / "workflows" / "user";
  const fs::path packs = dir / "state" / "comfy-node-packs" / "ab12";
  const fs::path comfy = dir / "runtimes" / "comfy" / "comfy-portable";
  // Each path is a file inside a staging folder, some of them several levels down, so a sweep has
  // to remove whole trees and not just empty folders.
  const std::vector<fs::path> leftovers = {
      user / (".bundle-" + kUuid) / "bundle" / "inputs" / "a.png",
      user / ".cloud-workflow-a1b2c3d4e5f6" / "cloud-workflow-7.zip",
      packs / ".tmpQ7x9Zk" / "unpacked" / "nodes.py",
      comfy / (".1a2b3c4d.extract-" + kUuid) / "ComfyUI" / "main.py",
      dir / "state" / "media-input-Ab3dE9" / "reference-0.png",
      dir / "state" / "tts-input-x1Y2z3" / "spk2" / "reference.wav",
  };
  // Near misses of the swept names: `.tmp-not-staging` has a hyphen where `.tmpQ7x9Zk` has six
  // letters and digits, `.notes.extract-later` ends in no UUID, and `media-input-notes` has a
  // suffix of five letters, not six.
  const std::vector<fs::path> kept = {
      user / "local-abc" / "rev" / "bundle" / "bundle.json",
      packs / "studio-pack-0123456789ab" / "installed",
      packs / ".tmp-not-staging" / "x",
      comfy / "1a2b3c4d" / "ComfyUI" / "main.py",
      comfy / ".notes.extract-later",
      dir / "state" / "media-inputs" / "voice.wav",
      dir / "state" / "media-input-notes" / "x",
  };
  for (const auto& p : leftovers) write_file(p, "x");
  for (const auto& p : kept) write_file(p, "x");

  reopen(dir);

  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p.parent_path())) << p;
  // The loop above looks at the file's direct parent, which for `a.png` is only `inputs`. These
  // three look at the staging folder itself.
  EXPECT_FALSE(fs::exists(user / (".bundle-" + kUuid)));
  EXPECT_FALSE(fs::exists(packs / ".tmpQ7x9Zk"));
  EXPECT_FALSE(fs::exists(comfy / (".1a2b3c4d.extract-" + kUuid)));
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// Folders a run recorded and never got to remove go at the next open; a
// link recorded in a folder's place goes without what it points to.
TEST(Leftovers, RecordedScratchFoldersGoAtTheNextOpen) {
  Scratch s;
  const fs::path dir = s / "studio";
  const fs::path left = s / "tmp" / "tessarix-assistant-a1" / "notes.txt";
  const fs::path elsewhere = s / "elsewhere" / "keep.txt";
  const fs::path link = s / "tmp" / "tessarix-assistant-b2";
  // Named just like the recorded folders, so only the missing record can save it.
  const fs::path unrecorded = s / "tmp" / "tessarix-assistant-c3" / "x";
  // An export's temporary file beside the owner's target, and one whose
  // name the owner has since given to a folder of their own.
  const fs::path part = s / "owner" / ".a-part";
  const fs::path taken = s / "owner" / ".b-part" / "mine.txt";
  for (const auto& p : {left, elsewhere, unrecorded, part, taken}) write_file(p, "x");
  fs::create_directory_symlink(elsewhere.parent_path(), link);
  {
    auto store = StudioStore::open_plain(dir);
    ASSERT_TRUE(store.ok()) << store.error().chain();
    // The last path was never created: a record whose folder is already gone must not make the
    // open fail.
    for (const auto& p : {left.parent_path(), link, s / "tmp" / "gone-already"})
      ASSERT_TRUE(remember_scratch_path(**store, p, ScratchKind::folder).ok());
    for (const auto& p : {part, taken.parent_path()})
      ASSERT_TRUE(remember_scratch_path(**store, p, ScratchKind::file).ok());
  }
  reopen(dir);
  EXPECT_FALSE(fs::exists(left.parent_path()));
  // `symlink_status` looks at the link itself. Following it would mix the answer up with whether
  // the target still exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::exists(unrecorded)) << "only recorded folders are the studio's";
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(taken)) << "a recorded file's name now held by a folder is left alone";
  // Swept once: a folder made again under a recorded name later stays.
  write_file(left, "x");
  // The file is back but its record went with the first sweep, so this open has nothing to act on.
  reopen(dir);
  EXPECT_TRUE(fs::exists(left));
}

TEST(Leftovers, HistoryKeepsWhatIsCurrentAndTheNewestFew) {
  Scratch s;
  const fs::path dir = s / "studio";
  const fs::path comfy = dir / "runtimes" / "comfy" / "comfy-portable";
  const std::vector<std::string> installs = {"00000001", "00000002", "00000003", "00000004", "00000005"};
  // 00000001 is the oldest and the one the engine runs from.
  for (std::size_t i = 0; i < installs.size(); ++i) write_file(comfy / installs[i] / "ComfyUI" / "main.py", "");
  // Gives ages of 1000, 900, 800, 700 and 600 seconds, so `00000005` is the newest.
  for (std::size_t i = 0; i < installs.size(); ++i) age(comfy / installs[i], 1000 - static_cast<int>(i) * 100);

  const int logs = 12;
  for (int i = 0; i < logs; ++i) {
    std::string id = kUuid;
    // Changing the first hex digit gives each log its own id of the same length; this works for up
    // to 16 logs.
    id[0] = "0123456789abcdef"[i];
    write_file(dir / "logs" / ("comfy-" + id + ".log"), "started");
    age(dir / "logs" / ("comfy-" + id + ".log"), 1000 - i);
  }
  write_file(dir / "logs" / "comfy-pack-deps.log", "kept: not a start log");

  {
    auto store = StudioStore::open(dir).value();
    auto spec = [&](const std::string& folder) {
      return RuntimeSpec{folder, comfy / folder / "ComfyUI", comfy / folder / "python", "1", true};
    };
    ASSERT_TRUE(put_record(*store, kRuntimeActiveKind, kEngineComfy, spec("00000001"), write_runtime_spec).ok());
    // Each folder gets a record as well, so the test can tell whether records are dropped together
    // with their folders.
    for (const auto& f : installs)
      ASSERT_TRUE(put_record(*store, runtime_kind(kEngineComfy), f, spec(f), write_runtime_spec).ok());
    // Ids count up in the order of writing, so 0 is the oldest and `kKeptFinishedDownloads + 9`
    // the newest.
    for (std::size_t i = 0; i < kKeptFinishedDownloads + 10; ++i) {
      ASSERT_TRUE(put_transfer(*store, {"workflow-model-" + std::to_string(i), "m", "done", 1, 1, 0, ""}).ok());
    }
    // Neither this one nor the next may fall to the trimming: this has the model prefix but is not
    // done, the next is done but has another prefix.
    ASSERT_TRUE(put_transfer(*store, {"workflow-model-paused", "m", "paused", 1, 2, 0, ""}).ok());
    ASSERT_TRUE(put_transfer(*store, {"comfy-install", "ComfyUI", "done", 1, 1, 0, ""}).ok());
  }

  reopen(dir);

  // The active one and the two newest others.
  EXPECT_TRUE(fs::exists(comfy / "00000001"));
  // Without the active install, four compete for two places; 00000002 and 00000003 are the older
  // pair at 900 and 800 seconds.
  EXPECT_FALSE(fs::exists(comfy / "00000002"));
  EXPECT_FALSE(fs::exists(comfy / "00000003"));
  EXPECT_TRUE(fs::exists(comfy / "00000004"));
  EXPECT_TRUE(fs::exists(comfy / "00000005"));

  auto store = StudioStore::open(dir).value();
  std::vector<std::string> specs;
  auto listed = list_records<RuntimeSpec>(*store, runtime_kind(kEngineComfy), read_runtime_spec);
  ASSERT_TRUE(listed.ok());
  for (const auto& r : *listed) specs.push_back(r.id);
  // Sorted so that the comparison does not depend on the order in which the store lists records.
  std::sort(specs.begin(), specs.end());
  EXPECT_EQ(specs, (std::vector<std::string>{"00000001", "00000004", "00000005"}));

  auto transfers = list_transfers(*store).value();
  std::size_t done = 0;
  bool paused = false, engine = false, newest = false, oldest = false;
  for (const auto& t : transfers) {
    // Adds 1 for a finished model download; the paused one shares the prefix but fails the status
    // test.
    done += t.id.starts_with("workflow-model-") && t.status == "done";
    paused |= t.id == "workflow-model-paused";
    engine |= t.id == "comfy-install";
    newest |= t.id == "workflow-model-" + std::to_string(kKeptFinishedDownloads + 9);
    oldest |= t.id == "workflow-model-0";
  }
  EXPECT_EQ(done, kKeptFinishedDownloads);
  EXPECT_TRUE(paused);
  EXPECT_TRUE(engine);
  EXPECT_TRUE(newest);
  EXPECT_FALSE(oldest);

  std::size_t start_logs = 0;
  // A start log's name has 46 characters: 6 for `comfy-`, 36 for the id and 4 for `.log`.
  // `comfy-pack-deps.log` has 19 and is not counted.
  for (const auto& e : fs::directory_iterator(dir / "logs"))
    start_logs += e.path().filename().string().size() == 46;
  EXPECT_EQ(start_logs, kKeptEngineLogs);
  EXPECT_TRUE(fs::exists(dir / "logs" / "comfy-pack-deps.log"));
}

}  // namespace
}  // namespace tessarix::studio
