/*
 * Runs the cleanup against real files in scratch folders. The Moved fixture imports three models
 * and migrates the library, which leaves a full set of copies on an old root; each test then
 * alters either root and looks at the report, the reply and the files that remain. Beyond the
 * normal clean, the tests cover unusable old roots, current copies damaged after the preview, each
 * kind of refusal, lipsync weights and the path check that everything else rests on.
 */
#include "studio-core/model_library/model_cleanup.h"

#include <gtest/gtest.h>

#include <functional>

#include "studio-core/migration/migration.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/test_support.h"
#include "tests/testkit/gguf_file.h"
#include "tests/testkit/safetensors_file.h"

namespace tessarix::studio {
namespace {

using testing::StudioFixture;
using testing::write_file;

// A library on the default models folder, then moved to "disk2": the old
// folder keeps its copies and becomes an old root.
struct Moved : StudioFixture {
  fs::path old_root, new_root;
  Model lora, checkpoint, gguf;

  Moved() {
    write_file(scratch / "in/a.safetensors", testkit::tiny_safetensors("aaaa"));
    write_file(scratch / "in/b.gguf", testkit::tiny_gguf("b"));
    // The lora and the checkpoint come from the same file, so they share one digest and end up in
    // one cleanup entry; the checkpoint is imported second and is therefore the newer record.
    lora = import_model_file(*studio, scratch / "in/a.safetensors", "loras").value();
    checkpoint = import_model_file(*studio, scratch / "in/a.safetensors", "checkpoints").value();
    gguf = import_model_file(*studio, scratch / "in/b.gguf", "gguf").value();
    // Taken in canonical form because the report names old roots that way, and the tests compare
    // paths and ids with it.
    old_root = fs::canonical(dir() / "models");
    auto roots = migrate_model_library(*studio, (scratch / "disk2").string());
    EXPECT_TRUE(roots.ok()) << roots.error().chain();
    new_root = fs::canonical(scratch / "disk2");
  }

  CleanupReport report() {
    auto r = model_cleanup(*studio);
    EXPECT_TRUE(r.ok()) << r.error().chain();
    return r.ok() ? *r : CleanupReport{};
  }
  // Builds a new report on every call, so a test can change the disk and ask again.
  std::optional<CleanupEntry> entry(const std::string& sha) {
    for (auto& e : report().entries)
      if (e.expected_sha == sha) return e;
    return std::nullopt;
  }
  // Keeps the report's order and takes entries that can't be cleaned as well.
  json::Value ids_of(const CleanupReport& r) {
    json::Value ids = json::Value::array();
    for (const auto& e : r.entries) ids.push_back(e.id);
    return ids;
  }
};

// The models folder in use is the only one there has been, so no old root is left to search; the
// reply must still name the current root.
TEST(ModelCleanup, NothingToOfferWhileTheLibraryNeverMoved) {
  StudioFixture t;
  write_file(t.scratch / "a.safetensors", testkit::tiny_safetensors("a"));
  ASSERT_TRUE(import_model_file(*t.studio, t.scratch / "a.safetensors", "loras").ok());
  auto preview = model_cleanup_preview(*t.studio);
  ASSERT_TRUE(preview.ok()) << preview.error().chain();
  EXPECT_EQ((*preview)["current_root"], fs::canonical(t.dir() / "models").string());
  EXPECT_TRUE((*preview)["entries"].empty());
}

TEST(ModelCleanup, ReportGroupsOldCopiesByDigest) {
  Moved t;
  // Unfinished downloads of the same digest on the old root.
  fs::path staged = t.old_root / ".incoming" / (t.lora.sha + "-" + t.lora.name);
  // replace_extension swaps the model's own extension, so the leftovers sit beside the staged name
  // rather than adding a second extension to it.
  write_file(fs::path(staged).replace_extension("part"), "p");
  write_file(fs::path(staged).replace_extension("segments") / "0.done", "1");
  // Put there to be ignored: the lock file must not appear in the removal set below.
  write_file(fs::path(staged).replace_extension("download-lock"), "");

  CleanupReport r = t.report();
  EXPECT_EQ(r.current_root, t.new_root);
  // Three records give two entries, since the lora and the checkpoint share a digest.
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_LT(r.entries[0].expected_sha, r.entries[1].expected_sha);
  auto shared = t.entry(t.lora.sha);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->kind, kLibraryCopyKind);
  EXPECT_EQ(shared->name, t.checkpoint.name);  // the newer record
  EXPECT_TRUE(shared->can_clean);
  // The order counts here: the object first, then the views from the newest record to the oldest.
  EXPECT_EQ(shared->current_files,
            (std::vector<fs::path>{model_object_path(t.new_root, t.lora.sha),
                                   comfy_view_path(t.new_root, t.checkpoint),
                                   comfy_view_path(t.new_root, t.lora)}));
  // A set, so only the members matter. It holds the object, an index and a view path for both
  // records, and the two leftovers.
  RemovalSet want{model_object_path(t.old_root, t.lora.sha),
                  model_index_path(t.old_root, t.lora),
                  model_index_path(t.old_root, t.checkpoint),
                  comfy_view_path(t.old_root, t.lora),
                  comfy_view_path(t.old_root, t.checkpoint),
                  fs::path(staged).replace_extension("part"),
                  fs::path(staged).replace_extension("segments") / "0.done"};
  EXPECT_EQ(shared->removal, want);
  // Rebuilds the id by hand, which pins its format: a change to the parts or the separators shows
  // up here.
  EXPECT_EQ(shared->id, util::sha256_hex(t.old_root.string() + "\n" + kLibraryCopyKind + "\n" +
                                         model_object_path(t.new_root, t.lora.sha).string()));
  auto g = t.entry(t.gguf.sha);
  ASSERT_TRUE(g);
  // A gguf model needs only its object on the current root, as no view is asked for.
  EXPECT_EQ(g->current_files, std::vector<fs::path>{model_object_path(t.new_root, t.gguf.sha)});

  // Only the object left on the old root: still one entry; nothing: none.
  fs::remove(model_index_path(t.old_root, t.gguf));
  // The files still present make up the set; the index removed above just drops out.
  EXPECT_EQ(t.entry(t.gguf.sha)->removal, RemovalSet{model_object_path(t.old_root, t.gguf.sha)});
  fs::remove(model_object_path(t.old_root, t.gguf.sha));
  EXPECT_FALSE(t.entry(t.gguf.sha));

  // A current copy of another size cannot be cleaned.
  fs::remove(comfy_view_path(t.new_root, t.lora));
  // "short" is 5 bytes, fewer than the recorded size. One bad view is enough to block the entry
  // although the object is intact.
  write_file(comfy_view_path(t.new_root, t.lora), "short");
  EXPECT_FALSE(t.entry(t.lora.sha)->can_clean);

  auto preview = model_cleanup_preview(*t.studio);
  ASSERT_TRUE(preview.ok());
  // The gguf entry went away with its last old file, so the shared entry is now the first.
  const json::Value& e = (*preview)["entries"][0];
  // Compared as written text, so an extra or missing field fails as well as a wrong value.
  EXPECT_EQ(json::write(e), json::write(json::Value{{"can_clean", false},
                                                    {"id", shared->id},
                                                    {"kind", kLibraryCopyKind},
                                                    {"name", t.checkpoint.name},
                                                    {"old_root", t.old_root.string()}}));
}

TEST(ModelCleanup, OldRootsThatAreLinksOrNestedAreIgnored) {
  Moved t;
  fs::path link = t.scratch / "link-to-old";
  fs::create_directory_symlink(t.old_root, link);
  fs::create_directories(t.new_root / "inner");
  PathSet set;
  // One path for each ground of refusal: a link, a folder inside the current root, the current
  // root itself, and a folder that contains it.
  for (const fs::path& p : {link, t.new_root / "inner", t.new_root, t.scratch.path()})
    set.insert(p);
  // The default models folder is always an old root; move it out of the way.
  fs::rename(t.old_root, t.scratch / "elsewhere");
  ASSERT_TRUE(t.store().transaction([&](Connection& c) { return save_previous_model_roots(c, set); }).ok());
  // The old path now leads to the real copies through a link. They can still be reached, so the
  // empty report shows that the root was refused and not that the files were missing.
  fs::create_directory_symlink(t.scratch / "elsewhere", t.old_root);
  EXPECT_TRUE(t.report().entries.empty());
}

TEST(ModelCleanup, CleanDeletesOnlyProvenCopies) {
  Moved t;
  fs::path staged = t.old_root / ".incoming" / "workflow-models" / (t.lora.sha + "-" + t.lora.name);
  fs::path segments = fs::path(staged).replace_extension("segments");
  write_file(segments / "data", "d");
  write_file(segments / "segment-mib", "16");
  // The marker with a plus sign has to be recognised, or it would stay behind and keep the folder
  // from being removed.
  write_file(segments / "+16777216.done", "0");
  fs::path lock = fs::path(staged).replace_extension("download-lock");
  write_file(lock, "");
  fs::path other_staged = t.old_root / ".incoming" / (t.gguf.sha + "-" + t.gguf.name);
  fs::path other_segments = fs::path(other_staged).replace_extension("segments");
  write_file(other_segments / "data", "d");
  // An unknown name, which must survive; "data" beside it is deleted, but the folder stays because
  // it is not empty.
  write_file(other_segments / "notes.txt", "kept");

  CleanupReport before = t.report();
  auto reply = clean_model_backups(*t.studio, t.ids_of(before));
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  EXPECT_EQ((*reply)["cleaned"], 2);
  EXPECT_TRUE((*reply)["skipped"].empty());
  // symlink_status looks at the path itself, so a link left dangling after its target was deleted
  // would still count as existing.
  for (const auto& e : before.entries)
    for (const auto& p : e.removal) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_FALSE(fs::exists(segments));                // emptied, then removed
  EXPECT_TRUE(fs::exists(lock));                     // not a leftover
  EXPECT_TRUE(fs::exists(other_segments / "notes.txt"));
  // The files that justified the deletion must all still be there.
  for (const auto& e : before.entries)
    for (const auto& f : e.current_files) EXPECT_TRUE(is_plain_file(f)) << f;
  // The lock file and notes.txt remain on the old root, yet they don't bring an entry back.
  EXPECT_TRUE(t.report().entries.empty());
  // No record changed: the old root stays listed.
  EXPECT_TRUE(load_previous_model_roots(t.store())->contains(t.old_root));
}

TEST(ModelCleanup, CleanSkipsEntriesWhoseCurrentCopyFailsAgain) {
  Moved t;
  CleanupReport before = t.report();
  // Taken while both copies are intact. The ids don't depend on the state of the current files, so
  // they still match after the damage below.
  json::Value ids = t.ids_of(before);
  // After the preview: one current copy vanishes, the other rots in place.
  fs::remove(model_object_path(t.new_root, t.gguf.sha));
  fs::path object = model_object_path(t.new_root, t.lora.sha);
  std::string bytes = testing::read_file(object);
  // Flips one bit of the last byte. The size stays right and can_clean stays true, so only the
  // hash can notice.
  bytes.back() ^= 1;
  write_file(object, bytes);

  auto reply = clean_model_backups(*t.studio, ids);
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  EXPECT_EQ((*reply)["cleaned"], 0);
  std::vector<std::string> skipped = (*reply)["skipped"];
  // The two messages tell the stages apart: the damaged object fails the hash, while the missing
  // one already fails the size comparison in the report.
  std::vector<std::string> want = {t.checkpoint.name + " · 当前目录的模型校验失败，已保留旧文件",
                                   t.gguf.name + " · 当前目录尚无完整副本，已保留旧文件"};
  // Skipped entries follow ascending digest, and the test does not assume which of the two digests
  // is smaller.
  if (t.gguf.sha < t.lora.sha) std::swap(want[0], want[1]);
  EXPECT_EQ(skipped, want);
  // A skipped entry must keep all of its old files.
  for (const auto& e : before.entries)
    for (const auto& p : e.removal) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(ModelCleanup, CleanRefusals) {
  // `arrange` puts the studio into the state to be refused, and `ids` makes the request after
  // that, so it can use the report of the same fixture.
  struct Case {
    const char* what;
    std::function<void(Moved&)> arrange;
    std::function<json::Value(Moved&)> ids;
    std::string error;
  };
  // Real ids for every entry, so the refusal in the busy cases can't come from the id check.
  auto all = [](Moved& t) { return t.ids_of(t.report()); };
  // In the stale case the id has 64 characters like a real one but matches no entry. The remaining
  // cases set one busy mark each, so every test in clean_model_backups is met alone.
  const Case cases[] = {
      {"no ids", [](Moved&) {}, [](Moved&) { return json::Value::array(); },
       "清理列表已变化，请重新检查旧盘文件"},
      {"stale id", [](Moved&) {}, [](Moved&) { return json::Value::array({std::string(64, 'a')}); },
       "清理列表已变化，请重新检查旧盘文件"},
      {"ids not strings", [](Moved&) {}, [](Moved&) { return json::Value::array({1}); },
       "invalid type: integer `1`, expected a string"},
      {"download running", [](Moved& t) { t.studio->download_gate.active = 1; }, all,
       "下载或工作流正在运行，请在任务结束后清理旧盘副本"},
      {"another clean", [](Moved& t) { t.studio->download_gate.closed = true; }, all,
       "下载或工作流正在运行，请在任务结束后清理旧盘副本"},
      {"workflow busy", [](Moved& t) { t.studio->install_hold = true; }, all,
       "下载或工作流正在运行，请在任务结束后清理旧盘副本"},
      {"install task", [](Moved& t) { t.studio->active_tasks.tasks["comfy"] = std::make_shared<std::atomic<bool>>(); },
       all, "下载或工作流正在运行，请在任务结束后清理旧盘副本"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one case's marks from causing the next refusal.
    Moved t;
    c.arrange(t);
    // The report can be built while the studio is busy, because model_cleanup takes none of the
    // holds.
    CleanupReport before = t.report();
    auto reply = clean_model_backups(*t.studio, c.ids(t));
    ASSERT_FALSE(reply.ok()) << c.what;
    EXPECT_EQ(reply.error().text(), c.error) << c.what;
    for (const auto& e : before.entries)
      for (const auto& p : e.removal) EXPECT_TRUE(fs::exists(p)) << c.what << " " << p;
    // A refused clean leaves the mark as it found it.
    EXPECT_EQ(t.studio->download_gate.closed, std::string(c.what) == "another clean") << c.what;
  }

  Moved t;
  std::unique_lock engine(t.studio->operation_lock);
  EXPECT_EQ(clean_model_backups(*t.studio, all(t)).error().text(),
            "下载或工作流正在运行，请在任务结束后清理旧盘副本");
  // Released first, so that the next refusal can only come from the stored job.
  engine.unlock();
  // A job record with status "running" is enough to refuse the clean, even though no task is
  // active in memory.
  ASSERT_TRUE(t.store().put_text("job", "j", write_job([&] {
                                   Job j;
                                   j.id = "j";
                                   j.status = "running";
                                   return j;
                                 }()).value()).ok());
  EXPECT_EQ(clean_model_backups(*t.studio, all(t)).error().text(),
            "下载或工作流正在运行，请在任务结束后清理旧盘副本");
}

TEST(ModelCleanup, LipsyncWeightsOnAnOldRoot) {
  Moved t;
  // The size 5 and the digest both belong to "wwwww", the content written to the old root and
  // later to the new one.
  Weight w{"ckpt", "w.pth", "models/w.pth", 5, util::sha256_hex("wwwww"), {}};
  // This path climbs out of the bundle folder through "..", and no entry may come of it.
  Weight escaping{"ckpt", "x.pth", "../../x.pth", 5, util::sha256_hex("xxxxx"), {}};
  ASSERT_TRUE(t.store().put_text("tessarin-h3-lipsync-v1", kLipsyncProfile,
                                 write_profile(Profile{{w, escaping}})).ok());
  fs::path old_bundle = t.old_root / "workflow-bundles" / kLipsyncProfile;
  write_file(old_bundle / w.path, "wwwww");
  fs::path download = old_bundle / "downloads" / (w.sha256 + "-" + w.name);
  // A finished file and a partial download of the same weight belong to one entry.
  write_file(fs::path(download).replace_extension("part"), "ww");
  write_file(t.scratch / "x.pth", "xxxxx");

  auto e = t.entry(w.sha256);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, kWorkflowModelKind);
  EXPECT_FALSE(e->can_clean);  // the new root has no copy yet
  EXPECT_EQ(e->removal, (RemovalSet{old_bundle / w.path, fs::path(download).replace_extension("part")}));
  EXPECT_FALSE(t.entry(escaping.sha256));

  // The same bytes on the current root make the sizes agree, 5 and 5, and the entry can be
  // cleaned.
  write_file(t.new_root / "workflow-bundles" / kLipsyncProfile / w.path, "wwwww");
  EXPECT_TRUE(t.entry(w.sha256)->can_clean);
  // Asks for the weight alone, so the library entries in the same report must be left as they are.
  auto reply = clean_model_backups(*t.studio, json::Value::array({t.entry(w.sha256)->id}));
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  EXPECT_EQ((*reply)["cleaned"], 1);
  EXPECT_FALSE(fs::exists(old_bundle / w.path));
  EXPECT_TRUE(fs::exists(t.scratch / "x.pth"));
  EXPECT_TRUE(fs::exists(model_object_path(t.old_root, t.lora.sha)));  // not requested
}

TEST(ModelCleanup, ContainedFileMetadata) {
  testing::Scratch s;
  write_file(s / "root/a/f", "12");
  // Made canonical because the scratch folder might itself be reached through a link, and then no
  // path below it would resolve to itself.
  fs::path root = fs::canonical(s / "root");
  write_file(s / "outside", "x");
  // These two links stay inside the root and are refused all the same; the third points outside.
  fs::create_symlink(root / "a/f", root / "a/link");
  fs::create_directory_symlink(root / "a", root / "dirlink");
  fs::create_symlink(s / "outside", root / "out");
  // The root itself is not below the root. "a/../a/f" and "dirlink/f" both reach the real file,
  // but one contains ".." and the other resolves to a different path.
  const std::pair<fs::path, bool> cases[] = {
      {root / "a/f", true},         {root / "a", true},           {root, false},
      {root / "a/../a/f", false},   {root / "a/link", false},
      {root / "dirlink/f", false},  {root / "out", false},        {root / "missing", false},
      {root.parent_path(), false},  {s / "outside", false},
  };
  for (const auto& [path, found] : cases) EXPECT_EQ(contained_file_metadata(root, path).has_value(), found) << path;
  EXPECT_EQ(contained_file_metadata(root, root / "a/f")->size, 2u);
}

}  // namespace
}  // namespace tessarix::studio
