/*
 * Runs data-root moves against real files in scratch folders, then reads back the store and the
 * disk to see what took effect. The first tests cover the path rewrite that happens when a store
 * is opened or a folder is renamed; the rest call migrate_data_root for the models, results and
 * runtimes roles. The usual shape is to put files and matching records in place, migrate, and
 * compare roots, records and copies. Recorded digests must match the files, since copies are
 * checked against them. Refusals are judged by exact error text and by the store or disk being
 * unchanged.
 */
#include "studio-core/migration/migration.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "studio-core/downloads/segment_cache.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/store/path_rewrite.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/test_support.h"
#include "tests/testkit/fifo.h"
#include "tests/testkit/safetensors_file.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::studio {
namespace {

using testing::Scratch;
using testing::StudioFixture;
using testing::write_file;

// No rewrite is called here: opening the store in the renamed folder does it. Job paths that begin
// with the old folder change at any depth, so old/in/a.wav inside the ref_audios array becomes
// new/in/a.wav. The relative image path and the number n stay as they were, and so does the
// workflow record, although its text also contains the old folder.
TEST(Relocation, AMovedStudioFolderRewritesFromTheRememberedFolder) {
  Scratch s;
  fs::path old_dir = s / "old", new_dir = s / "new";
  {
    // The inner block closes this store before the folder is renamed, so the second open starts
    // from what is on disk.
    auto store = StudioStore::open(old_dir).value();
    ASSERT_TRUE(store->put_text("job", "j1",
                                R"({"outputs":[{"path":")" + (old_dir / "library/assets/j1/out.png").string() +
                                    R"("}],"request":{"image":"rel.png","first_frame":")" +
                                    (old_dir / "in/f.png").string() + R"(","ref_audios":[")" +
                                    (old_dir / "in/a.wav").string() + R"("],"overrides":{"n":3}}})").ok());
    ASSERT_TRUE(store->put_text("workflow", "w", R"({"p":")" + (old_dir / "x").string() + R"("})").ok());
  }
  fs::rename(old_dir, new_dir);
  auto store = StudioStore::open(new_dir).value();
  auto job = nlohmann::json::parse(store->get("job", "j1")->value());
  EXPECT_EQ(job["outputs"][0]["path"], (new_dir / "library/assets/j1/out.png").string());
  EXPECT_EQ(job["request"]["first_frame"], (new_dir / "in/f.png").string());
  EXPECT_EQ(job["request"]["ref_audios"][0], (new_dir / "in/a.wav").string());
  EXPECT_EQ(job["request"]["image"], "rel.png");
  EXPECT_EQ(job["request"]["overrides"]["n"], 3);
  EXPECT_EQ(store->get("workflow", "w")->value(), R"({"p":")" + (old_dir / "x").string() + R"("})");
  EXPECT_EQ(load_roots(*store).value(), roots_under(new_dir));
}

// The store is opened twice at the same place, so nothing has moved, even though the saved models
// root does not exist. Taking a missing root for a moved studio would rewrite paths that become
// right again once the disk is back.
TEST(Relocation, AMissingRootElsewhereIsNotAMovedStudio) {
  Scratch s;
  fs::path dir = s / "studio";
  fs::path usb = s / "usb";  // an unplugged disk: its folder is gone
  {
    auto store = StudioStore::open(dir).value();
    Roots r = roots_under(dir);
    r.models = usb / "models";
    ASSERT_TRUE(store->transaction([&](Connection& c) { return save_roots(c, r); }).ok());
    ASSERT_TRUE(store->put_text("job", "j", R"({"outputs":[{"path":")" + (usb / "models/x").string() + R"("}]})").ok());
  }
  auto store = StudioStore::open(dir).value();
  EXPECT_EQ(load_roots(*store)->models, usb / "models");
  EXPECT_NE(store->get("job", "j")->value().find(usb.string()), std::string::npos);
}

// Calls the rewrite directly, so the roots to store can differ from the plain layout of either
// folder. The path under old/library stays, while old/state/b.png becomes new/state/b.png, and
// old/models is remembered as a previous models root.
TEST(Relocation, KeptFoldersAndPreviousRoots) {
  Scratch s;
  fs::path o = s / "old", n = s / "new";
  fs::create_directories(o / "models");
  auto store = StudioStore::open(n).value();
  ASSERT_TRUE(store->put_text("job", "j", R"({"outputs":[{"path":")" + (o / "library/a.png").string() +
                                              R"("},{"path":")" + (o / "state/b.png").string() + R"("}]})").ok());
  Roots r = roots_under(o);
  r.results = s / "elsewhere";
  ASSERT_TRUE(rewrite_record_paths(*store, o, n, r).ok());
  auto job = nlohmann::json::parse(store->get("job", "j")->value());
  EXPECT_EQ(job["outputs"][0]["path"], (o / "library/a.png").string());
  EXPECT_EQ(job["outputs"][1]["path"], (n / "state/b.png").string());
  EXPECT_EQ(store->get("config", "previous-model-roots")->value(),
            write_path_list({o / "models"}).value());
  ASSERT_TRUE(store->put_text("job", "bad", "not json").ok());
  // One job that does not parse fails the whole rewrite. The roots passed in this call must then
  // not be stored, so results is still the "elsewhere" folder saved by the first call.
  EXPECT_FALSE(rewrite_record_paths(*store, n, s / "third", roots_under(n)).ok());
  EXPECT_EQ(load_roots(*store)->results, s / "elsewhere");
}

// Tests build this as a local object instead of using TEST_F, so one test can hold two studios, or
// build a new one inside a lambda. models() reads the store on each call: after a successful move
// it gives the new root, so the old one must be taken beforehand.
struct Migration : StudioFixture {
  fs::path models() { return load_roots(store()).value().models; }
};

// The mode is replaced, not added to: the file ends up as 0444, with no write bit and no execute
// bit.
void make_read_only(const fs::path& p) {
  fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// Library objects and weights are read-only; moving them must still work
// for a user whom that binds.
TEST(ModelMigration, CopiesTheLibraryAndSwitchesRoots) {
  // Root ignores write bits, so a run as root alone would prove nothing about read-only files. The
  // body builds its own fixture and shares no state between runs.
  testkit::run_also_unprivileged([] {
    Migration t;
    write_file(t.scratch / "a.safetensors", testkit::tiny_safetensors("a"));
    make_read_only(t.scratch / "a.safetensors");
    auto m = import_model_file(*t.studio, t.scratch / "a.safetensors", "loras").value();
    // Taken before the move, because models() gives the new root afterwards. It is canonical
    // because the stored list of previous roots is searched for this exact path below.
    fs::path old = fs::canonical(t.models());
    fs::path bundle = old / "workflow-bundles" / kLipsyncProfile;
    write_file(bundle / "weights/w.bin", "weight");
    make_read_only(bundle / "weights/w.bin");
    // The record has to describe the file truthfully for the copy to be accepted: "weight" is 6
    // bytes long and the digest is computed from the file itself.
    Weight w{"model", "w.bin", "weights/w.bin", 6, sha256_file(bundle / "weights/w.bin")->hex, {}};
    ASSERT_TRUE(put_record(t.store(), "tessarin-h3-lipsync-v1", kLipsyncProfile, Profile{{w}},
                           [](const Profile& p) -> Result<std::string> { return write_profile(p); })
                    .ok());

    auto roots = migrate_data_root(*t.studio, "models", (t.scratch / "disk2/lib").string());
    ASSERT_TRUE(roots.ok()) << roots.error().chain();
    // canonical fails on a path that does not exist, so this can be resolved only after the
    // migration has created disk2/lib.
    fs::path target = fs::canonical(t.scratch / "disk2/lib");
    EXPECT_EQ(roots->models, target);
    EXPECT_TRUE(is_plain_file(model_object_path(target, m.sha)));
    EXPECT_TRUE(fs::exists(comfy_view_path(target, m)));
    EXPECT_EQ(testing::read_file(target / "workflow-bundles" / kLipsyncProfile / "weights/w.bin"),
              "weight");
    EXPECT_TRUE(is_plain_file(model_object_path(old, m.sha)));  // never deleted
    EXPECT_TRUE(load_previous_model_roots(t.store())->contains(old));
    EXPECT_EQ(t.services->comfy_stops, 1);
    // The models root is now the target, so its own subfolder overlaps the source. The engine
    // count is checked above, before these two refused calls.
    EXPECT_EQ(migrate_data_root(*t.studio, "models", (target / "sub").string()).error().text(),
              "源模型库与目标目录不可重叠");
    EXPECT_EQ(migrate_data_root(*t.studio, "other", (t.scratch / "x").string()).error().text(),
              "未知数据目录");
  });
}

// A marker that claims more than its segment holds is not trusted: the
// segment counts as not started, so there is no progress to carry over.
TEST(ModelMigration, SegmentMarkersBeyondTheirSegmentCountAsNothing) {
  Migration t;
  fs::create_directories(t.models());
  fs::path old = fs::canonical(t.models());
  // No finished file exists for this weight, so the digest only has to be 64 characters long; it
  // also names the download folder.
  Weight w{"model", "w.bin", "weights/w.bin", 10, std::string(64, 'a'), {}};
  ASSERT_TRUE(put_record(t.store(), "tessarin-h3-lipsync-v1", kLipsyncProfile, Profile{{w}},
                         [](const Profile& p) -> Result<std::string> { return write_profile(p); })
                  .ok());
  fs::path key = fs::path("downloads") / (w.sha256 + "-" + w.name);
  fs::path cache = segments_folder(old / "workflow-bundles" / kLipsyncProfile / key);
  // The data file has the full 10 bytes, and a 4 MiB segment is larger than that, so segment 0
  // spans at most 10 bytes. The marker's 999 is beyond it. The migration still succeeds; the
  // marker is simply not carried over.
  write_file(cache / "data", "0123456789");
  write_file(cache / "segment-mib", "4");
  write_file(cache / "0.done", "999");
  auto roots = migrate_data_root(*t.studio, "models", (t.scratch / "disk2").string());
  ASSERT_TRUE(roots.ok()) << roots.error().chain();
  fs::path moved = segments_folder(roots->models / "workflow-bundles" / kLipsyncProfile / key);
  EXPECT_FALSE(fs::exists(moved / "0.done"));
}

// The first studio has no model records, so pointing it at the second studio's library takes over
// the records found there. The adopted record must equal the imported one in full, not just share
// its id.
TEST(ModelMigration, AnEmptyStudioAdoptsTheTargetsIndex) {
  Migration t;
  Migration other;
  write_file(other.scratch / "a.safetensors", testkit::tiny_safetensors("a"));
  auto m = import_model_file(*other.studio, other.scratch / "a.safetensors", "vae").value();
  auto roots = migrate_data_root(*t.studio, "models", other.models().string());
  ASSERT_TRUE(roots.ok()) << roots.error().chain();
  auto adopted = get_record<Model>(t.store(), "model", m.id, read_model);
  EXPECT_EQ(adopted->value(), m);
}

// A target whose index names an object that is a FIFO is refused at once,
// with the model named; the studio's imports are not held up by it.
TEST(ModelMigration, ATargetWhoseObjectIsAFifoIsRefusedWithoutWaiting) {
  Migration t;
  Migration other;
  write_file(other.scratch / "a.safetensors", testkit::tiny_safetensors("a"));
  auto m = import_model_file(*other.studio, other.scratch / "a.safetensors", "vae").value();
  const fs::path object = model_object_path(other.models(), m.sha);
  // The object's place is taken by a FIFO while the index still names it. Opening a FIFO for
  // reading normally blocks until a writer appears, so the file type has to be found out without
  // such an open.
  fs::remove(object);
  ASSERT_TRUE(testkit::make_fifo(object));
  // The result has two layers: the outer one says whether the call answered at all, the inner one
  // is the migration's own result. Both are checked, so a hang is told apart from a refusal.
  auto refused = testkit::answers_beside_fifo(
      object, [&] { return migrate_data_root(*t.studio, "models", other.models().string()); });
  ASSERT_TRUE(refused) << "the migration waited on the FIFO";
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().text(), "模型盘文件校验失败：a.safetensors");
  EXPECT_NE(refused->error().chain().find("not a regular file"), std::string::npos) << refused->error().chain();
  write_file(t.scratch / "b.safetensors", testkit::tiny_safetensors("b"));
  // Uses the same studio after the refusal, so anything the failed migration still held that an
  // import needs would show up here.
  auto after = testkit::answers_beside_fifo(
      object, [&] { return import_model_file(*t.studio, t.scratch / "b.safetensors", "vae"); });
  ASSERT_TRUE(after) << "the import after it waited";
  EXPECT_TRUE(after->ok()) << after->error().chain();
}

TEST(ModelMigration, AKilledMigrationLeavesTheOldRootInForce) {
  Migration t;
  // 300 files of over 64 KiB make the copy long enough to be interrupted. The filler letter
  // repeats after 26 files, so the number at the end keeps the contents apart: files 0 and 26 are
  // both filled with "a" but end in "0" and "26", and get different digests.
  for (int i = 0; i < 300; ++i) {
    fs::path f = t.scratch / ("m" + std::to_string(i) + ".safetensors");
    write_file(f, testkit::tiny_safetensors(std::string(64 * 1024, static_cast<char>('a' + i % 26)) + std::to_string(i)));
    ASSERT_TRUE(import_model_file(*t.studio, f, "loras").ok());
  }
  fs::path old = t.models();
  fs::path target = t.scratch / "disk2";
  pid_t pid = fork();
  if (pid == 0) {
    (void)migrate_data_root(*t.studio, "models", target.string());
    // _exit skips destructors and exit handlers. A normal return would let the child tear down its
    // copy of the fixture, whose scratch folder the parent is still using.
    _exit(0);
  }
  while (!fs::exists(target / "objects")) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // The objects folder at the target shows that the copy has begun. SIGKILL cannot be caught, so
  // the child gets no chance to clean up after itself.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that exited normally would have completed the switch or failed by itself, and the
  // checks below would say nothing about an interrupted run.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the migration finished before it was killed";
  // Opened afresh, so the roots come from what the killed process left on disk. The second run
  // then goes to the same, partly filled target and has to cope with what is already there.
  auto store = StudioStore::open(t.dir()).value();
  EXPECT_EQ(load_roots(*store)->models, old);
  Studio again(std::move(store), t.services);
  auto roots = migrate_data_root(again, "models", target.string());
  ASSERT_TRUE(roots.ok()) << roots.error().chain();
  EXPECT_EQ(roots->models, fs::canonical(target));
  // The copy the kill cut short left no temporary file behind.
  for (const auto& e : fs::recursive_directory_iterator(target))
    EXPECT_NE(e.path().extension(), ".part") << e.path();
}

TEST(ResultsMigration, MovesOutputsAndKeepsOutsideFilesUnderTheirJob) {
  testkit::run_also_unprivileged([] {
  Migration t;
  Roots r = load_roots(t.store()).value();
  write_file(r.results / "assets/j1/out.png", "png-bytes");
  write_file(t.scratch / "elsewhere/out.png", "other");
  make_read_only(r.results / "assets/j1/out.png");
  make_read_only(t.scratch / "elsewhere/out.png");
  auto sha = [](const fs::path& p) { return sha256_file(p)->hex; };
  Job job;
  // The recorded sizes are the true ones: "png-bytes" is 9 bytes and "other" is 5. One output lies
  // inside the results root, the other outside it.
  job.id = "j1";
  job.status = "queued";
  job.outputs = {Asset{"j1:0", "out.png", r.results / "assets/j1/out.png", "image", 9,
                       sha(r.results / "assets/j1/out.png"), 1, 1, {}},
                 Asset{"j1:1", "side.png", t.scratch / "elsewhere/out.png", "image", 5,
                       sha(t.scratch / "elsewhere/out.png"), 1, 1, {}}};
  ASSERT_TRUE(put_record(t.store(), "job", "j1", job, write_job).ok());
  auto roots = migrate_data_root(*t.studio, "results", (t.scratch / "res").string());
  ASSERT_TRUE(roots.ok()) << roots.error().chain();
  fs::path target = fs::canonical(t.scratch / "res");
  auto moved = get_record<Job>(t.store(), "job", "j1", read_job)->value();
  EXPECT_EQ(moved.outputs[0].path, target / "assets/j1/out.png");
  // An outside file is placed under assets, then its job's id, then the name from its record. The
  // name side.png is used rather than the source's out.png, which would collide with the first
  // output. The queued status does not block the move and is kept.
  EXPECT_EQ(moved.outputs[1].path, target / "assets/j1/side.png");
  EXPECT_EQ(moved.status, "queued");

  // The path is set outside the results root again, so the new place is built from the recorded
  // name. With "../x.png", assets/j1/../x.png would be assets/x.png, outside the job's own folder,
  // so the name is refused.
  job.outputs[0].name = "../x.png";
  job.outputs[0].path = t.scratch / "elsewhere/out.png";
  ASSERT_TRUE(put_record(t.store(), "job", "j1", job, write_job).ok());
  EXPECT_EQ(migrate_data_root(*t.studio, "results", (t.scratch / "res2").string()).error().text(),
            "结果文件名无效");
  });
}

// The outputs are copied together and flushed once: one that fails its
// digest places none of them and the old root stays; once mended, every
// one moves, and a copy already at the target is kept as it is.
TEST(ResultsMigration, OutputsMoveTogetherOrNotAtAll) {
  testkit::run_also_unprivileged([] {
    Migration t;
    const fs::path results = load_roots(t.store()).value().results;
    const int count = 40;
    for (int i = 0; i < count; ++i) {
      const std::string id = "j" + std::to_string(i);
      const fs::path out = results / "assets" / id / "out.png";
      // Each file has a different length, from 4 bytes for j0 to 4 + 39 * 997 = 38887 bytes for
      // j39, so a mix-up between jobs would change a digest.
      write_file(out, "png-" + std::string(static_cast<std::size_t>(i) * 997, 'x'));
      make_read_only(out);
      Job job;
      job.id = id;
      job.status = "succeeded";
      job.outputs = {Asset{id + ":0", "out.png", out, "image", 1, sha256_file(out)->hex, 1, 1, {}}};
      // Only the last of the 40 jobs gets a digest that does not match, so the other 39 outputs
      // are good and must still not be placed.
      if (i == count - 1) job.outputs[0].sha = std::string(64, '0');  // changed since it was recorded
      ASSERT_TRUE(put_record(t.store(), "job", id, job, write_job).ok());
    }
    const fs::path target = t.scratch / "res";
    auto failed = migrate_data_root(*t.studio, "results", target.string());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "复制期间文件内容发生变化");
    EXPECT_EQ(load_roots(t.store()).value().results, results);
    // Folders may remain at the target after the failure, but no regular file may, neither a
    // finished copy nor a temporary one.
    for (const auto& e : fs::recursive_directory_iterator(target))
      EXPECT_FALSE(e.is_regular_file()) << e.path();

    Job last = get_record<Job>(t.store(), "job", "j" + std::to_string(count - 1), read_job)->value();
    last.outputs[0].sha = sha256_file(last.outputs[0].path)->hex;
    ASSERT_TRUE(put_record(t.store(), "job", last.id, last, write_job).ok());
    // This is exactly j0's content, since its filler has length 0 * 997 = 0. The digest therefore
    // matches, and the file counts as a copy already made.
    write_file(target / "assets/j0/out.png", "png-");
    struct stat before {};
    ASSERT_EQ(::stat((target / "assets/j0/out.png").c_str(), &before), 0);
    auto roots = migrate_data_root(*t.studio, "results", target.string());
    ASSERT_TRUE(roots.ok()) << roots.error().chain();
    struct stat after {};
    ASSERT_EQ(::stat((target / "assets/j0/out.png").c_str(), &after), 0);
    // The same inode means the file was left alone; writing a new copy and renaming it into place
    // would have given another one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    for (int i = 0; i < count; ++i) {
      const std::string id = "j" + std::to_string(i);
      const fs::path moved = fs::canonical(target) / "assets" / id / "out.png";
      EXPECT_EQ(get_record<Job>(t.store(), "job", id, read_job)->value().outputs[0].path, moved);
      EXPECT_EQ(sha256_file(moved)->hex, sha256_file(results / "assets" / id / "out.png")->hex) << id;
      // j0 is left out because its file at the target was written by this test and is still
      // writable. The copies made by the migration keep the read-only mode of their sources.
      if (i > 0) {
        EXPECT_EQ(fs::status(moved).permissions() & fs::perms::owner_write, fs::perms::none) << id;
      }
    }
    for (const auto& e : fs::recursive_directory_iterator(target)) EXPECT_NE(e.path().extension(), ".part") << e.path();
  });
}

// A managed ComfyUI and llama-server under the default runtimes root.
struct Runtimes : StudioFixture {
  fs::path rt;
  RuntimeSpec comfy, llama;
  Runtimes() {
    // Canonical, so that the recorded paths begin with the same text as the resolved runtimes
    // root.
    rt = fs::canonical(dir()) / "runtimes";
    fs::path c = rt / "comfy/0.3/c1";
    write_file(c / "ComfyUI/main.py", "print()");
    write_file(c / "python/python", "py");
    fs::path l = rt / "llama/b9780/l1";
    write_file(l / "bin/llama-server", "elf");
    // The program lies beside the recorded root, not in it: c1/python/python next to c1/ComfyUI. A
    // copy of the root alone would lose the program, so the folder to move is c1.
    comfy = {"c1", c / "ComfyUI", c / "python/python", "0.3", true};
    llama = {"l1", l / "bin", l / "bin/llama-server", "b9780", true};
    put_runtime("runtime-comfy", "c1", comfy);
    put_runtime("runtime-active", "comfy", comfy);
    put_runtime("runtime-llama", "l1", llama);
    put_runtime("runtime-active", "llama", llama);
  }
  void put_runtime(const std::string& kind, const std::string& id, const RuntimeSpec& r) {
    ASSERT_TRUE(put_record(store(), kind, id, r, write_runtime_spec).ok());
  }
  RuntimeSpec get(const std::string& kind, const std::string& id) {
    return get_record<RuntimeSpec>(store(), kind, id, read_runtime_spec)->value();
  }
};

TEST(RuntimesMigration, CopiesTheManagedRuntimesAndSwitchesTheirRecords) {
  testkit::run_also_unprivileged([] {
  Runtimes t;
  // Installed programs are often read-only.
  fs::permissions(t.comfy.program, fs::perms::owner_read | fs::perms::owner_exec);
  make_read_only(t.llama.program);
  // Not managed and outside the runtimes root, so the migration must neither copy it nor change
  // its active record.
  RuntimeSpec tela{"t1", "/opt/tela", "/opt/tela/tela", "1", false};
  t.put_runtime("runtime-active", "tela", tela);
  // What a run killed half-way copied.
  fs::path killed = t.scratch / "disk2/rt/comfy/0.3/.0b8e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b.part";
  write_file(killed / "ComfyUI/main.py", "print()");
  auto roots = migrate_data_root(*t.studio, "runtimes", (t.scratch / "disk2/rt").string());
  ASSERT_TRUE(roots.ok()) << roots.error().chain();
  fs::path target = fs::canonical(t.scratch / "disk2/rt");
  EXPECT_EQ(roots->runtimes, target);
  EXPECT_EQ(load_roots(t.store())->runtimes, target);
  EXPECT_EQ(t.services->comfy_stops, 1);
  EXPECT_EQ(t.services->llama_stops, 1);

  RuntimeSpec comfy = t.get("runtime-active", "comfy");
  // The copy becomes a new version record, and the active record is the same spec. The old id is
  // not reused, so c1 can go on naming the old folder.
  EXPECT_EQ(comfy, t.get("runtime-comfy", "new-comfy"));
  ASSERT_TRUE(path_within(comfy.root, target / "comfy/0.3"));
  EXPECT_EQ(comfy.root.filename(), "ComfyUI");
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(target / "comfy/0.3")) copies.push_back(e.path());
  // The version folder must hold the new copy and nothing else, which also proves that the
  // leftover .part folder placed above is gone.
  EXPECT_EQ(copies, std::vector<fs::path>{comfy.root.parent_path()});
  EXPECT_EQ(testing::read_file(comfy.root.parent_path() / "python/python"), "py");
  RuntimeSpec llama = t.get("runtime-active", "llama");
  EXPECT_EQ(llama, t.get("runtime-llama", "new-llama"));
  EXPECT_TRUE(path_within(llama.program, target / "llama/b9780"));
  EXPECT_TRUE(is_plain_file(llama.program));
  // The old versions and what the studio does not manage keep their paths.
  EXPECT_EQ(t.get("runtime-comfy", "c1"), t.comfy);
  EXPECT_EQ(t.get("runtime-active", "tela"), tela);
  EXPECT_TRUE(is_plain_file(t.comfy.root / "main.py"));
  });
}

TEST(RuntimesMigration, RefusalsLeaveTheStoreAsItWas) {
  // arrange and target are functions because the paths depend on the scratch folder, and every
  // case gets a fixture of its own. Nothing one case changes can reach the next.
  struct Case {
    const char* what;
    std::function<void(Runtimes&)> arrange;
    std::function<std::string(Runtimes&)> target;
    std::string error;
  };
  auto disk2 = [](Runtimes& t) { return (t.scratch / "disk2").string(); };
  const Case cases[] = {
      {"inside the old root", [](Runtimes&) {}, [](Runtimes& t) { return (t.rt / "sub").string(); },
       "源运行库与目标目录不可重叠"},
      {"around the old root", [](Runtimes&) {}, [](Runtimes& t) { return t.dir().string(); },
       "源运行库与目标目录不可重叠"},
      {"llama does not run", [](Runtimes& t) { t.services->version_exit = 1; }, disk2,
       "目标盘 llama-server 无法运行"},
      {"self-check fails", [](Runtimes& t) { t.services->selfcheck_error = "候选 ComfyUI 未输出图像"; },
       disk2, "候选 ComfyUI 未输出图像"},
      {"a link in the runtime",
       [](Runtimes& t) { fs::create_symlink("/etc/hostname", t.comfy.root / "link"); }, disk2,
       "运行库含重定位时无法保留的特殊文件"},
      {"runtime on another disk",
       [](Runtimes& t) {
         // The active runtime is marked as managed but lies outside the runtimes root, so copying
         // that root would not bring it along. The move is refused instead of leaving the active
         // record pointing elsewhere.
         write_file(t.scratch / "other/ComfyUI/main.py", "");
         t.put_runtime("runtime-active", "comfy",
                       RuntimeSpec{"c2", t.scratch / "other/ComfyUI", t.scratch / "other/p", "0.3", true});
       },
       disk2, "运行时位于其他盘，请先将其设为当前版本"},
  };
  for (const auto& c : cases) {
    Runtimes t;
    c.arrange(t);
    // Read after arrange, because one case replaces the active record itself.
    auto before = t.get("runtime-active", "comfy");
    auto roots = migrate_data_root(*t.studio, "runtimes", c.target(t));
    ASSERT_FALSE(roots.ok()) << c.what;
    EXPECT_EQ(roots.error().text(), c.error) << c.what;
    // A fresh studio has no stored roots and works from the defaults, so the mere presence of this
    // record would mean that a switch took place.
    EXPECT_FALSE(t.store().get("config", "roots")->has_value()) << c.what;
    EXPECT_EQ(t.get("runtime-active", "comfy"), before) << c.what;
  }

  // Choosing the root already in force is a success, not an overlap. It returns the current roots
  // and stores nothing.
  Runtimes same;
  auto roots = migrate_data_root(*same.studio, "runtimes", same.rt.string());
  ASSERT_TRUE(roots.ok()) << roots.error().chain();
  EXPECT_EQ(*roots, load_roots(same.store()).value());
  EXPECT_FALSE(same.store().get("config", "roots")->has_value());
  EXPECT_EQ(same.services->comfy_stops, 1);  // the engines stop all the same
}

// A refused request stops no engine and creates no folder, wherever the
// program happens to run from.
TEST(Migration, RefusedRequestsCreateNothing) {
  Migration t;
  // Three levels deep on purpose: "../../../outside/zz" from here leads to scratch/outside/zz,
  // inside the tree that is listed before and after. A folder created by mistake would therefore
  // be seen.
  fs::path cwd = t.scratch / "run/from/here";
  fs::create_directories(cwd);
  fs::path before = fs::current_path();
  fs::current_path(cwd);
  std::string target = (t.scratch / "zz").string();
  // The zero byte is built with an explicit length, since a plain literal would end there. System
  // calls would stop at it too and see only scratch/zz, so such a path has to be refused whole.
  // The byte 0xff can never occur in valid UTF-8.
  struct Case {
    std::string role, path, error;
  } cases[] = {
      {"other", target, "未知数据目录"},
      {"", target, "未知数据目录"},
      {"results", "../../../outside/zz", kTextMigrationPathRelative},
      {"runtimes", "zz", kTextMigrationPathRelative},
      {"models", "", kTextMigrationPathRelative},
      {"models", target + std::string("\0", 1) + "zz", kTextMigrationPathInvalid},
      {"results", target + "\xff", kTextMigrationPathInvalid},
  };
  auto entries = [&] {
    std::vector<fs::path> all;
    for (const auto& e : fs::recursive_directory_iterator(t.scratch.path())) all.push_back(e.path());
    // Directory iteration has no fixed order, so the two listings can be compared only once
    // sorted.
    std::sort(all.begin(), all.end());
    return all;
  };
  auto was = entries();
  for (const auto& c : cases) {
    auto r = migrate_data_root(*t.studio, c.role, c.path);
    ASSERT_FALSE(r.ok()) << c.role << " " << c.path;
    EXPECT_EQ(r.error().text(), c.error) << c.role << " " << c.path;
  }
  // The working folder belongs to the whole process, so it is put back for the tests that run
  // after this one.
  fs::current_path(before);
  EXPECT_EQ(entries(), was);
  EXPECT_EQ(t.services->comfy_stops, 0);
}

TEST(Migration, RefusedWhileWorkRuns) {
  Migration t;
  // The entry holds no task at all; its presence in the map is enough to count as running work.
  t.studio->active_tasks.tasks["comfy"] = nullptr;
  EXPECT_EQ(migrate_data_root(*t.studio, "results", (t.scratch / "r").string()).error().text(),
            "请在任务和下载停止后迁移");
  // Cleared so that the second refusal can come only from the stored job. A job with status
  // "uncertain" blocks the move, unlike the queued one that moves in the results test.
  t.studio->active_tasks.tasks.clear();
  Job uncertain;
  uncertain.id = "u";
  uncertain.status = "uncertain";
  ASSERT_TRUE(put_record(t.store(), "job", "u", uncertain, write_job).ok());
  EXPECT_EQ(migrate_data_root(*t.studio, "results", (t.scratch / "r").string()).error().text(),
            "请在任务和下载停止后迁移");
  EXPECT_EQ(t.services->comfy_stops, 0);
}

}  // namespace
}  // namespace tessarix::studio
