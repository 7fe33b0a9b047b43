// Importing workflow documents into the studio, reading back their canvas
// files and finding the library models a stored workflow uses.
#include "studio-core/workflows/workflow_store.h"

#include <gtest/gtest.h>

#include "core/util/sha256.h"
#include "studio-core/testing/test_support.h"
#include "tests/testkit/fifo.h"
#include "tests/testkit/unprivileged.h"

namespace tessarix::studio {
namespace {

using json::Value;
namespace fs = std::filesystem;
using testing::read_file;
using testing::StudioFixture;
using testing::write_file;

// Node ids stand out of text order on purpose ("3", "9", "10"), and one node carries `_meta`, so
// the stored graph can show that nodes are sorted as text and that `_meta` is dropped.
constexpr const char* kApiDoc = R"({
  "3": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "base.safetensors"}, "_meta": {"title": "Load"}},
  "9": {"class_type": "SaveImage", "inputs": {"images": ["3", 0], "filename_prefix": "x"}},
  "10": {"class_type": "KSampler", "inputs": {"seed": 4, "model": ["3", 0]}}})";

// A canvas whose only class is unknown to the built-in widget table.
constexpr const char* kCanvasUnknown = R"({"nodes": [
  {"id": 1, "type": "FancyLoader", "widgets_values": ["a"]},
  {"id": 2, "type": "SaveImage", "widgets_values": ["out"], "inputs": [{"name": "images", "link": 1}]}],
  "links": [[1, 1, 0, 2, 0, "IMAGE"]]})";

// The same shape as the canvas above, but with a loader class whose widget values can be mapped to
// input names, so the import can also build an API graph from it. The model name
// "canvas.safetensors" is the one that the library model `m-canvas` answers to further down.
constexpr const char* kCanvasKnown = R"({"nodes": [
  {"id": 1, "type": "CheckpointLoaderSimple", "widgets_values": ["canvas.safetensors"]},
  {"id": 2, "type": "SaveImage", "widgets_values": ["out"], "inputs": [{"name": "images", "link": 1}]}],
  "links": [[1, 1, 0, 2, 0, "IMAGE"]]})";

// A studio with a folder of chosen files beside it. `import` goes through a real file, so the
// tests cover the path check, the size cap and the naming as well as the conversion. `folder` uses
// the revision as the leaf below the workflow's id, which is where the import puts its files.
struct Import : StudioFixture {
  // Built from the base's `scratch`, which is ready by then because a base is constructed before
  // the members of the derived struct.
  fs::path picked = scratch / "picked";

  // The file name matters as much as the bytes: its extension chooses between bundle and document,
  // and the rest becomes the workflow's name.
  Result<Workflow> import(const std::string& name, std::string_view bytes) {
    write_file(picked / name, bytes);
    return import_workflow_file(*studio, picked / name);
  }
  fs::path folder(const Workflow& w) { return user_workflow_path(dir(), w.id, w.revision); }
};

TEST(ImportWorkflow, ApiDocument) {
  Import t;
  auto w = t.import("my.flow.json", kApiDoc);
  ASSERT_TRUE(w.ok()) << w.error().chain();
  // The revision is the SHA-256 of the bytes as they were chosen, not of the parsed graph, so even
  // a change in white space gives another revision. The id is "local-" and the first 20 hex digits
  // of it.
  std::string revision = util::sha256_hex(kApiDoc);
  EXPECT_EQ(w->id, "local-" + revision.substr(0, 20));
  EXPECT_EQ(w->revision, revision);
  // Only the last extension goes: "my.flow.json" becomes "my.flow".
  EXPECT_EQ(w->name, "my.flow");
  EXPECT_EQ(w->graph.size(), 3u);
  EXPECT_FALSE(w->canvas);

  fs::path f = t.folder(*w);
  // The source is kept byte for byte, while the API file is written anew: `_meta` is gone, keys
  // are sorted as text ("10" before "3") and the indent is two spaces.
  EXPECT_EQ(read_file(f / "workflow.source.json"), kApiDoc);
  EXPECT_EQ(read_file(f / "workflow.api.json"), R"({
  "10": {
    "class_type": "KSampler",
    "inputs": {
      "model": [
        "3",
        0
      ],
      "seed": 4
    }
  },
  "3": {
    "class_type": "CheckpointLoaderSimple",
    "inputs": {
      "ckpt_name": "base.safetensors"
    }
  },
  "9": {
    "class_type": "SaveImage",
    "inputs": {
      "filename_prefix": "x",
      "images": [
        "3",
        0
      ]
    }
  }
})");
  // Only node 9 is an output, as the one node that saves a result. Bindings follow the graph's
  // text order, hold their values as text (the number 4 becomes "4") and leave out linked inputs
  // such as `model`, as well as the `filename_prefix` of the save node.
  Value manifest = Value::parse(read_file(f / "workflow.manifest.json"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : manifest.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bindings", "engine", "graph", "id", "outputs", "revision"}));
  EXPECT_EQ(manifest["outputs"], Value::array({"9"}));
  EXPECT_EQ(manifest["bindings"], Value::parse(R"([
      {"input":"seed","key":"10.seed","kind":"seed","node":"10","value":"4"},
      {"input":"ckpt_name","key":"3.ckpt_name","kind":"checkpoints","node":"3","value":"base.safetensors"}])"));
  EXPECT_FALSE(fs::exists(f / "workflow.canvas.json"));

  auto stored = get_record<Workflow>(t.store(), "workflow", w->id, read_workflow);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ(**stored, *w);
  // What is remembered is the folder the file was chosen from, in canonical form, not the file
  // itself.
  auto source = t.store().get("workflow-source", w->id);
  EXPECT_EQ(**source, write_text_record(fs::canonical(t.picked).string()));
}

// The id comes from the content alone, so the same bytes under another file name meet the same
// record and the same revision folder. The record is replaced and takes the new name, while the
// files already in the folder stay as they are.
TEST(ImportWorkflow, SameBytesTwiceMakeOneWorkflow) {
  Import t;
  auto first = t.import("a.json", kApiDoc);
  ASSERT_TRUE(first.ok());
  fs::path api = t.folder(*first) / "workflow.api.json";
  write_file(api, "kept");  // a later import must not rewrite it
  auto second = t.import("b.json", kApiDoc);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->name, "b");
  EXPECT_EQ(read_file(api), "kept");
  auto listed = list_records<Workflow>(t.store(), "workflow", read_workflow);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "b");
}

// One row for each shape of document. A row with an error text must be refused with just that text
// and leave no workflow record; a row without one must import and may then look at the record and
// its revision folder.
TEST(ImportWorkflow, DocumentKindsAndRefusals) {
  struct Case {
    std::string file;
    std::string doc;
    std::string error;  // empty: imports
    std::function<void(const Workflow&, const fs::path&)> check = nullptr;
  };
  auto graph_ids = [](const Workflow& w) {
    std::vector<std::string> ids;
    for (const auto& [id, n] : w.graph) ids.push_back(id);
    return ids;
  };
  // A `prompt` object is unwrapped unless it is itself a node: with a `class_type` of its own it
  // stays a node whose id is "prompt". The names ".hidden" and ".zip" begin with their only dot
  // and so have no extension; the first is kept whole as the name, the second is read as a
  // document and not as a bundle. The engine name must match in case, so "Tela" falls through to
  // the API check.
  std::vector<Case> cases{
      {".hidden", kApiDoc, "", [](const Workflow& w, const fs::path&) { EXPECT_EQ(w.name, ".hidden"); }},
      {"prompt.json", R"({"prompt":{"1":{"class_type":"SaveImage","inputs":{}}},"client_id":"c"})", "",
       [&](const Workflow& w, const fs::path&) { EXPECT_EQ(graph_ids(w), std::vector<std::string>{"1"}); }},
      {"node-prompt.json", R"({"prompt":{"class_type":"SaveImage","inputs":{}}})", "",
       [&](const Workflow& w, const fs::path&) { EXPECT_EQ(graph_ids(w), std::vector<std::string>{"prompt"}); }},
      {"tela.json", R"({"engine":"tela","task":"t2v","frames":81,"fields":[]})", "",
       [](const Workflow& w, const fs::path& f) {
         // A Tela record gets its own file and neither a graph nor a manifest. Its settings may
         // stand at the top level, as here, or in a nested `tela` object; with the nested one, a
         // `task` beside it is ignored, as the next row shows.
         EXPECT_EQ(w.engine, WorkflowEngine::tela);
         ASSERT_TRUE(w.tela);
         EXPECT_EQ(w.tela->task, "t2v");
         EXPECT_EQ(w.tela->frames, 81u);
         EXPECT_TRUE(w.graph.empty());
         EXPECT_TRUE(fs::exists(f / "workflow.tela.json"));
         EXPECT_FALSE(fs::exists(f / "workflow.manifest.json"));
       }},
      {"tela-nested.json", R"({"engine":"tela","tela":{"checkpoint":"c"},"task":"ignored"})", "",
       [](const Workflow& w, const fs::path&) { EXPECT_EQ(w.tela->checkpoint, "c"); EXPECT_EQ(w.tela->task, ""); }},
      {"tela-bad.json", R"({"engine":"tela","frames":-1})", "Tela 工作流配置无效"},
      {"capital.json", R"({"engine":"Tela","task":"t2v"})", "工作流需要 ComfyUI API 格式"},
      {"canvas-unknown.json", kCanvasUnknown, "",
       [](const Workflow& w, const fs::path& f) {
         // An unknown class does not fail the import. The canvas is stored unchanged with its node
         // count, but there is no graph, and therefore no API file and no manifest.
         EXPECT_TRUE(w.graph.empty());
         ASSERT_TRUE(w.canvas);
         EXPECT_EQ(w.canvas->nodes, 2u);
         EXPECT_EQ(read_file(f / "workflow.canvas.json"), kCanvasUnknown);
         EXPECT_FALSE(fs::exists(f / "workflow.api.json"));
         EXPECT_FALSE(fs::exists(f / "workflow.manifest.json"));
       }},
      {"canvas-known.json", kCanvasKnown, "",
       [&](const Workflow& w, const fs::path& f) {
         // With known classes both forms are kept: the canvas summary and the graph converted from
         // it. The chosen bytes of a canvas are not stored a second time as
         // "workflow.source.json".
         EXPECT_EQ(graph_ids(w), (std::vector<std::string>{"1", "2"}));
         EXPECT_EQ(w.canvas->media, std::set<std::string>{"image"});
         EXPECT_TRUE(fs::exists(f / "workflow.api.json"));
         EXPECT_TRUE(fs::exists(f / "workflow.manifest.json"));
         EXPECT_FALSE(fs::exists(f / "workflow.source.json"));
       }},
      {"canvas-no-links.json", R"({"nodes":[{"id":1}]})", "画布工作流缺少链接列表"},
      {"canvas-api.json", R"({"nodes":[],"links":[]})", "画布工作流的节点或链接数量无效"},
      {"broken.json", R"({"1":)", "文件不是有效的工作流 JSON"},
      {"a.zip.json", "[]", "工作流需要 ComfyUI API 格式"},
      {".zip", "[]", "工作流需要 ComfyUI API 格式"},
      {"noext", R"({"1":{"class_type":"VAEDecode","inputs":{}}})", "工作流需要受支持的结果节点，例如 SaveImage 或 SaveVideo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A new studio for each row; otherwise a workflow imported by an earlier row would spoil the
    // check that a refusal stores nothing.
    Import t;
    auto w = t.import(c.file, c.doc);
    if (!c.error.empty()) {
      ASSERT_FALSE(w.ok());
      EXPECT_EQ(w.error().text(), c.error);
      EXPECT_TRUE(list_records<Workflow>(t.store(), "workflow", read_workflow)->empty());
      continue;
    }
    ASSERT_TRUE(w.ok()) << w.error().chain();
    if (c.check) c.check(*w, t.folder(*w));
  }
}

TEST(ImportWorkflow, SizeCapAndBundles) {
  Import t;
  std::string doc = R"({"1":{"class_type":"SaveImage","inputs":{}}})";
  // Trailing spaces are valid JSON, so the document can be padded to exactly 16 MiB (16 * 1024 *
  // 1024 = 16777216 bytes). That size still imports, and one byte more is refused.
  doc.resize(kMaxWorkflowFile, ' ');
  EXPECT_TRUE(t.import("big.json", doc).ok());
  EXPECT_EQ(t.import("bigger.json", doc + " ").error().text(), "工作流文件过大");
  // The core is called without the file reader here, so it has to check the size itself.
  EXPECT_EQ(import_workflow_graph(*t.studio, doc + " ", "n", std::string(64, 'a'), t.picked).error().text(),
            "工作流文件过大");
  // The extension is compared without regard to case. Two bytes are no archive, so the ZIP error
  // shows that the bundle import was reached and not the JSON parser.
  for (const char* name : {"b.zip", "b.ZIP", "b.Zip"}) {
    EXPECT_EQ(t.import(name, "PK").error().text(), "工作流包不是有效 ZIP") << name;
  }
  EXPECT_FALSE(import_workflow_file(*t.studio, t.picked / "missing.json").ok());
}

// A FIFO or a folder chosen as a workflow is refused at once, and the next
// import goes through.
TEST(ImportWorkflow, OnlyARegularFileIsRead) {
  Import t;
  fs::create_directories(t.picked / "folder.json");
  // Both routes are tried, since a bundle is opened by other code than a document. Opening a FIFO
  // for reading normally waits for a writer, so the type has to be settled without such a wait.
  for (const char* name : {"pipe.json", "pipe.zip"}) {
    ASSERT_TRUE(testkit::make_fifo(t.picked / name));
    // An empty result means that the call did not come back while the FIFO stood there; a result
    // that is present holds the import's own answer.
    auto refused = testkit::answers_beside_fifo(t.picked / name,
                                                [&] { return import_workflow_file(*t.studio, t.picked / name); });
    ASSERT_TRUE(refused) << name << ": the import waited on the FIFO";
    EXPECT_FALSE(refused->ok()) << name;
  }
  EXPECT_EQ(import_workflow_file(*t.studio, t.picked / "pipe.json").error().text(), kTextNotARegularFile);
  EXPECT_FALSE(import_workflow_file(*t.studio, t.picked / "folder.json").ok());
  EXPECT_TRUE(t.import("after.json", kApiDoc).ok());
}

// A folder whose name is no UTF-8 text cannot be remembered as the
// workflow's source: the refusal is in the owner's words, nothing stored.
TEST(ImportWorkflow, AFolderNamedInNoUtf8IsRefusedInTheOwnersWords) {
  Import t;
  // The byte 0xFF occurs nowhere in valid UTF-8, yet a Linux file name may contain it, so the file
  // can be written and read and only the text record of its folder fails.
  const fs::path odd = t.scratch / "bad\xff name";
  write_file(odd / "flow.json", kApiDoc);
  auto w = import_workflow_file(*t.studio, odd / "flow.json");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().chain(),
            "工作流所在文件夹的路径含有无法识别的字符，请移到名称只含常见字符的文件夹后重试: "
            "path contains invalid UTF-8 characters");
  // The id is worked out from the bytes as the import does it, because a refused import returns
  // none. The workflow record must be absent too, although only the source folder could not be
  // stored.
  EXPECT_FALSE(t.store().get("workflow", "local-" + util::sha256_hex(kApiDoc).substr(0, 20))->has_value());
}

// Permission faults come back as errors and store nothing.
TEST(ImportWorkflow, UnreadableFileAndReadOnlyFolder) {
  testkit::run_also_unprivileged([] {
    Import t;
    write_file(t.picked / "locked.json", kApiDoc);
    fs::permissions(t.picked / "locked.json", fs::perms::none);
    // Root passes over permission bits, so the refusals are only expected when the body runs as an
    // ordinary user.
    bool root = ::geteuid() == 0;
    auto locked = import_workflow_file(*t.studio, t.picked / "locked.json");
    if (!root) {
      ASSERT_FALSE(locked.ok());
      // A file that cannot be opened must not be reported as one that is too large.
      EXPECT_NE(locked.error().text(), "工作流文件过大");
    }

    fs::create_directories(t.dir() / "workflows" / "user");
    // The folder can still be listed and entered, but nothing can be created in it, so the import
    // fails while making the revision folder. The files come before the records, which is why both
    // kinds of record must be empty afterwards.
    fs::permissions(t.dir() / "workflows" / "user", fs::perms::owner_read | fs::perms::owner_exec);
    auto blocked = t.import("b.json", R"({"1":{"class_type":"SaveAudio","inputs":{}}})");
    if (!root) {
      ASSERT_FALSE(blocked.ok());
      EXPECT_TRUE(list_records<Workflow>(t.store(), "workflow", read_workflow)->empty());
      EXPECT_TRUE(list_records<std::string>(t.store(), "workflow-source", read_text_record)->empty());
    }
    // Gives write permission back; without it an ordinary user could not remove what stands in the
    // folder.
    fs::permissions(t.dir() / "workflows" / "user", fs::perms::owner_all);
  });
}

TEST(WriteFileOnce, KeepsWhatStandsThere) {
  testing::Scratch s;
  ASSERT_TRUE(write_file_once(s.path(), "a", "one").ok());
  // The second call succeeds although its bytes differ: a regular file that already stands there
  // counts as done and is not compared.
  ASSERT_TRUE(write_file_once(s.path(), "a", "two").ok());
  EXPECT_EQ(read_file(s / "a"), "one");
  fs::create_directory(s / "d");
  // A folder under that name is a failure, since only a regular file counts as already written.
  EXPECT_FALSE(write_file_once(s.path(), "d", "x").ok());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(s.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // Just the two names remain, so neither the kept file nor the refused write leaves its temporary
  // file behind. The names are sorted first because a directory is listed in no fixed order.
  EXPECT_EQ(left, (std::vector<std::string>{"a", "d"}));
}

TEST(ReadWorkflowCanvas, OnlyAPlainFileInsideTheFolder) {
  Import t;
  auto canvas = t.import("c.json", kCanvasUnknown);
  ASSERT_TRUE(canvas.ok());
  fs::path file = t.folder(*canvas) / "workflow.canvas.json";
  auto got = read_workflow_canvas(t.store(), canvas->id);
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(*got, fs::canonical(file));

  EXPECT_EQ(read_workflow_canvas(t.store(), "local-none").error().text(), "找不到工作流");
  auto api = t.import("a.json", kApiDoc);
  // A file on disk is not enough: the record of an API import has no canvas summary, and that
  // decides.
  write_file(t.folder(*api) / "workflow.canvas.json", kCanvasUnknown);
  EXPECT_EQ(read_workflow_canvas(t.store(), api->id).error().text(), "该工作流没有画布文件");

  // A data folder reached through a link still works.
  fs::create_directory_symlink(t.dir(), t.scratch / "via");
  // The store's root is a link here, while the answer is the canonical path. The root therefore
  // has to be resolved before the file is tested for lying inside it, or the two would not share a
  // beginning.
  auto through = StudioStore::open(t.scratch / "via");
  ASSERT_TRUE(through.ok());
  auto linked = read_workflow_canvas(**through, canvas->id);
  ASSERT_TRUE(linked.ok()) << linked.error().chain();
  EXPECT_EQ(*linked, fs::canonical(file));

  // The bytes are kept so that the link targets below hold a valid canvas; the refusals then come
  // from the kind of file and not from its content.
  std::string moved = read_file(file);
  fs::remove(file);
  auto gone = read_workflow_canvas(t.store(), canvas->id);
  ASSERT_FALSE(gone.ok());
  // A missing file gives another error than a file of the wrong kind, so the two can be told
  // apart.
  EXPECT_NE(gone.error().text(), "画布文件不可用");

  // Links are refused whether they lead out of the folder or stay inside it.
  write_file(t.scratch / "outside.json", moved);
  fs::create_symlink(t.scratch / "outside.json", file);
  EXPECT_EQ(read_workflow_canvas(t.store(), canvas->id).error().text(), "画布文件不可用");
  fs::remove(file);
  write_file(t.folder(*canvas) / "real.json", moved);
  // The target lies in the same folder, so its resolved path would pass a test for the folder
  // alone. The refusal shows that the entry itself must not be a link.
  fs::create_symlink("real.json", file);
  EXPECT_EQ(read_workflow_canvas(t.store(), canvas->id).error().text(), "画布文件不可用");
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(read_workflow_canvas(t.store(), canvas->id).error().text(), "画布文件不可用");
}

// The digest is one character repeated 64 times, so a test can name a model's digest by a single
// letter.
Model model(const std::string& id, const std::string& role, const std::string& name, char sha) {
  return Model{id, std::string(64, sha), name, role, "safetensors", 1};
}

TEST(WorkflowModelRefs, MatchesLibraryModels) {
  Import t;
  // Two models share the name "base.safetensors" under different roles, so a match by name alone
  // would wrongly bring in `m-wrong-role`.
  std::vector<Model> models{model("m-base", "checkpoints", "base.safetensors", 'a'),
                            model("m-other", "checkpoints", "other.safetensors", 'b'),
                            model("m-alias", "loras", "renamed.safetensors", 'c'),
                            model("m-wrong-role", "loras", "base.safetensors", 'd'),
                            model("m-canvas", "checkpoints", "canvas.safetensors", 'e')};

  // Names are trimmed before they are matched: "  base.safetensors " finds `m-base`, while "None "
  // and a blank name stand for no model. "style.safetensors" is in no library entry and adds
  // nothing yet.
  auto api = t.import("a.json", R"({
    "1": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "  base.safetensors "}},
    "2": {"class_type": "LoraLoader", "inputs": {"lora_name": "None "}},
    "3": {"class_type": "VAELoader", "inputs": {"vae_name": "   "}},
    "4": {"class_type": "LoraLoader", "inputs": {"lora_name": "style.safetensors"}},
    "9": {"class_type": "SaveImage", "inputs": {}}})");
  ASSERT_TRUE(api.ok());
  EXPECT_EQ(collect_workflow_model_refs(t.store(), *api, models), std::vector<std::string>{"m-base"});

  // A pinned digest and a chosen alias add their models.
  ASSERT_TRUE(t.store().put_text("workflow-model-sha", "checkpoints/base.safetensors",
                                 write_text_record(" " + std::string(64, 'B') + " ")).ok());
  // The alias is stored under role and file name, and its value is the id of a library model, so
  // the names need not agree.
  ASSERT_TRUE(t.store().put_text("workflow-model-alias", "loras/style.safetensors",
                                 write_text_record("m-alias")).ok());
  // The pin, 64 times 'B' between spaces, is trimmed and compared without regard to case, and so
  // finds `m-other` by its digest of 'b'. The match by name still gives `m-base`, and the result
  // is sorted by id.
  EXPECT_EQ(collect_workflow_model_refs(t.store(), *api, models),
            (std::vector<std::string>{"m-alias", "m-base", "m-other"}));

  auto canvas = t.import("c.json", kCanvasKnown);
  ASSERT_TRUE(canvas.ok());
  EXPECT_EQ(collect_workflow_model_refs(t.store(), *canvas, models), std::vector<std::string>{"m-canvas"});
  // The record still has its converted graph with the model's name in it, yet the result is empty:
  // for a canvas workflow the names are read from the canvas file.
  fs::remove(t.folder(*canvas) / "workflow.canvas.json");
  EXPECT_TRUE(collect_workflow_model_refs(t.store(), *canvas, models).empty());

  auto tela = t.import("t.json", R"({"engine":"tela","task":"t2v"})");
  ASSERT_TRUE(tela.ok());
  EXPECT_TRUE(collect_workflow_model_refs(t.store(), *tela, models).empty());
  // A bundle's own list also counts, here for a Tela workflow without a graph. The first entry
  // matches no name but finds `m-canvas` by its digest, once trimmed and with case ignored.
  // "short" is no digest, so the second falls back to role and name and finds `m-wrong-role`. The
  // entry with an empty kind and the bare 7 are skipped.
  write_file(t.folder(*tela) / "bundle" / "bundle.json", R"({"models":[
      {"kind":" checkpoints ","name":"nothing.safetensors","sha256":" )" + std::string(64, 'E') + R"( "},
      {"kind":"loras","name":"base.safetensors","sha256":"short"},
      {"kind":"","name":"other.safetensors"}, 7]})");
  EXPECT_EQ(collect_workflow_model_refs(t.store(), *tela, models),
            (std::vector<std::string>{"m-canvas", "m-wrong-role"}));
}

}  // namespace
}  // namespace tessarix::studio
