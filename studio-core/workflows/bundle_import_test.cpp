// Bundles built by the tests, sound and hostile, imported into a studio:
// what lands in the revision folder and the store, and that a refused
// bundle leaves no workflow and no model digest behind.
#include "studio-core/workflows/bundle_import.h"

#include <gtest/gtest.h>

#include "core/util/sha256.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/bundle_zip.h"
#include "studio-core/testing/test_support.h"
#include "studio-core/workflows/lipsync_import.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::read_file;
using testing::write_zip;
using testing::ZipEntry;

// Has the file in a folder named after its kind, while the next link has it at the top of the
// repository; both fit kind "checkpoints". They are on different hosts, so one model may list
// both.
const std::string kHf = "https://huggingface.co/pub/repo/resolve/main/checkpoints/m.safetensors";
const std::string kMs = "https://modelscope.cn/models/pub/repo/resolve/master/m.safetensors";
// The form in which the digest of the default manifest, written there in capitals with spaces
// around it, is expected in the store.
const std::string kSha = std::string(64, 'a');

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

template <class R>
std::string text_of(const R& r) {
  // Success becomes "ok", so a bundle accepted by mistake shows up as a plain text difference.
  return r.ok() ? std::string("ok") : r.error().text();
}

// A ComfyUI bundle: a checkpoint, a trial image, one custom pack.
struct Bundle {
  // Not a real ZIP: the import compares the digest of a pack's bytes and does not open it.
  std::string pack = "packed-archive";
  // Node 1 brings a title that must survive and an old `models` list that must go. Node 3 uses the
  // class of the custom pack, and node 2 has no `_meta`, so an unwanted annotation there would
  // show.
  Value graph = Value::parse(R"({
    "1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "m.safetensors"},
          "_meta": {"title": "ckpt", "models": [{"name": "old"}]}},
    "2": {"class_type": "LoadImage", "inputs": {"image": "in.png"}},
    "3": {"class_type": "MyNode", "inputs": {"image": ["2", 0], "model": ["1", 0]}},
    "4": {"class_type": "SaveImage", "inputs": {"images": ["3", 0], "filename_prefix": "x"}}})");
  Value manifest;
  // Appended after the other entries and not keyed by name, so it can add what the map cannot:
  // folders, links and names that conflict.
  std::vector<ZipEntry> extra;
  std::map<std::string, std::string> files;  // entry -> data; replaces the defaults

  Bundle() {
    // The spaces around the name and the digest are there on purpose, to show that both are
    // trimmed. The pack digest is taken from `pack` at this moment, so a test that changes `pack`
    // later must set the digest again.
    manifest = Value{{"format", "rur-evize-comfy-workflow-v1"},
                     {"name", "  我的工作流 "},
                     {"models", Value::array({Value{{"key", "1.ckpt_name"},
                                                    {"kind", "checkpoints"},
                                                    {"name", "m.safetensors"},
                                                    {"urls", {kHf, kMs}},
                                                    {"sha256", "  " + std::string(64, 'A') + " "}}})},
                     {"nodes", {{"my-pack", {{"version", "1.2.3"},
                                             {"sha256", util::sha256_hex(pack)},
                                             {"classes", {"MyNode"}}}}}},
                     {"verification", {{"ran", true}}}};
  }

  void write(const fs::path& path) const {
    // The manifest and the graph are turned into text at this point, so changes made after
    // construction reach the archive.
    std::map<std::string, std::string> entries{{"bundle.json", json::write(manifest)},
                                               {"workflow.api.json", json::write(graph)},
                                               {"inputs/in.png", "png bytes"},
                                               {"nodes/my-pack.zip", pack}};
    for (const auto& [name, data] : files) {
      // The marker removes a default entry; other data replaces the default or adds a new entry.
      if (data == "<none>") {
        entries.erase(name);
      } else {
        entries[name] = data;
      }
    }
    std::vector<ZipEntry> zip;
    for (const auto& [name, data] : entries) zip.push_back({name, data});
    zip.insert(zip.end(), extra.begin(), extra.end());
    write_zip(path, zip);
  }
};

struct ImportTest : ::testing::Test {
  testing::StudioFixture t;
  fs::path zip = t.scratch / "b.zip";

  Result<Workflow> import(const Bundle& b, WorkflowImportOptions options = {}) {
    // Each call overwrites the same archive, so `zip` holds the bundle imported last. Tests that
    // hash it must do so before the next import.
    b.write(zip);
    // Goes through the general file import, so choosing the bundle path for an archive is covered
    // as well.
    return import_workflow_file(*t.studio, zip, options);
  }
  std::optional<std::string> pin(const std::string& id) {
    auto got = t.store().get("workflow-model-sha", id);
    // A digest that was never stored gives nullopt, which the refusal tests compare against.
    if (!got.ok() || !*got) return std::nullopt;
    return *read_text_record(**got);
  }
  std::size_t workflows() {
    auto all = list_records<Workflow>(t.store(), "workflow", read_workflow);
    return all.ok() ? all->size() : 0;
  }
};

TEST_F(ImportTest, StoresTheCheckedBundle) {
  Bundle b;
  auto w = import(b);
  ASSERT_TRUE(w.ok()) << w.error().chain();
  // Computed from the file on disk, independently of the import, to show that id and revision come
  // from the archive's bytes.
  std::string revision = util::sha256_hex(read_file(zip));
  EXPECT_EQ(w->id, "local-" + revision.substr(0, 20));
  EXPECT_EQ(w->revision, revision);
  EXPECT_EQ(w->name, "我的工作流");
  ASSERT_EQ(w->graph.size(), 4u);

  fs::path folder = user_workflow_path(t.dir(), w->id, revision);
  EXPECT_EQ(read_file(folder / "bundle/inputs/in.png"), "png bytes");
  EXPECT_EQ(read_file(folder / "bundle/nodes/my-pack.zip"), b.pack);
  // The manifest is stored as it came, with the untrimmed name and the capital digest; cleaning up
  // affects the records, not this copy.
  EXPECT_EQ(read_file(folder / "bundle/bundle.json"), json::write(b.manifest));
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(folder)) left += e.path().filename().string().starts_with(".");
  EXPECT_EQ(left, 0u) << "the staging folder is gone";

  // The annotations stay in the source document, not in the record.
  Value source = Value::parse(read_file(folder / "workflow.source.json"));
  EXPECT_EQ(source["1"]["_meta"]["title"], "ckpt");
  // The "old" entry is gone and there is one item per link, in the manifest's order.
  EXPECT_EQ(source["1"]["_meta"]["models"],
            Value::parse(R"([{"directory":"checkpoints","name":"m.safetensors","url":")" + kHf +
                         R"("},{"directory":"checkpoints","name":"m.safetensors","url":")" + kMs + R"("}])"));
  // Compares the whole `_meta`, which did not exist before, so an extra key would fail too.
  EXPECT_EQ(source["3"]["_meta"], (Value{{"cnr_id", "my-pack"}, {"ver", "1.2.3"}}));
  // Node 2 loads no model and its class is in no pack, so it must stay without `_meta`.
  EXPECT_FALSE(source["2"].contains("_meta"));

  EXPECT_EQ(pin("checkpoints/m.safetensors"), kSha);
  auto src = t.store().get("workflow-source", w->id);
  ASSERT_TRUE(src.ok() && *src);
  // The record keeps the canonical path of the final inputs folder, not of the staging folder the
  // files were unpacked into.
  EXPECT_EQ(*read_text_record(**src), fs::canonical(folder / "bundle/inputs").string());

  // Once more: one workflow, the folder as it was.
  auto again = import(b);
  ASSERT_TRUE(again.ok()) << again.error().chain();
  // Holds because the same entries are written to the same bytes, and so give the same digest and
  // id.
  EXPECT_EQ(again->id, w->id);
  EXPECT_EQ(workflows(), 1u);
}

TEST_F(ImportTest, RefusesWhatDoesNotFit) {
  struct Case {
    std::string name;
    std::function<void(Bundle&)> change;
    std::string error;
  };
  const std::string not_direct = "工作流包需要 Hugging Face 或 ModelScope 的 .safetensors 直链";
  // Both helpers return references into the bundle's own manifest, so an assignment through them
  // changes what is written.
  auto model = [](Bundle& b) -> Value& { return b.manifest["models"][0]; };
  auto pack = [](Bundle& b) -> Value& { return b.manifest["nodes"]["my-pack"]; };
  // Each case spoils a sound bundle in one respect, and the exact message tells which check
  // refused it. Where several rules are broken the order of the checks decides: three links also
  // repeat a host, but the count is tested first. The link of 4097 bytes is padded: the length of
  // kHf, one "?" and the remaining x's. The pinned pack fails with "1.2.3", which would do for a
  // pack outside the table. The wrong pack digest passes the content checks and fails after
  // unpacking.
  std::vector<Case> cases{
      {"model of another kind", [&](Bundle& b) { model(b)["kind"] = "loras"; }, "模型清单与工作流输入不一致：1.ckpt_name"},
      {"model of another name", [&](Bundle& b) { model(b)["name"] = "n.safetensors"; }, "模型清单与工作流输入不一致：1.ckpt_name"},
      {"the same key twice", [&](Bundle& b) { b.manifest["models"].push_back(model(b)); }, "模型清单重复或缺少下载链接：1.ckpt_name"},
      {"no link", [&](Bundle& b) { model(b)["urls"] = Value::array(); }, "模型清单重复或缺少下载链接：1.ckpt_name"},
      {"three links", [&](Bundle& b) { model(b)["urls"] = {kHf, kMs, kHf}; }, "模型清单重复或缺少下载链接：1.ckpt_name"},
      {"two links on one hub",
       [&](Bundle& b) { model(b)["urls"] = {kHf, "https://huggingface.co/o/r/resolve/main/m.safetensors"}; },
       "模型清单包含多个同源版本：m.safetensors"},
      {"a link that is no hub link", [&](Bundle& b) { model(b)["urls"] = {"https://example.com/m.safetensors"}; }, not_direct},
      {"a link of 4097 bytes",
       [&](Bundle& b) { model(b)["urls"] = {kHf + "?" + std::string(4097 - kHf.size() - 1, 'x')}; }, not_direct},
      {"a link to another folder",
       [&](Bundle& b) { model(b)["urls"] = {"https://huggingface.co/p/r/resolve/main/loras/m.safetensors"}; },
       "模型下载链接的文件与工作流不一致：m.safetensors"},
      {"a model input without a manifest entry", [](Bundle& b) { b.manifest["models"] = Value::array(); },
       "缺少模型下载清单：m.safetensors"},
      {"a trial input missing", [](Bundle& b) { b.files["inputs/in.png"] = "<none>"; }, "工作流包缺少试跑素材：in.png"},
      {"a trial input that is no safe name", [](Bundle& b) { b.graph["2"]["inputs"]["image"] = "../in.png"; },
       "工作流包缺少试跑素材：../in.png"},
      {"an extra input", [](Bundle& b) { b.files["inputs/other.png"] = "x"; }, "工作流包的文件与清单不一致"},
      {"a pack archive missing", [](Bundle& b) { b.files["nodes/my-pack.zip"] = "<none>"; }, "工作流包的文件与清单不一致"},
      {"a pack with a bad version", [&](Bundle& b) { pack(b)["version"] = "1.2"; }, "工作流包的节点版本或校验值无效：my-pack"},
      {"a pack digest in capitals",
       [&](Bundle& b) { pack(b)["sha256"] = upper(util::sha256_hex(b.pack)); },
       "工作流包的节点版本或校验值无效：my-pack"},
      {"a pack named with a capital",
       [&](Bundle& b) { b.manifest["nodes"]["My-pack"] = pack(b); b.manifest["nodes"].erase("my-pack"); },
       "工作流包的节点版本或校验值无效：My-pack"},
      {"a pinned pack with a numeric version",
       [&](Bundle& b) { b.manifest["nodes"]["comfyui-kjnodes"] = pack(b); },
       "工作流包的节点版本或校验值无效：comfyui-kjnodes"},
      {"a pack without classes", [&](Bundle& b) { pack(b)["classes"] = Value::array(); }, "工作流包的节点版本或校验值无效：my-pack"},
      {"a class no node uses", [&](Bundle& b) { pack(b)["classes"] = {"MyNode", "Other"}; }, "工作流包的节点类重复或未使用：Other"},
      {"a class listed twice", [&](Bundle& b) { pack(b)["classes"] = {"MyNode", "MyNode"}; }, "工作流包的节点类重复或未使用：MyNode"},
      {"a pack digest that does not match", [&](Bundle& b) { pack(b)["sha256"] = std::string(64, 'b'); }, "节点包校验失败：my-pack"},
      {"a node meta that is a text", [](Bundle& b) { b.graph["1"]["_meta"] = "x"; }, "API 节点元数据无效"},
      {"a graph that is none", [](Bundle& b) { b.graph = Value::array(); }, "工作流需要 ComfyUI API 格式"},
      {"an unknown folder", [](Bundle& b) { b.extra.push_back({"nodes/x/", "", ZipEntry::dir}); }, "工作流包包含未知目录：nodes/x"},
      {"a parent folder", [](Bundle& b) { b.extra.push_back({"../evil.png", "x"}); }, "工作流包包含不安全、重复或冲突的文件名"},
      {"an absolute name", [](Bundle& b) { b.extra.push_back({"/etc/evil", "x"}); }, "工作流包包含不安全、重复或冲突的文件名"},
      {"a link", [](Bundle& b) { b.extra.push_back({"inputs/l.png", "/etc/passwd", ZipEntry::link}); }, "工作流包包含不安全、重复或冲突的文件名"},
      {"names that differ by case", [](Bundle& b) { b.extra.push_back({"inputs/IN.png", "x"}); }, "工作流包包含不安全、重复或冲突的文件名"},
      {"no workflow", [](Bundle& b) { b.files["workflow.api.json"] = "<none>"; }, "工作流包缺少 workflow.api.json"},
      {"no verification", [](Bundle& b) { b.manifest.erase("verification"); }, "工作流包清单格式无效"},
      {"a name too long", [](Bundle& b) { b.manifest["name"] = std::string(121, 'x'); }, "工作流包版本、名称、依赖数量或测试记录无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bundle is new for each case but the studio is shared, so anything a refused import left
    // behind would also disturb the cases after it.
    Bundle b;
    c.change(b);
    auto w = import(b);
    ASSERT_FALSE(w.ok()) << "accepted";
    // The full error chain is printed on a mismatch, since the outer text alone may hide the
    // cause.
    EXPECT_EQ(text_of(w), c.error) << w.error().chain();
    EXPECT_EQ(workflows(), 0u);
    // No digest is recorded for a bundle that was not accepted.
    EXPECT_EQ(pin("checkpoints/m.safetensors"), std::nullopt);
  }
}

TEST_F(ImportTest, RefusesDamagedArchives) {
  Bundle b;
  b.write(zip);
  std::string whole = read_file(zip);
  // A ZIP ends with a directory record of at least 22 bytes, so cutting 30 bytes makes the archive
  // unreadable as a whole.
  testing::write_file(zip, whole.substr(0, whole.size() - 30));
  EXPECT_EQ(text_of(import_workflow_file(*t.studio, zip)), "工作流包不是有效 ZIP");

  // A pack that declares 10 bytes and unpacks to more than its cap.
  b.pack = std::string(kMaxBundlePack + 1, '\0');
  // Set again for the new bytes, so that the digest cannot be the reason for the refusal.
  b.manifest["nodes"]["my-pack"]["sha256"] = util::sha256_hex(b.pack);
  b.write(zip);
  // The declared size of 10 is far below the cap, so the refusal must come from counting what is
  // really unpacked, which is one byte more than kMaxBundlePack.
  testing::declare_size(zip, "nodes/my-pack.zip", 10);
  EXPECT_EQ(text_of(import_workflow_file(*t.studio, zip)), "工作流包文件过大：nodes/my-pack.zip");
  EXPECT_EQ(workflows(), 0u);
  EXPECT_EQ(pin("checkpoints/m.safetensors"), std::nullopt);
}

TEST_F(ImportTest, SpecialInputsAndPacks) {
  // "None" and empty model values need nothing; without packs any class goes.
  Bundle b;
  // "None" and the empty image name below are skipped when the fields are checked, so neither a
  // manifest entry nor a file is needed. The manifest's model has to go as well, since it would no
  // longer match the field's value.
  b.graph["1"]["inputs"]["ckpt_name"] = "None";
  b.graph["2"]["inputs"]["image"] = "";
  b.manifest["models"] = Value::array();
  // Node 3 still uses "MyNode", which now belongs to no pack; a class missing from the manifest is
  // accepted.
  b.manifest["nodes"] = Value::object();
  b.files = {{"inputs/in.png", "<none>"}, {"nodes/my-pack.zip", "<none>"}};
  // Folder entries under inputs/ are allowed and do not count as files, unlike the unknown folder
  // "nodes/x/" refused above.
  b.extra = {{"inputs/", "", ZipEntry::dir}, {"inputs/sub/", "", ZipEntry::dir}};
  auto w = import(b);
  ASSERT_TRUE(w.ok()) << w.error().chain();
  // The folder exists although nothing was unpacked into it.
  EXPECT_TRUE(fs::is_directory(user_workflow_path(t.dir(), w->id, w->revision) / "bundle/inputs"));

  // Two media fields naming one file need it once.
  Bundle two;
  // Nodes 2 and 5 now both name in.png; the names are collected in a set, so the one archive entry
  // satisfies both.
  two.graph["5"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "in.png"}}}};
  EXPECT_TRUE(import(two).ok());
}

TEST_F(ImportTest, ModelDigestsOthersRelyOnNeedTheOwner) {
  Bundle first;
  auto a = import(first);
  ASSERT_TRUE(a.ok()) << a.error().chain();
  EXPECT_EQ(pin("checkpoints/m.safetensors"), kSha);

  // A second workflow brings another digest for the same file.
  Bundle second;
  second.manifest["name"] = "另一个";
  // The file is the same "checkpoints/m.safetensors", but the stored pin is 64 a's and the first
  // workflow relies on it.
  second.manifest["models"][0]["sha256"] = std::string(64, 'c');
  auto refused = import(second);
  ASSERT_FALSE(refused.ok());
  // The message names the workflow that would be affected by its trimmed name, together with the
  // pin's key.
  EXPECT_EQ(refused.error().text(), "工作流包的模型校验值与已导入的工作流「我的工作流」不同：checkpoints/m.safetensors");
  EXPECT_EQ(pin("checkpoints/m.safetensors"), kSha);
  EXPECT_EQ(workflows(), 1u);

  WorkflowImportOptions replace;
  // The same archive is accepted once the owner agrees, and the stored digest changes although the
  // first workflow is still there.
  replace.replace_model_pins = true;
  auto b = import(second, replace);
  ASSERT_TRUE(b.ok()) << b.error().chain();
  EXPECT_EQ(pin("checkpoints/m.safetensors"), std::string(64, 'c'));

  // A digest nobody else uses is simply replaced, and so is one that only
  // the bundle's own workflow uses.
  ASSERT_TRUE(t.store().remove("workflow", a->id).ok());
  second.manifest["models"][0]["sha256"] = std::string(64, 'd');
  ASSERT_TRUE(t.store().remove("workflow", b->id).ok());
  auto c = import(second);
  ASSERT_TRUE(c.ok()) << c.error().chain();
  EXPECT_EQ(pin("checkpoints/m.safetensors"), std::string(64, 'd'));
  // Puts a different digest back by hand. The only workflow left has the id this archive leads to,
  // and the conflict check skips that id.
  ASSERT_TRUE(t.store().put_text("workflow-model-sha", "checkpoints/m.safetensors", write_text_record(kSha)).ok());
  EXPECT_TRUE(import(second).ok());
  EXPECT_EQ(pin("checkpoints/m.safetensors"), std::string(64, 'd'));
  // A digest of 63 digits is not recorded at all.
  second.manifest["models"][0]["sha256"] = std::string(63, 'f');
  // The change makes this a new archive with a new id, but it brings no pin, so there is nothing
  // to compare and the digest of d's stays.
  EXPECT_TRUE(import(second).ok());
  EXPECT_EQ(pin("checkpoints/m.safetensors"), std::string(64, 'd'));
}

TEST_F(ImportTest, TelaBundles) {
  Bundle b;
  // The "engine" value sends the bundle to the Tela check; there are no nodes in this document to
  // compare the model with.
  b.graph = Value{{"engine", "tela"}, {"task", "t2v"}, {"checkpoint", "c.safetensors"}};
  b.manifest["models"] = Value::array({Value{{"key", "checkpoint"},
                                             {"kind", "diffusion_models"},
                                             {"name", "c.safetensors"},
                                             {"urls", {"https://huggingface.co/p/r/resolve/main/c.safetensors"}},
                                             {"sha256", std::string(64, '1')}}});
  // A Tela bundle may hold just the manifest and the document, so the default input and pack are
  // left out.
  b.files = {{"inputs/in.png", "<none>"}, {"nodes/my-pack.zip", "<none>"}};
  auto w = import(b);
  ASSERT_TRUE(w.ok()) << w.error().chain();
  EXPECT_EQ(w->engine, WorkflowEngine::tela);
  fs::path folder = user_workflow_path(t.dir(), w->id, w->revision);
  EXPECT_TRUE(fs::is_directory(folder / "bundle/inputs"));
  // The default manifest still lists "my-pack", but the Tela check returns no packs, so no nodes
  // folder appears.
  EXPECT_FALSE(fs::exists(folder / "bundle/nodes"));
  EXPECT_EQ(pin("diffusion_models/c.safetensors"), std::string(64, '1'));

  Bundle extra = b;
  // One extra file breaks the exact comparison of the file names.
  extra.files["inputs/in.png"] = "x";
  EXPECT_EQ(text_of(import(extra)), "Tela 工作流包的文件与清单不一致");
  Bundle kind = b;
  // The kind has no known model folder, which is refused before the links are looked at.
  kind.manifest["models"][0]["kind"] = "weights";
  EXPECT_EQ(text_of(import(kind)), "模型清单重复、类型无效或缺少下载链接：checkpoint");
}

TEST_F(ImportTest, LipsyncPackages) {
  // A package whose other entries would fail every bundle check.
  std::vector<ZipEntry> entries{
      {"bundle.json", R"({"format":"tessarin-h3-lipsync-v1"})"},
      {"models.json", R"({"models":[{"kind":"ckpt","name":"w.pth","path":"models/w.pth","size":100,
                        "sha256":"ab","urls":["https://huggingface.co/x"]},["k","n","p",250,"cd",[]]]})"},
      {"../odd", "x"}};
  write_zip(zip, entries);
  std::string digest = util::sha256_hex(read_file(zip));
  // Without a digest list of its own the import goes by the built-in one, which does not hold this
  // package. The message also shows that the package reached the lipsync import and was not
  // stopped by "../odd".
  EXPECT_EQ(text_of(import_workflow_file(*t.studio, zip)), "此 Lipsync 包的校验值与客户端已核验版本不匹配");

  // Passing the digest lets the test use its own small package in place of a published one.
  auto w = import_lipsync_bundle(*t.studio, zip, {digest});
  ASSERT_TRUE(w.ok()) << w.error().chain();
  EXPECT_EQ(w->id, kLipsyncProfile);
  EXPECT_EQ(w->name, "Lipsync 数字人");
  EXPECT_EQ(w->revision, digest);
  EXPECT_TRUE(w->graph.empty());
  // The package is kept whole as one file, where a workflow bundle is unpacked.
  EXPECT_EQ(read_file(user_workflow_path(t.dir(), kLipsyncProfile, digest) / "lipsync.zip"), read_file(zip));
  auto profile = get_lipsync_profile(t.store(), kLipsyncProfile);
  ASSERT_TRUE(profile.ok() && *profile);
  ASSERT_EQ((*profile)->models.size(), 2u);
  // The weight list mixes two forms: an object with named keys and a plain array. In the array the
  // size is the fourth item, 250.
  EXPECT_EQ((*profile)->models[1].size, 250u);
  ASSERT_TRUE(import_lipsync_bundle(*t.studio, zip, {digest}).ok());
  EXPECT_EQ(workflows(), 1u);

  // The second version keeps the first one's folder and becomes current.
  fs::path zip2 = t.scratch / "v2.zip";
  // The added entry changes the archive's bytes and with them its digest, which is all that makes
  // this a new version.
  entries.push_back({"extra", "v2"});
  write_zip(zip2, entries);
  std::string digest2 = util::sha256_hex(read_file(zip2));
  auto w2 = import_lipsync_bundle(*t.studio, zip2, {digest, digest2});
  ASSERT_TRUE(w2.ok()) << w2.error().chain();
  EXPECT_EQ(w2->revision, digest2);
  // Versions share one workflow id but have a folder for each revision, so the count stays at 1
  // while both archives remain on disk.
  EXPECT_TRUE(fs::exists(user_workflow_path(t.dir(), kLipsyncProfile, digest) / "lipsync.zip"));
  EXPECT_EQ(workflows(), 1u);

  // A package with a weight list of the wrong shape.
  write_zip(zip2, {{"models.json", R"({"models":[{"kind":"k"}]})"}});
  // The archive's own digest is passed as allowed, so the refusal comes from the content.
  EXPECT_FALSE(import_lipsync_bundle(*t.studio, zip2, {util::sha256_hex(read_file(zip2))}).ok());

  // The workflow id is named by the first pinned package.
  EXPECT_EQ("lipsync-" + lipsync_package_digests()[0].substr(0, 21), kLipsyncProfile);
}

TEST(BundleChecks, Predicates) {
  EXPECT_FALSE(pinned_bundle_pack("my-pack", "1.0.0", kSha));
  EXPECT_FALSE(pinned_bundle_pack("tessarin-tts", "1.0.1", kSha));

  Value node = Value::object();
  auto meta = node_meta_object(node);
  ASSERT_TRUE(meta.ok());
  // The node itself was changed, which shows that the result points into it and is not a copy.
  EXPECT_EQ(node, (Value{{"_meta", Value::object()}}));
  Value text = "x";
  EXPECT_EQ(text_of(node_meta_object(text)), "API 节点无效");
  // A number stands where an object is expected; it is reported instead of being replaced.
  Value bad{{"_meta", 1}};
  EXPECT_EQ(text_of(node_meta_object(bad)), "API 节点元数据无效");

  auto direct = check_bundle_model_link("checkpoints", "m.safetensors", kMs);
  ASSERT_TRUE(direct.ok()) << direct.error().chain();
  EXPECT_TRUE(direct->starts_with("https://")) << *direct;
  // A file at the top of a repository fits kind "loras" too, since no folder in the path
  // contradicts the kind.
  EXPECT_TRUE(check_bundle_model_link("loras", "m.safetensors",
                                      "https://huggingface.co/p/r/resolve/main/m.safetensors").ok());
  // The link is the one accepted just above; the unsafe name alone causes the refusal.
  EXPECT_EQ(text_of(check_bundle_model_link("loras", "../m.safetensors",
                                            "https://huggingface.co/p/r/resolve/main/m.safetensors")),
            "模型下载链接的文件与工作流不一致：../m.safetensors");
}

}  // namespace
}  // namespace tessarix::studio
