#include "studio-core/model_library/model_library.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "studio-core/model_library/model_uninstall.h"
#include "studio-core/store/roots.h"
#include "studio-core/files/file_io.h"
#include "studio-core/testing/test_support.h"
#include "tests/testkit/fifo.h"
#include "tests/testkit/unprivileged.h"
#include "tests/testkit/gguf_file.h"
#include "tests/testkit/safetensors_file.h"

namespace tessarix::studio {
namespace {

using testing::StudioFixture;
using testing::write_file;

// A file of the given 8-byte little-endian header length, then `rest`.
std::string with_header_length(std::uint64_t length, const std::string& rest) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += static_cast<char>((length >> (8 * i)) & 0xFF);
  return s + rest;
}

struct Library : StudioFixture {
  fs::path root() { return load_roots(store()).value().models; }
  fs::path src(const std::string& name, const std::string& bytes) {
    fs::path p = scratch / ("in/" + name);
    write_file(p, bytes);
    return p;
  }
};

TEST(ModelLibrary, ImportPlacesObjectViewIndexAndRecord) {
  Library t;
  auto m = import_model_file(*t.studio, t.src("Model.SafeTensors", testkit::tiny_safetensors()), "loras");
  ASSERT_TRUE(m.ok()) << m.error().chain();
  EXPECT_EQ(m->extension, "safetensors");
  EXPECT_EQ(m->id, "loras:" + m->sha);
  EXPECT_EQ(m->bytes, testkit::tiny_safetensors().size());
  EXPECT_TRUE(is_plain_file(model_object_path(t.root(), m->sha)));
  fs::path view = comfy_view_path(t.root(), *m);
  EXPECT_EQ(view.filename(), "Model--" + m->sha + ".safetensors");
  EXPECT_TRUE(fs::equivalent(view, model_object_path(t.root(), m->sha)));
  EXPECT_EQ(testing::read_file(model_index_path(t.root(), *m)), write_model_pretty(*m));
  auto stored = get_record<Model>(t.store(), "model", m->id, read_model);
  EXPECT_EQ(stored->value(), *m);
  // Nothing is left behind next to the objects.
  for (const auto& e : fs::directory_iterator(t.root() / "objects/sha256"))
    EXPECT_TRUE(e.is_directory()) << e.path();
  // The library's folders are the owner's alone.
  for (const fs::path& f : {t.root(), t.root() / "objects/sha256", view.parent_path(), t.root() / "index"})
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_all) << f;
}

TEST(ModelLibrary, RefusesFilesThatDoNotFitTheirRole) {
  Library t;
  struct Case {
    std::string name, bytes, role, error;
  } cases[] = {
      {"a.gguf", "GGUF0000", "checkpoints", "请选择与分类匹配的 GGUF 或 safetensors 文件"},
      {"a.safetensors", testkit::tiny_safetensors(), "gguf", "请选择与分类匹配的 GGUF 或 safetensors 文件"},
      {"a.safetensors", testkit::tiny_safetensors(), "Loras", "请选择与分类匹配的 GGUF 或 safetensors 文件"},
      {"noext", testkit::tiny_safetensors(), "loras", "请选择与分类匹配的 GGUF 或 safetensors 文件"},
      {"a.safetensors", with_header_length(1, "weights"), "loras", "文件头与模型格式不匹配"},
      {"a.safetensors", with_header_length(100'000'001, "weights"), "loras", "文件头与模型格式不匹配"},
      {"a.gguf", "GGUX0000", "gguf", "文件头与模型格式不匹配"},
      {"a.safetensors", "1234567", "loras", "模型文件不完整"},
  };
  for (const auto& c : cases) {
    auto m = import_model_file(*t.studio, t.src(c.name, c.bytes), c.role);
    ASSERT_FALSE(m.ok()) << c.name << " " << c.role;
    EXPECT_EQ(m.error().text(), c.error) << c.name << " " << c.role;
  }
  EXPECT_EQ(import_model_file(*t.studio, t.scratch / "missing.gguf", "gguf").error().text(),
            "无法打开模型文件");
  // The shortest header, an empty map of tensors, is one the loader opens.
  EXPECT_TRUE(import_model_file(*t.studio, t.src("b.safetensors", with_header_length(2, "{}")), "vae").ok());
}

// A FIFO chosen as a model answers at once and leaves the import lock free.
TEST(ModelLibrary, AFifoIsRefusedWithoutWaiting) {
  Library t;
  fs::create_directories(t.scratch / "in");
  fs::path fifo = t.scratch / "in" / "pipe.gguf";
  ASSERT_TRUE(testkit::make_fifo(fifo));
  auto refused = testkit::answers_beside_fifo(fifo, [&] { return import_model_file(*t.studio, fifo, "gguf"); });
  ASSERT_TRUE(refused) << "the import waited on the FIFO";
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().text(), "无法打开模型文件");
  // The cause is said in the owner's words too.
  EXPECT_EQ(refused->error().chain(), std::string("无法打开模型文件: ") + kTextNotAModelFile);
  EXPECT_TRUE(import_model_file(*t.studio, t.src("after.gguf", testkit::tiny_gguf()), "gguf").ok());
}

// A library object replaced by a FIFO is never opened: re-importing its
// file is refused at once, and the import after it is not held up.
TEST(ModelLibrary, AReimportOverAFifoObjectIsRefusedWithoutWaiting) {
  Library t;
  const std::string bytes = testkit::tiny_safetensors();
  auto first = import_model_file(*t.studio, t.src("one.safetensors", bytes), "loras");
  ASSERT_TRUE(first.ok()) << first.error().chain();
  const fs::path object = model_object_path(t.root(), first->sha);
  fs::remove(object);
  ASSERT_TRUE(testkit::make_fifo(object));
  auto again = testkit::answers_beside_fifo(
      object, [&] { return import_model_file(*t.studio, t.src("two.safetensors", bytes), "loras"); });
  ASSERT_TRUE(again) << "the re-import waited on the FIFO";
  ASSERT_FALSE(again->ok());
  EXPECT_EQ(again->error().chain(), std::string(kTextOccupiedBySpecialFile) + ": " + object.string());
  auto other = testkit::answers_beside_fifo(
      object, [&] { return import_model_file(*t.studio, t.src("other.safetensors", testkit::tiny_safetensors("other")), "vae"); });
  ASSERT_TRUE(other) << "the next import waited";
  EXPECT_TRUE(other->ok()) << other->error().chain();
}

TEST(ModelLibrary, ReimportReusesTheObjectAndKeepsTheFirstName) {
  testkit::run_also_unprivileged([] {
  Library t;
  auto first = import_model_file(*t.studio, t.src("one.safetensors", testkit::tiny_safetensors()), "loras");
  ASSERT_TRUE(first.ok());
  // A re-import is hashed and answered from the library: nothing is written,
  // so it succeeds even where the objects can no longer be written to.
  fs::path object = model_object_path(t.root(), first->sha);
  const fs::path folders[] = {object.parent_path().parent_path(), object.parent_path()};
  for (const auto& f : folders) fs::permissions(f, fs::perms::owner_read | fs::perms::owner_exec);
  auto again = import_model_file(*t.studio, t.src("two.safetensors", testkit::tiny_safetensors()), "loras");
  for (const auto& f : folders) fs::permissions(f, fs::perms::owner_all);
  ASSERT_TRUE(again.ok()) << again.error().chain();
  EXPECT_EQ(*again, *first);
  for (const auto& e : fs::directory_iterator(object.parent_path()))
    EXPECT_EQ(e.path(), object) << "written beside the object";

  auto other_role = import_model_file(*t.studio, t.src("two.safetensors", testkit::tiny_safetensors()), "vae");
  ASSERT_TRUE(other_role.ok());
  EXPECT_EQ(other_role->sha, first->sha);
  EXPECT_TRUE(fs::exists(comfy_view_path(t.root(), *other_role)));
  });
}

TEST(ModelLibrary, AnObjectWithOtherContentIsNeverOverwritten) {
  Library t;
  auto m = import_model_file(*t.studio, t.src("a.safetensors", testkit::tiny_safetensors()), "loras");
  fs::path object = model_object_path(t.root(), m->sha);
  fs::remove(comfy_view_path(t.root(), *m));
  // Same size, other bytes: the lookup compares sizes only, so the record
  // comes back and its view is linked again; the object stays as it is.
  write_file(object, testkit::tiny_safetensors("WEIGHTS"));
  auto same_size = import_model_file(*t.studio, t.src("a.safetensors", testkit::tiny_safetensors()), "loras");
  ASSERT_TRUE(same_size.ok()) << same_size.error().chain();
  EXPECT_EQ(*same_size, *m);
  EXPECT_TRUE(fs::exists(comfy_view_path(t.root(), *m)));
  // Another size: the object is not healthy, and the copy refuses to
  // replace content it does not know.
  write_file(object, testkit::tiny_safetensors("OTHER WEIGHTS"));
  auto again = import_model_file(*t.studio, t.src("a.safetensors", testkit::tiny_safetensors()), "loras");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "已存在的文件哈希不匹配");
  EXPECT_EQ(testing::read_file(object), testkit::tiny_safetensors("OTHER WEIGHTS"));

  fs::remove(object);  // a lost object is copied again
  EXPECT_TRUE(import_model_file(*t.studio, t.src("a.safetensors", testkit::tiny_safetensors()), "loras").ok());
  EXPECT_TRUE(is_plain_file(model_object_path(t.root(), m->sha)));
  EXPECT_EQ(testing::read_file(object), testkit::tiny_safetensors());
}

// A file of a size the library does not hold is copied while it is hashed;
// one that is refused afterwards leaves nothing among the objects, and a
// file of a known size with other content still gets its own object.
TEST(ModelLibrary, OnePassImportsPlaceOnlyWhatIsAccepted) {
  Library t;
  ImportOptions o;
  o.expected_sha = std::string(64, '0');
  auto refused = import_model_file(*t.studio, t.src("a.safetensors", testkit::tiny_safetensors("new size")), "loras", o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "模型 SHA-256 不匹配");
  for (const auto& e : fs::recursive_directory_iterator(t.root() / "objects"))
    EXPECT_TRUE(e.is_directory()) << e.path();

  auto first = import_model_file(*t.studio, t.src("a.safetensors", testkit::tiny_safetensors("new size")), "loras");
  auto same_size = import_model_file(*t.studio, t.src("b.safetensors", testkit::tiny_safetensors("NEW SIZE")), "loras");
  ASSERT_TRUE(first.ok() && same_size.ok());
  EXPECT_NE(first->sha, same_size->sha);
  EXPECT_EQ(testing::read_file(model_object_path(t.root(), first->sha)), testkit::tiny_safetensors("new size"));
  EXPECT_EQ(testing::read_file(model_object_path(t.root(), same_size->sha)), testkit::tiny_safetensors("NEW SIZE"));
}

// Copies keep the source's mode; a read-only source must still copy for a
// user whom the mode binds.
TEST(ModelLibrary, ReadOnlySourcesImportAndCopy) {
  testkit::run_also_unprivileged([] {
    Library t;
    fs::path src = t.src("ro.safetensors", testkit::tiny_safetensors());
    fs::permissions(src, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    auto m = import_model_file(*t.studio, src, "checkpoints");
    ASSERT_TRUE(m.ok()) << m.error().chain();
    fs::path object = model_object_path(t.root(), m->sha);
    EXPECT_EQ(testing::read_file(object), testkit::tiny_safetensors());
    EXPECT_EQ(fs::status(object).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::path dst = t.scratch / "out/ro.bin";
    ASSERT_TRUE(copy_file_verified(src, dst, m->sha).ok());
    EXPECT_EQ(testing::read_file(dst), testkit::tiny_safetensors());
  });
}

// What a killed import or copy left is cleared by the next import, by a
// retried copy and by the next opening of the store; a copy in progress is
// never touched.
TEST(ModelLibrary, TemporaryFilesOfKilledCopiesAreCleared) {
  Library t;
  fs::path objects = t.root() / "objects/sha256";
  const std::string uuid = "0b8e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  fs::path staged = objects / ("." + uuid + ".part");       // an older staging copy
  fs::path in_shard = objects / "ab" / ("." + uuid + ".part");
  fs::path segments = t.scratch / "out" / (".segments-" + uuid);
  fs::path keep = objects / "ab" / ".notes.part";  // not a name the copies use
  for (const fs::path& p : {staged, in_shard, segments / "data", keep}) write_file(p, "partial");

  ASSERT_TRUE(import_model_file(*t.studio, t.src("a.safetensors", testkit::tiny_safetensors()), "loras").ok());
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(in_shard));
  EXPECT_TRUE(fs::exists(keep));

  // A retried copy clears its own folder.
  fs::path src = t.src("f.bin", "content");
  ASSERT_TRUE(copy_file_verified(src, t.scratch / "out/f.bin", sha256_file(src)->hex).ok());
  EXPECT_FALSE(fs::exists(segments));

  // Opening the store clears the objects too.
  write_file(staged, "partial");
  {
    TempFile live(objects / ".1b8e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b.part");
    write_file(live.path(), "being written");
    ASSERT_TRUE(StudioStore::open(t.dir()).ok());
    EXPECT_TRUE(fs::exists(live.path()));
  }
  EXPECT_FALSE(fs::exists(staged));
}

TEST(ModelLibrary, ALinkedStagingFileLeavesStaging) {
  Library t;
  fs::path staged = t.root() / ".incoming/abc-x.safetensors";
  write_file(staged, testkit::tiny_safetensors());
  ImportOptions o;
  o.name = "x.safetensors";
  o.link_source = true;
  auto m = import_model_file(*t.studio, staged, "checkpoints", o);
  ASSERT_TRUE(m.ok()) << m.error().chain();
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(is_plain_file(model_object_path(t.root(), m->sha)));

  o.expected_sha = std::string(64, '0');
  write_file(staged, testkit::tiny_safetensors("other"));
  EXPECT_EQ(import_model_file(*t.studio, staged, "checkpoints", o).error().text(), "模型 SHA-256 不匹配");
}

TEST(ModelLibrary, ViewNames) {
  Model m{"", "abc", "my model (final 2).safetensors", "loras", "safetensors", 0};
  EXPECT_EQ(comfy_view_name(m), "my-model--final-2---abc.safetensors");
  m.name = std::string(80, 'a') + ".safetensors";
  EXPECT_EQ(comfy_view_name(m), std::string(65, 'a') + "--abc.safetensors");
  m.name = "模型.safetensors";
  EXPECT_EQ(comfy_view_name(m), "----abc.safetensors");
  m.name = "back\\slash.safetensors";  // an ordinary character here
  EXPECT_EQ(comfy_view_name(m), "back-slash--abc.safetensors");
}

// A magic or a header length alone is no model: the engine would only find
// out when it loads the file, and the owner would read its log. The header
// is read whole, and the owner is told where the file fails.
TEST(ModelLibrary, AModelIsReadThroughItsHeaderBeforeItIsTaken) {
  Library t;
  const std::string gguf = testkit::tiny_gguf(), safetensors = testkit::tiny_safetensors();
  struct Case {
    std::string name, role, bytes, cause;
  };
  for (const auto& c : std::vector<Case>{
           {"chat.gguf", "gguf", std::string("GGUF\x03\0\0\0", 8), "the header is cut short before its counts"},
           {"chat.gguf", "gguf", "GGUF" + std::string("\x01\0\0\0", 4) + gguf.substr(8), "GGUF version 1 is not 2 or 3"},
           {"chat.gguf", "gguf", gguf.substr(0, 40), "the metadata is cut short at entry 0"},
           {"chat.gguf", "gguf", gguf.substr(0, 8) + std::string(8, '\0') + gguf.substr(16), "the file holds no tensors"},
           {"chat.gguf", "gguf", gguf.substr(0, gguf.size() - 4), "the tensor data is cut short"},
           {"lora.safetensors", "loras", with_header_length(4000, ""),
            "the header length 4000 runs past the end of the file (0 bytes follow it)"},
           {"lora.safetensors", "loras", safetensors.substr(0, 38),
            "the header length 64 runs past the end of the file (30 bytes follow it)"},
           {"lora.safetensors", "loras",
            with_header_length(63, R"({"w":{"dtype":"U8","shape":[400000],"data_offsets":[0,400000]}})") + "weights",
            "tensor `w` ends at byte 400000 past the data (7 bytes)"}}) {
    auto m = import_model_file(*t.studio, t.src(c.name, c.bytes), c.role);
    ASSERT_FALSE(m.ok()) << c.cause;
    EXPECT_EQ(m.error().chain(), "文件头与模型格式不匹配: " + c.cause);
  }
  EXPECT_FALSE(fs::exists(t.root() / "objects" / "sha256")) << "nothing was copied";
  EXPECT_TRUE(import_model_file(*t.studio, t.src("chat.gguf", gguf), "gguf").ok());
  EXPECT_TRUE(import_model_file(*t.studio, t.src("lora.safetensors", safetensors), "loras").ok());
}

TEST(ModelLibrary, GgufModelsHaveNoViewAndResolveToTheirObject) {
  Library t;
  auto m = import_model_file(*t.studio, t.src("llm.gguf", testkit::tiny_gguf()), "gguf");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(fs::exists(t.root() / "views"));
  EXPECT_EQ(model_file_path(*t.studio, *m).value(), model_object_path(t.root(), m->sha));
  fs::remove(model_object_path(t.root(), m->sha));
  EXPECT_EQ(model_file_path(*t.studio, *m).error().text(), "模型文件所在磁盘不可用或文件缺失");
}

TEST(ModelLibrary, VerifiedCopy) {
  Library t;
  fs::path src = t.src("f.bin", "content");
  std::string sha = sha256_file(src)->hex;
  fs::path dst = t.scratch / "out/deep/f.bin";
  ASSERT_TRUE(copy_file_verified(src, dst, sha).ok());
  EXPECT_EQ(testing::read_file(dst), "content");
  EXPECT_TRUE(copy_file_verified(src, dst, sha).ok());  // present and equal
  EXPECT_EQ(copy_file_verified(src, dst, std::string(64, 'f')).error().text(), "已存在的文件哈希不匹配");
  EXPECT_EQ(copy_file_verified(src, t.scratch / "out/g.bin", std::string(64, 'f')).error().text(),
            "复制期间文件内容发生变化");
  EXPECT_FALSE(fs::exists(t.scratch / "out/g.bin"));
  for (const auto& e : fs::directory_iterator(t.scratch / "out"))
    EXPECT_NE(e.path().extension(), ".part");
}

// An export the owner confirmed over an existing name: a regular file is
// replaced whole (a reader of the old one keeps its bytes), anything else is
// refused at once and left as it was.
TEST(ModelLibrary, ReplacingCopyOverwritesOnlyARegularFile) {
  Library t;
  fs::path src = t.src("f.bin", "content");
  std::string sha = sha256_file(src)->hex;
  fs::path out = t.scratch / "export";
  fs::create_directories(out);

  ASSERT_TRUE(copy_file_replacing(t.store(), src, out / "new.bin", sha).ok());
  EXPECT_EQ(testing::read_file(out / "new.bin"), "content");

  testing::write_file(out / "old.bin", "older picture");
  std::ifstream reader(out / "old.bin", std::ios::binary);
  ASSERT_TRUE(copy_file_replacing(t.store(), src, out / "old.bin", sha).ok());
  EXPECT_EQ(testing::read_file(out / "old.bin"), "content");
  std::string before((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(before, "older picture");

  ASSERT_EQ(::mkfifo((out / "pipe.bin").c_str(), 0600), 0);
  fs::create_directory(out / "dir.bin");
  fs::create_symlink(out / "new.bin", out / "link.bin");
  for (const char* name : {"pipe.bin", "dir.bin", "link.bin"}) {
    auto started = std::chrono::steady_clock::now();
    Status s = copy_file_replacing(t.store(), src, out / name, sha);
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error().text(), kTextTargetNotAFile) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << name;
  }
  EXPECT_TRUE(fs::is_fifo(out / "pipe.bin"));
  EXPECT_TRUE(fs::is_directory(out / "dir.bin"));
  EXPECT_TRUE(fs::is_symlink(out / "link.bin"));
  EXPECT_EQ(copy_file_replacing(t.store(), src, out / "other.bin", std::string(64, 'f')).error().text(),
            "复制期间文件内容发生变化");
  for (const auto& e : fs::directory_iterator(out)) EXPECT_NE(e.path().extension(), ".part");
  // Each temporary file was forgotten once it was gone.
  EXPECT_TRUE(t.store().list_entries("scratch-folder", [](std::string_view id, std::string_view) -> Status {
    return Error("still recorded: " + std::string(id));
  }).ok());
}

TEST(ModelUninstall, RemovesViewsIndexAndUnsharedObject) {
  Library t;
  auto a = import_model_file(*t.studio, t.src("a.safetensors", testkit::tiny_safetensors()), "loras").value();
  auto b = import_model_file(*t.studio, t.src("a.safetensors", testkit::tiny_safetensors()), "vae").value();
  fs::path object = model_object_path(t.root(), a.sha);
  auto r = uninstall_model(*t.studio, a.id);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->dump(), R"({"deleted":")" + a.id + R"(","name":"a.safetensors"})");
  EXPECT_FALSE(fs::exists(comfy_view_path(t.root(), a)));
  EXPECT_FALSE(fs::exists(model_index_path(t.root(), a)));
  EXPECT_TRUE(fs::exists(object));  // still shared with b
  ASSERT_TRUE(uninstall_model(*t.studio, b.id).ok());
  EXPECT_FALSE(fs::exists(object));
  EXPECT_EQ(uninstall_model(*t.studio, b.id).error().text(), "找不到指定模型");
}

TEST(ModelUninstall, RefusalsAndUsers) {
  Library t;
  auto a = import_model_file(*t.studio, t.src("a.safetensors", testkit::tiny_safetensors()), "loras").value();
  for (const char* id : {"w1", "w2"})
    ASSERT_TRUE(t.store().put_text("workflow", id, std::string(R"({"id":")") + id +
                                                     R"(","name":"名)" + id + R"(","revision":"1"})").ok());
  t.services->refs["w1"] = {a.id};
  t.services->refs["w2"] = {a.id};
  EXPECT_EQ(uninstall_model(*t.studio, a.id).error().text(),
            "该模型仍被以下工作流依赖，无法卸载：名w2、名w1");
  t.services->refs.clear();
  {
    std::lock_guard busy(t.studio->operation_lock);
    EXPECT_EQ(uninstall_model(*t.studio, a.id).error().text(), "另一项维护操作正在进行");
  }
  t.studio->active_tasks.tasks["x"] = nullptr;
  EXPECT_EQ(uninstall_model(*t.studio, a.id).error().text(), "有下载任务正在进行，完成后再卸载模型");
  t.studio->active_tasks.tasks.clear();
  EXPECT_EQ(uninstall_model(*t.studio, "LORAS:" + a.sha).error().text(), "找不到指定模型");
}

TEST(ModelUninstall, ANameLeavingTheViewsFolderRemovesNothingThere) {
  Library t;
  fs::path outside = t.root() / "views/keep.txt";
  write_file(outside, "keep");
  Model m{"loras:x", std::string(64, 'a'), "../../keep.txt", "loras", "safetensors", 1};
  ASSERT_TRUE(put_record(t.store(), "model", m.id, m,
                         [](const Model& v) -> Result<std::string> { return write_model(v); }).ok());
  ASSERT_TRUE(uninstall_model(*t.studio, m.id).ok());
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace
}  // namespace tessarix::studio
