// Job input files, enqueueing and the media API's request binding.
#include "studio-core/jobs/enqueue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json/reader.h"
#include "studio-core/jobs/request_binding.h"
#include "studio-core/runtimes/sdxs.h"
#include "studio-core/testing/test_support.h"
#include "studio-core/workflows/api_graph.h"

namespace tessarix::studio {
namespace {
using testing::StudioFixture;
using testing::write_file;
namespace fs = std::filesystem;

// Folds a copy into one string, "ok" or the error's text, so one table can hold accepted and
// refused sources alike. The new path is dropped; a test that needs it calls copy_job_input
// itself.
std::string copy_error(const fs::path& folder, const std::string& source, const JobInputPolicy& p = {}) {
  auto r = copy_job_input(folder, source, p);
  return r.ok() ? "ok" : r.error().text();
}

// The table pairs each source with the outcome of one copy, then two direct checks cover how the
// copy is named and where the size cap falls.
TEST(JobInput, OnlyRegularFilesOfAcceptedTypesUnderTheCap) {
  StudioFixture f;
  fs::path in = f.scratch / "in", out = f.scratch / "out";
  fs::create_directories(out);
  write_file(in / "clip.MOV", "movie");
  write_file(in / "photo", "x");
  // A name that is only a dot and letters has an empty extension in std::filesystem, so this file
  // has no media type even though it ends in "png".
  write_file(in / ".png", "x");
  write_file(in / "scan.tiff", "x");
  write_file(in / "real.png", "png!");
  fs::create_directories(in / "folder.png");
  fs::create_symlink(in / "real.png", in / "link.png");
  fs::create_symlink(in / "scan.tiff", in / "disguised.png");
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here, so the kind
  // of file has to be settled without a blocking open.
  ASSERT_EQ(::mkfifo((in / "pipe.png").c_str(), 0600), 0);
  struct Case {
    std::string source;
    std::string result;
  };
  const Case cases[] = {
      {(in / "clip.MOV").string(), "ok"},
      {(in / "link.png").string(), "ok"},
      {(in / "photo").string(), kInputUnsupported},
      {(in / ".png").string(), kInputUnsupported},
      {(in / "scan.tiff").string(), kInputUnsupported},
      // The link is resolved first: its target's type is what counts.
      {(in / "disguised.png").string(), kInputUnsupported},
      {(in / "folder.png").string(), kInputNotAFile},
      {(in / "pipe.png").string(), kInputNotAFile},  // and it does not hang
      {"/dev/null", kInputNotAFile},
      {(in / "missing.png").string(), "No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_error(out, c.source), c.result) << c.source;

  auto copied = copy_job_input(out, (in / "clip.MOV").string());
  ASSERT_TRUE(copied.ok());
  fs::path p(*copied);
  EXPECT_EQ(p.parent_path(), out);
  EXPECT_EQ(p.extension(), ".mov");
  // 36 characters is the length of a hyphenated UUID (32 hex digits and 4 hyphens). Nothing of the
  // source's name "clip" survives; only its extension does, lowered from .MOV to .mov.
  EXPECT_EQ(p.stem().string().size(), 36u);
  EXPECT_EQ(testing::read_file(p), "movie");

  JobInputPolicy small;
  // real.png holds the four bytes "png!", so a cap of 4 accepts it and a cap of 3 refuses it: the
  // limit is inclusive.
  small.max_bytes = 4;
  EXPECT_EQ(copy_error(out, (in / "real.png").string(), small), "ok");  // exactly the cap
  small.max_bytes = 3;
  EXPECT_EQ(copy_error(out, (in / "real.png").string(), small), kInputTooLarge);
}

// Confinement is judged on where a path really leads. The refused sources reach the same outside
// file in three ways: named directly, through a link inside the intake, and through "..".
TEST(JobInput, ConfinedCallersReadOnlyTheirIntake) {
  StudioFixture f;
  fs::path intake = f.scratch / "intake", out = f.scratch / "out";
  fs::create_directories(out);
  write_file(intake / "a.png", "a");
  write_file(f.scratch / "secret" / "b.png", "b");
  fs::create_symlink(f.scratch / "secret" / "b.png", intake / "escape.png");
  JobInputPolicy p;
  p.allowed_folders = {intake};
  EXPECT_EQ(copy_error(out, (intake / "a.png").string(), p), "ok");
  EXPECT_EQ(copy_error(out, (f.scratch / "secret" / "b.png").string(), p), kInputOutsideIntake);
  EXPECT_EQ(copy_error(out, (intake / "escape.png").string(), p), kInputOutsideIntake);
  // Joining paths does not normalise them, so this one still begins with the intake's own path. A
  // plain prefix comparison would let it through.
  EXPECT_EQ(copy_error(out, (intake / ".." / "secret" / "b.png").string(), p), kInputOutsideIntake);
}

ApiGraph graph(const char* text) { return deserialize_api_graph(json::parse(text).value()).value(); }

// Each test gets its own studio from the fixture. The helpers write records straight into the
// store, so a test can set up models and workflows without going through the code under test.
struct Enqueue : ::testing::Test, StudioFixture {
  void store_workflow(const Workflow& w) {
    ASSERT_TRUE(put_record(store(), "workflow", w.id, w, write_workflow).ok());
  }
  void store_model(const std::string& id, const std::string& role, const std::string& name) {
    // Every model gets the same hash text and size, so only id, role and name can tell two of them
    // apart in a lookup.
    Model m{id, std::string(64, 'a'), name, role, "safetensors", 1};
    ASSERT_TRUE(put_record(store(), "model", id, m, write_model).ok());
  }
  // The id is what makes this a local workflow, whose model names are looked up in the library.
  // Tests that want other handling replace the id and keep the graph.
  Workflow local(const char* g) {
    return Workflow{"local-abc", "W", "r", WorkflowEngine::comfyui, graph(g), std::nullopt, std::nullopt};
  }
  // Use a fresh id for each call within a test: an id that is already stored returns its job, so a
  // request that should be refused would come back as "ok".
  std::string fails(Workflow w, RunInputs r, std::string id = "job-1") {
    auto j = enqueue_job(*studio, std::move(w), std::move(r), std::move(id));
    return j.ok() ? "ok" : j.error().text();
  }
  std::optional<Job> stored(const std::string& id) {
    return get_record<Job>(store(), "job", id, read_job).value();
  }
};

// Holds one media field and one model field. An override names its field by node id, a dot and the
// input's name: "1.image" and "2.ckpt_name".
constexpr const char* kImageGraph =
    R"({"1":{"class_type":"LoadImage","inputs":{"image":"x.png"}},
        "2":{"class_type":"CheckpointLoaderSimple","inputs":{"ckpt_name":"base.safetensors"}}})";

TEST_F(Enqueue, CopiesInputsAndStoresAQueuedJob) {
  write_file(scratch / "in" / "a.png", "A");
  write_file(scratch / "in" / "b.png", "B");
  write_file(scratch / "in" / "c.webp", "C");
  RunInputs r;
  r.image = (scratch / "in" / "a.png").string();
  // Reference paths are trimmed before they are opened, and a blank entry keeps its place in the
  // list, so the other entries do not change index.
  r.ref_images = {"  " + (scratch / "in" / "b.png").string() + " ", "   "};
  r.overrides["1.image"] = (scratch / "in" / "c.webp").string();
  auto job = enqueue_job(*studio, local(kImageGraph), r, "job-1");
  ASSERT_TRUE(job.ok()) << job.error().chain();
  fs::path folder = dir() / "state/jobs/job-1";
  EXPECT_EQ(fs::path(job->request.image).parent_path(), folder);
  EXPECT_EQ(testing::read_file(job->request.image), "A");
  EXPECT_EQ(testing::read_file(job->request.ref_images[0]), "B");
  EXPECT_EQ(job->request.ref_images[1], "   ");  // blank stays blank
  EXPECT_EQ(testing::read_file(job->request.overrides["1.image"].get<std::string>()), "C");
  EXPECT_EQ(job->status, "queued");
  EXPECT_EQ(job->message, kJobQueuedText);
  EXPECT_EQ(job->pid, 0u);
  EXPECT_FALSE(job->started_at.has_value());
  EXPECT_EQ(job->seed, job->request.seed);
  // In the range every engine takes, so the seed shown is the seed used.
  auto seed = parse_tela_seed(job->seed);
  ASSERT_TRUE(seed.has_value()) << job->seed;
  EXPECT_GE(*seed, 0);
  EXPECT_EQ(std::to_string(*seed), job->seed);
  // Reads the record back, so the job handed to the caller and the one in the store are known to
  // agree in every compared field.
  EXPECT_EQ(stored("job-1"), *job);

  // The same id again returns the stored job; nothing is copied.
  RunInputs other;
  // This path does not exist, so any attempt to copy it would end in an error instead of returning
  // the first job.
  other.image = "/nowhere.png";
  auto again = enqueue_job(*studio, local(kImageGraph), other, "job-1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *job);
}

// Each refusal must leave no job record behind. The accepted cases after the table sit exactly on
// the limits the table crosses by one.
TEST_F(Enqueue, RefusesBeforeStoring) {
  write_file(scratch / "in" / "a.png", "A");
  std::string a = (scratch / "in" / "a.png").string();
  RunInputs spaced;
  spaced.image = " " + a;  // `image` is not trimmed
  RunInputs ten;
  // Blank entries count towards the limit: ten empty strings are refused although none of them
  // names a file.
  ten.ref_images.assign(10, "");
  RunInputs four_videos;
  four_videos.ref_videos.assign(4, "");
  RunInputs four_audios;
  four_audios.ref_audios.assign(4, "");
  RunInputs empty_media;
  // An empty override of a media field is taken as a path and fails to open, unlike a blank
  // reference image, which is passed over.
  empty_media.overrides["1.image"] = "";
  RunInputs unknown_key;
  // Node 1 is in the graph but has no input called `other`, so the key matches no field.
  unknown_key.overrides["1.other"] = 5;
  RunInputs long_prompt;
  long_prompt.prompt.assign(kMaxPromptBytes + 1, 'a');
  RunInputs long_negative;
  // 8 << 20 is 8388608 bytes, the length the expected message reports. The negative prompt has the
  // same limit as the prompt.
  long_negative.negative.assign(8 << 20, 'a');
  struct Case {
    const char* name;
    RunInputs inputs;
    std::string error;
  };
  const Case cases[] = {
      {"untrimmed image", spaced, "No such file or directory"},
      {"ten reference images", ten, "参考生视频最多支持 9 张参考图"},
      {"four videos", four_videos, "参考生视频最多支持 3 个参考视频"},
      {"four audios", four_audios, "参考生视频最多支持 3 段参考音频"},
      {"empty media override", empty_media, "No such file or directory"},
      {"unknown override", unknown_key, "未知参数 1.other"},
      {"long prompt", long_prompt, "提示词过长：最多 32768 字节，当前 32769 字节"},
      {"long negative", long_negative, "提示词过长：最多 32768 字节，当前 8388608 字节"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fails(local(kImageGraph), c.inputs, std::string("j-") + c.name), c.error) << c.name;
    EXPECT_FALSE(stored(std::string("j-") + c.name)) << c.name;
  }
  RunInputs nine;
  nine.ref_images.assign(9, "");
  EXPECT_EQ(fails(local(kImageGraph), nine), "ok");
  RunInputs longest;
  longest.prompt.assign(kMaxPromptBytes, 'a');
  EXPECT_EQ(fails(local(kImageGraph), longest, "j-longest"), "ok");
  RunInputs numeric;
  numeric.overrides["1.image"] = 7;  // not a path: left alone
  EXPECT_EQ(fails(local(kImageGraph), numeric, "j-n"), "ok");
  EXPECT_EQ(stored("j-n")->request.overrides["1.image"], 7);

  // Once the studio is stopping, the refusal comes before the job's folder is made, so there is
  // nothing on disk to clear up.
  studio->stopping = true;
  EXPECT_EQ(fails(local(kImageGraph), {}, "j-late"), "应用正在退出");
  EXPECT_FALSE(fs::exists(dir() / "state/jobs/j-late"));
}

// A lookup needs both role and name to match: m2 shares the file name but is a lora, so
// "2.ckpt_name" resolves to m1 alone.
TEST_F(Enqueue, LocalWorkflowsGetTheirLibraryModelsByName) {
  store_model("m1", "checkpoints", "base.safetensors");
  store_model("m2", "loras", "base.safetensors");
  ASSERT_TRUE(enqueue_job(*studio, local(kImageGraph), {}, "once").ok());
  EXPECT_EQ(stored("once")->request.overrides.at("2.ckpt_name"), "m1");

  RunInputs chosen;
  // A model given in the request wins over the lookup and is kept as it stands, although no stored
  // model has this id.
  chosen.overrides["2.ckpt_name"] = "mine";
  ASSERT_TRUE(enqueue_job(*studio, local(kImageGraph), chosen, "chosen").ok());
  EXPECT_EQ(stored("chosen")->request.overrides.at("2.ckpt_name"), "mine");

  Workflow other = local(kImageGraph);
  other.id = "imported-1";  // only local workflows are looked up
  ASSERT_TRUE(enqueue_job(*studio, other, {}, "other").ok());
  EXPECT_FALSE(stored("other")->request.overrides.contains("2.ckpt_name"));

  // Has to stay last: with two checkpoints of one name, each later lookup of that name is refused,
  // since neither is picked over the other.
  store_model("m3", "checkpoints", "base.safetensors");
  EXPECT_EQ(fails(local(kImageGraph), {}, "twice"), "存在多个同名模型 base.safetensors，请明确选择模型");
}

// The steps build on each other: the refusal needs a store with neither a configured model nor a
// library checkpoint, so it runs before the configuration is written.
TEST_F(Enqueue, SdxsCheckpointDefault) {
  Workflow sdxs = local(kImageGraph);
  sdxs.id = "sdxs-text";
  EXPECT_EQ(fails(sdxs, {}, "none"), "请先准备 SDXS 权重，或选择兼容的基础模型");
  RunInputs given;
  // Only an empty checkpoint counts as missing. A single space is a given value and is stored
  // unchanged.
  given.checkpoint = " ";
  ASSERT_EQ(fails(sdxs, given, "given"), "ok");
  EXPECT_EQ(stored("given")->request.checkpoint, " ");
  ASSERT_TRUE(put_record(store(), "config", kSdxsConfigId, std::string("cfg-model"), write_text_record).ok());
  ASSERT_EQ(fails(sdxs, {}, "configured"), "ok");
  EXPECT_EQ(stored("configured")->request.checkpoint, "cfg-model");
  RunInputs zero;
  // "0" is a seed like any other and must not be replaced by a random one.
  zero.seed = "0";
  ASSERT_EQ(fails(sdxs, zero, "seeded"), "ok");
  EXPECT_EQ(stored("seeded")->seed, "0");
}

TEST_F(Enqueue, RunnableWorkflows) {
  auto err = [&](const std::string& id) {
    auto w = load_runnable_workflow(*studio, id);
    return w.ok() ? "ok" : w.error().text();
  };
  EXPECT_EQ(err("nope"), "找不到工作流");
  Workflow tela{"tela-1", "T", "r", WorkflowEngine::tela, {}, std::nullopt, std::nullopt};
  store_workflow(tela);
  EXPECT_EQ(err("tela-1"), "Tela 工作流缺少运行规格");
  // A default-made spec is enough to pass: the check is for its presence. Storing under the same
  // id replaces the earlier record.
  tela.tela = TelaSpec{};
  store_workflow(tela);
  EXPECT_EQ(err("tela-1"), "ok");
  Workflow empty{"empty", "E", "r", WorkflowEngine::comfyui, {}, std::nullopt, std::nullopt};
  store_workflow(empty);
  EXPECT_EQ(err("empty"), "工作流没有可运行的节点");
  store_workflow(local(kImageGraph));
  EXPECT_EQ(err("local-abc"), "ok");

  // A Tela workflow has no run fields: only the request's own media are copied.
  write_file(scratch / "in" / "f.jpg", "F");
  RunInputs r;
  r.first_frame = (scratch / "in" / "f.jpg").string();
  r.overrides["1.image"] = "/not/copied.png";
  auto job = queue_job(*studio, "tela-1", r);
  ASSERT_TRUE(job.ok()) << job.error().chain();
  EXPECT_EQ(job->id.size(), 36u);
  EXPECT_EQ(testing::read_file(job->request.first_frame), "F");
  EXPECT_EQ(job->request.overrides["1.image"], "/not/copied.png");
  EXPECT_TRUE(parse_tela_seed(job->seed).has_value()) << job->seed;

  // A seed Tela cannot take is refused, not dropped on the way.
  RunInputs big;
  // This is 2^63, one past the largest signed 64-bit value. The lowest value, -2^63, is still
  // accepted below.
  big.seed = "9223372036854775808";
  auto refused = queue_job(*studio, "tela-1", big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kTextTelaSeedRange);
  big.seed = "-9223372036854775808";
  EXPECT_TRUE(queue_job(*studio, "tela-1", big).ok());
}

// Sizes of 1 make a bound size easy to see, and `steps` is there to show that binding leaves other
// inputs alone.
constexpr const char* kMediaGraph =
    R"({"15":{"class_type":"Ideogram4Scheduler","inputs":{"width":1,"height":1,"steps":4}},
        "17":{"class_type":"EmptyFlux2LatentImage","inputs":{"width":1,"height":1}},
        "1":{"class_type":"TessarinVoxCPM2Speech","inputs":{"text":"hi"}}})";

TEST_F(Enqueue, MediaApiBindsSizeAndSpeakersIntoTheJobsCopyOnly) {
  Workflow w = local(kMediaGraph);
  store_workflow(w);
  JobUuid id{};
  // Bytes a0 to af each print as two hex digits in order, so a swapped byte or a misplaced hyphen
  // shows in the text.
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(job_uuid_text(id), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");

  auto sized = bind_media_api_request(*studio, w.id, {}, id, OutputSize{640, 480});
  ASSERT_TRUE(sized.ok()) << sized.error().chain();
  EXPECT_EQ(sized->id, "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  for (const char* n : {"15", "17"}) {
    EXPECT_EQ(sized->workflow.graph.at(n).inputs.at("width"), 640);
    EXPECT_EQ(sized->workflow.graph.at(n).inputs.at("height"), 480);
  }
  EXPECT_EQ(sized->workflow.graph.at("15").inputs.at("steps"), 4);
  auto kept = get_record<Workflow>(store(), "workflow", w.id, read_workflow).value();
  EXPECT_EQ(kept->graph.at("15").inputs.at("width"), 1);

  // The UUID becomes the job's id, so every request needs its own. Reusing the first would return
  // the sized job, without any speaker inputs.
  id[0] = 1;
  auto speech = bind_speech_api_request(*studio, w.id, {}, id, {"speaker_audio_3", "speaker_audio_1"});
  ASSERT_TRUE(speech.ok());
  EXPECT_EQ(speech->workflow.graph.at("1").inputs.at("speaker_audio_3"), "");
  EXPECT_EQ(speech->workflow.graph.at("1").inputs.at("speaker_audio_1"), "");

  // The node has the right class but neither `width` nor `height`, and the graph has no speech
  // node, so both bindings find nothing to write to.
  Workflow bare = local(R"({"15":{"class_type":"Ideogram4Scheduler","inputs":{}}})");
  bare.id = "local-bare";
  store_workflow(bare);
  id[0] = 2;
  EXPECT_EQ(bind_media_api_request(*studio, bare.id, {}, id, OutputSize{1, 1}).error().text(),
            "工作流缺少画幅绑定节点");
  EXPECT_EQ(bind_speech_api_request(*studio, bare.id, {}, id, {"speaker_audio_1"}).error().text(),
            "工作流缺少多人语音节点");
  // Speaker input names are matched by case, and a number can be out of range: 1 and 3 were
  // accepted above, 6 is not.
  EXPECT_EQ(bind_speech_api_request(*studio, w.id, {}, id, {"Speaker_audio_1"}).error().text(),
            "无效的角色音频入口");
  EXPECT_EQ(bind_speech_api_request(*studio, w.id, {}, id, {"speaker_audio_6"}).error().text(),
            "无效的角色音频入口");
  EXPECT_FALSE(stored(job_uuid_text(id)));
  // Without a size or speakers the workflow runs as stored.
  ASSERT_TRUE(bind_media_api_request(*studio, bare.id, {}, id, std::nullopt).ok());
  // The call before this one stored a job under the previous id, so a new one is needed for this
  // request to be enqueued at all.
  id[0] = 3;
  ASSERT_TRUE(bind_speech_api_request(*studio, bare.id, {}, id, {}).ok());
}

}  // namespace
}  // namespace tessarix::studio
