/*
 * Drives package installs and workflow model downloads end to end against local fake servers, then
 * checks what they leave behind: the transfer record, the files on disk, the active runtime or
 * model, and the requests the server saw. A test sets up a catalogue entry or a publisher listing,
 * starts a task, and calls wait_idle() before reading the outcome, because the work goes on after
 * the start returns. The catalogue and endpoint overrides live outside the fixture objects, so
 * Installs and Publisher clear them in their destructors. The last two tests check sharing, naming
 * and progress arithmetic without any transfer.
 */
#include "studio-core/install/studio_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/util/sha256.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/host/dispatch.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/hardware.h"
#include "studio-core/runtimes/sdxs.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/testing/comfy_package.h"
#include "studio-core/testing/fake_machine.h"
#include "studio-core/testing/studio_host_fixture.h"
#include "studio-core/testing/test_support.h"
#include "tests/fakes/fake_runtimes.h"
#include "tests/testkit/fake_file_server.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/testkit/safetensors_file.h"
#include "tests/testkit/temp_dir.h"
#include "tests/testkit/gguf_file.h"

namespace tessarix::studio {
namespace {
using namespace std::chrono_literals;
using json::Value;
using testing::FakeServices;
using testing::Scratch;
using testkit::FakeHttpServer;
using testkit::Reply;
namespace fs = std::filesystem;

// The studio behind the `studio` command's dispatcher, with a catalogue of
// the test's own.
struct Installs : testing::StudioHostFixture {
  std::vector<std::string> texts;  // storage of the catalogue's views

  // The tasks have to end before the override goes, since a running install may still read
  // catalogue entries whose text lives in `texts`. Doing this in the destructor body keeps `texts`
  // alive meanwhile, as members are destroyed after the body.
  ~Installs() {
    host.shutdown();
    wait_idle();
    set_package_catalogue_override(std::nullopt);
  }
  // Replaces the whole catalogue with a single entry. The arguments are copied into `texts` first
  // and the entry is built from those copies, so callers may pass temporaries such as
  // `server.base_url() + "/llama.zip"`.
  void catalogue(const std::string& id, const std::string& file, const std::string& url, const std::string& sha,
                 std::uint64_t size, const std::string& role = "runtime") {
    texts = {id, file, url, sha, role};
    set_package_catalogue_override(std::vector<PackageEntry>{
        {texts[0], "test", texts[1], {texts[2]}, texts[3], texts[4], size, DigestRecord::none, "", ""}});
  }
  // A missing record reads as a default Transfer, so an expectation on it fails with a message, or
  // a polling loop goes on, instead of dereferencing an empty optional.
  Transfer record(const std::string& id) { return get_transfer(studio->store(), id).value().value_or(Transfer{}); }
  fs::path runtimes() { return load_roots(studio->store()).value().runtimes; }
};

// A llama.cpp package laid out like the published one: one top folder with
// the server program and its libraries.
std::string llama_package(const fs::path& work) {
  fs::path pkg = work / "llama-b9780";
  fakes::lay_out_fake_program(pkg / "build" / "bin", "llama-server");
  testkit::write_file(pkg / "build" / "bin" / "libggml.so", std::string(4096, 'g'));
  // The `cd` makes the archive's entries start at `llama-b9780/` instead of carrying the scratch
  // path. Building the archive needs `python3` on the PATH.
  std::string cmd = "cd '" + work.string() + "' && python3 -m zipfile -c pkg.zip llama-b9780 >/dev/null";
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function returning a string.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return testkit::read_file(work / "pkg.zip");
}

// Three installs in a row work from one archive: the first downloads it, the second reuses the
// staged copy, and the third finds that copy altered.
TEST(StudioInstall, RuntimePackageDownloadsVerifiesExtractsAndBecomesCurrent) {
  Installs t;
  FakeHttpServer server;
  const std::string zip = llama_package(t.scratch / "build");
  server.route("GET", "/llama.zip", Reply::bytes(200, zip, "application/zip"));
  const std::string sha = util::sha256_hex(zip);
  // The catalogue id names a build, while the item prepared below is `llama-cpu`; the transfer
  // record goes by the item's id.
  t.catalogue("llama-9780-cpu", "llama.zip", server.base_url() + "/llama.zip", sha, zip.size());

  EXPECT_EQ(t.act("prepare", {{"id", "llama-cpu"}}), "ok: {}");
  t.wait_idle();
  Transfer done = t.record("llama-cpu");
  EXPECT_EQ(done.status, "done") << done.message;
  EXPECT_EQ(done.message, "已准备");
  EXPECT_EQ(done.bytes_per_second, 0u);
  auto current = active_runtime(t.studio->store(), "llama").value();
  ASSERT_TRUE(current);
  fs::path first = current->program;
  EXPECT_EQ(first.filename(), "llama-server");
  // The first component relative to the runtimes folder names the engine; a program outside that
  // folder would give ".." here.
  EXPECT_EQ(first.lexically_relative(t.runtimes()).begin()->string(), "llama");
  // The staged name is the expected digest, a dash and the catalogue's file name, so two packages
  // with the same file name but other content do not collide.
  const fs::path staged = t.runtimes() / ".incoming" / (sha + "-llama.zip");
  EXPECT_TRUE(fs::is_regular_file(staged));  // the cache of the next install

  // The next install hashes the staged archive again and leaves the network
  // alone; it lands in a fresh folder that becomes current.
  std::size_t fetched = server.requests_to("/llama.zip").size();
  EXPECT_EQ(t.act("prepare", {{"id", "llama-cpu"}}), "ok: {}");
  t.wait_idle();
  EXPECT_EQ(t.record("llama-cpu").status, "done") << t.record("llama-cpu").message;
  EXPECT_EQ(server.requests_to("/llama.zip").size(), fetched);
  auto second = active_runtime(t.studio->store(), "llama").value();
  ASSERT_TRUE(second);
  EXPECT_NE(second->program, first);
  EXPECT_TRUE(fs::exists(first));

  // A staged archive that no longer matches is never used.
  testkit::write_file(staged, zip.substr(0, zip.size() - 1) + "x");
  // The altered copy keeps its length, as just the last byte was replaced, so comparing sizes
  // would not notice it. The digest check has to fail the task, and that failure must leave the
  // second install current.
  EXPECT_EQ(t.act("prepare", {{"id", "llama-cpu"}}), "ok: {}");
  t.wait_idle();
  EXPECT_EQ(t.record("llama-cpu").status, "failed");
  EXPECT_NE(t.record("llama-cpu").message.find("缓存中的已完成文件校验失败"), std::string::npos)
      << t.record("llama-cpu").message;
  EXPECT_EQ(active_runtime(t.studio->store(), "llama").value()->program, second->program);
}

TEST(StudioInstall, PortableComfyUIPassesItsSelfcheckAndBecomesCurrent) {
  Installs t;
  // The managed ComfyUI's self-check renders with the SDXS model.
  testkit::write_file(t.scratch / "sdxs.safetensors", testkit::tiny_safetensors());
  // The import comes before the install because its id is what the SDXS setting below has to hold
  // when the self-check runs.
  auto model = import_model_file(*t.studio, t.scratch / "sdxs.safetensors", "checkpoints");
  ASSERT_TRUE(model.ok());
  ASSERT_TRUE(t.studio->store().put_text("config", kSdxsConfigId, write_text_record(model->id)).ok());

  FakeHttpServer server;
  const std::string zip = testing::portable_comfy_package(t.scratch / "build");
  server.route("GET", "/comfy.zip", Reply::bytes(200, zip, "application/zip"));
  // The result depends on the GPU and hardware of the machine running the test, so the id is
  // computed; a fixed id could miss the build the install picks.
  const std::string build = choose_comfy_build(check_tela_gpu(), probe_hardware(*t.studio));
  // The size is given as 0 although the archive has bytes, and the install is still expected to
  // finish, so a 0 here is not held against the file.
  t.catalogue(build, "comfy.zip", server.base_url() + "/comfy.zip", util::sha256_hex(zip), 0);

  EXPECT_EQ(t.act("prepare", {{"id", "comfy"}}), "ok: {}");
  t.wait_idle();
  Transfer done = t.record("comfy");
  EXPECT_EQ(done.status, "done") << done.message;
  auto current = active_runtime(t.studio->store(), "comfy").value();
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->managed);
  EXPECT_EQ(current->program.filename(), "python3");
  // Two steps up from the program, as in `python_embeded/<folder>/python3`. The portable ComfyUI
  // package spells the folder this way.
  EXPECT_EQ(current->program.parent_path().parent_path().filename(), "python_embeded");
  // The package sits below its build in a folder with an eight-character name: `comfy/<build>/<8
  // characters>/...`.
  EXPECT_EQ(current->root.lexically_relative(t.runtimes() / "comfy" / build).begin()->string().size(), 8u);
}

TEST(StudioInstall, BuiltInModelIsImportedOnceAndItsDownloadRemoved) {
  Installs t;
  FakeHttpServer server;
  // The padding becomes part of the file, so the digest and size below are taken from the padded
  // string, the same one the server sends.
  const std::string gguf = testkit::tiny_gguf("qwen-small") + std::string(5000, 'q');
  server.route("GET", "/q.gguf", Reply::bytes(200, gguf, "application/octet-stream"));
  const std::string sha = util::sha256_hex(gguf);
  t.catalogue("qwen-small", "qwen2.5-0.5b-instruct-q4_k_m.gguf", server.base_url() + "/q.gguf", sha, gguf.size(),
              "gguf");
  EXPECT_EQ(t.act("prepare", {{"id", "qwen-small"}}), "ok: {}");
  t.wait_idle();
  EXPECT_EQ(t.record("qwen-small").status, "done") << t.record("qwen-small").message;
  // The key is the kind plus the digest of the content, so the same bytes lead to the same record
  // whatever the file is called.
  auto model = get_record<Model>(t.studio->store(), "model", "gguf:" + sha, read_model).value();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->name, "qwen2.5-0.5b-instruct-q4_k_m.gguf");
  const fs::path models = load_roots(t.studio->store()).value().models;
  // Unlike a runtime archive, the staged model is not kept. The second prepare therefore has to
  // succeed from the library record, not from this file.
  EXPECT_FALSE(fs::exists(models / ".incoming" / (sha + "-qwen2.5-0.5b-instruct-q4_k_m.gguf")));

  // Already in the library: nothing is fetched again.
  std::size_t fetched = server.requests_to("/q.gguf").size();
  EXPECT_EQ(t.act("prepare", {{"id", "qwen-small"}}), "ok: {}");
  t.wait_idle();
  EXPECT_EQ(t.record("qwen-small").status, "done");
  EXPECT_EQ(server.requests_to("/q.gguf").size(), fetched);
}

TEST(StudioInstall, BadDigestNeverReachesTheInstallFolder) {
  Installs t;
  FakeHttpServer server;
  const std::string zip = llama_package(t.scratch / "build");
  server.route("GET", "/llama.zip", Reply::bytes(200, zip, "application/zip"));
  // Sixty-four letters have the length of a SHA-256 in hexadecimal but do not match the archive.
  // Address and size are right, so the digest alone causes the failure.
  t.catalogue("llama-9780-cpu", "llama.zip", server.base_url() + "/llama.zip", std::string(64, 'a'), zip.size());

  EXPECT_EQ(t.act("prepare", {{"id", "llama-cpu"}}), "ok: {}");
  t.wait_idle();
  Transfer failed = t.record("llama-cpu");
  EXPECT_EQ(failed.status, "failed");
  EXPECT_FALSE(failed.message.empty());
  EXPECT_FALSE(fs::exists(t.runtimes() / "llama"));
  // The staged name is built from the expected digest, and a file found there counts as a finished
  // download for the next install, so a mismatch must not leave one.
  EXPECT_FALSE(fs::exists(t.runtimes() / ".incoming" / (std::string(64, 'a') + "-llama.zip")));
  EXPECT_FALSE(active_runtime(t.studio->store(), "llama").value());
}

TEST(StudioInstall, PauseEndsTheTaskPausedAndANewPrepareResumes) {
  Installs t;
  testkit::FakeFileServer files(8 << 20);
  // At 1,000,000 bytes a second, one connection would need over eight seconds for the 8,388,608
  // bytes, which leaves time to pause midway.
  files.set_faults({.rate_per_connection = 1'000'000});
  t.catalogue("llama-9780-cpu", "llama.zip", files.url(), files.sha256(), files.size());

  {
    // The download holds no engine lock: it moves while an engine switch waits.
    std::unique_lock engines(t.studio->operation_lock);
    EXPECT_EQ(t.act("prepare", {{"id", "llama-cpu"}}), "ok: {}");
    EXPECT_EQ(t.act("prepare", {{"id", "llama-cpu"}}), "ok: {}");  // already running: nothing new
    // Polls up to 500 times 10 ms, about five seconds, until bytes are recorded. A pause before
    // that could end with 0 bytes, and the resume below would have nothing to prove.
    for (int i = 0; i < 500 && t.record("llama-cpu").bytes == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(t.record("llama-cpu").status, "running");
    EXPECT_EQ(t.act("pause", {{"id", "llama-cpu"}}), "ok: {}");
    // Waits inside the block, with the lock still held, so the task has to reach its paused state
    // without it.
    t.wait_idle();
  }
  Transfer paused = t.record("llama-cpu");
  EXPECT_EQ(paused.status, "paused");
  EXPECT_NE(paused.message.find("已暂停，可继续下载"), std::string::npos) << paused.message;
  EXPECT_GT(paused.bytes, 0u);
  EXPECT_LT(paused.bytes, files.size());

  // The next prepare fetches only what is missing; the file is verified
  // (it is no archive, so the unpacking then fails).
  files.set_faults({});
  // Drops the first attempt's traffic, so the byte bound below measures the second attempt alone.
  files.clear_log();
  EXPECT_EQ(t.act("prepare", {{"id", "llama-cpu"}}), "ok: {}");
  t.wait_idle();
  // The complete archive stays staged although the task ends as failed, which places the failure
  // after the download and its digest check.
  EXPECT_TRUE(fs::is_regular_file(t.runtimes() / ".incoming" / (files.sha256() + "-llama.zip")));
  // Allows 1 MiB beyond the missing part. Paused at 3,000,000 bytes, the limit is 8,388,608 -
  // 3,000,000 + 1,048,576 = 6,437,184, less than a full second download.
  EXPECT_LE(files.body_bytes_sent(), files.size() - paused.bytes + (1 << 20));
  EXPECT_EQ(t.record("llama-cpu").status, "failed");
}

TEST(StudioInstall, ItemsThisSystemCannotInstallAnswerClearly) {
  Installs t;
  // An unknown id is refused in the reply itself. An id starting with `workflow-model-` gets its
  // own answer, because it needs a stored download record.
  EXPECT_EQ(t.act("prepare", {{"id", "comfy-048-nvidia"}}), "未知安装项");
  EXPECT_EQ(t.act("prepare", {{"id", "workflow-model-x"}}), "找不到工作流下载记录");
#ifndef _WIN32
  // The built-in catalogue has no Linux builds of ComfyUI or Tela.
  for (const char* id : {"comfy", "tela-cu128"}) {
    // The reply is ok here because the item is known; that no build exists comes out when the task
    // runs, so the refusal is read from the record. No catalogue override is set in this test.
    EXPECT_EQ(t.act("prepare", {{"id", id}}), "ok: {}");
    t.wait_idle();
    EXPECT_EQ(t.record(id).status, "failed") << id;
    EXPECT_NE(t.record(id).message.find("本系统没有可安装的"), std::string::npos) << t.record(id).message;
  }
#endif
}

// A Hugging Face stand-in: the revision listing and one file at that revision.
struct Publisher {
  FakeHttpServer server;
  std::string body = testkit::tiny_safetensors(300000, 'w');
  std::string revision = std::string(40, 'c');
  // Points the Hugging Face origin at the local server and names it as an extra model origin too.
  // The file is served just under the 40-character revision from the listing, so a request by the
  // branch name `main` would find no route.
  Publisher() {
    DownloadEndpoints e;
    e.hugging_face_origin = server.base_url();
    e.extra_model_origins = {server.base_url()};
    set_download_endpoints_override(e);
    // The extra braces around the file entry make `siblings` an array holding one object. Digest
    // and size are computed from `body`, which keeps the listing and the served file in step.
    list(nlohmann::json{{"sha", revision},
                        {"siblings",
                         {{{"rfilename", "unet/m.safetensors"},
                           {"lfs", {{"sha256", util::sha256_hex(body)}, {"size", body.size()}}}}}}});
    server.route("GET", "/Qwen/m/resolve/" + revision + "/unet/m.safetensors",
                 Reply::bytes(200, body, "application/octet-stream"));
  }
  ~Publisher() { set_download_endpoints_override(std::nullopt); }
  // Calling it again swaps the listing under the same address; the pinned-listing test relies on
  // that to serve incomplete ones.
  void list(const nlohmann::json& j) {
    server.route("GET", "/api/models/Qwen/m/revision/main", Reply::json(200, j.dump()));
  }
  // Counts requests for the file itself, not for the listing, so 0 means that no transfer was
  // begun.
  std::size_t fetched() { return server.requests_to("/Qwen/m/resolve/" + revision + "/unet/m.safetensors").size(); }
};

// `name` is what the workflow calls the file and need not match the source's path: a test asks for
// `x.safetensors` while the source points at `unet/m.safetensors`. The default source matches what
// Publisher serves.
WorkflowDownload need(const std::string& name, std::vector<Source> sources = {
                                                   {SourceProvider::hugging_face, "Qwen", "m", "main",
                                                    {"unet", "m.safetensors"}}}) {
  return WorkflowDownload{name, "diffusion_models", std::move(sources)};
}

TEST(StudioModelDownload, TrustedFileIsVerifiedImportedAndSharedUnderASecondName) {
  Installs t;
  Publisher hf;
  ASSERT_TRUE(start_workflow_model_task(t.studio, "workflow-model-a", "m", need("m.safetensors")).ok());
  t.wait_idle();
  Transfer a = t.record("workflow-model-a");
  EXPECT_EQ(a.status, "done") << a.message;
  EXPECT_EQ(a.message, "已准备");
  const std::string key = "diffusion_models:" + util::sha256_hex(hf.body);
  auto model = get_record<Model>(t.studio->store(), "model", key, read_model).value();
  ASSERT_TRUE(model);
  EXPECT_EQ(model->name, "m.safetensors");
  // The folder check comes first, so the missing file below means it was removed and not that the
  // test looked in the wrong place.
  EXPECT_TRUE(fs::is_directory(load_roots(t.studio->store()).value().models / ".incoming" / "workflow-models"));
  EXPECT_FALSE(fs::exists(load_roots(t.studio->store()).value().models / ".incoming" / "workflow-models" /
                          (util::sha256_hex(hf.body) + "-m.safetensors")));  // imported, then removed
  // No alias is stored when the requested name equals the model's own; here both are
  // `m.safetensors`.
  EXPECT_FALSE(t.studio->store().get("workflow-model-alias", "diffusion_models/m.safetensors").value());

  // The same file under the name another workflow uses, queued through the
  // `prepare` action from its stored record: no transfer, an alias.
  std::size_t fetched = hf.fetched();
  ASSERT_TRUE(t.studio->store()
                  .put_text("workflow-download", "workflow-model-b",
                            R"({"name":"other.safetensors","kind":"diffusion_models","sources":[)"
                            R"({"provider":"hugging_face","publisher":"Qwen","repository":"m","revision":"main",)"
                            R"("path":["unet","m.safetensors"]}]})")
                  .ok());
  EXPECT_EQ(t.act("prepare", {{"id", "workflow-model-b"}}), "ok: {}");
  t.wait_idle();
  EXPECT_EQ(t.record("workflow-model-b").status, "done") << t.record("workflow-model-b").message;
  EXPECT_EQ(hf.fetched(), fetched);
  // The alias key is the kind, a slash and the requested name, and its value holds the model's id,
  // so both names lead to one library entry.
  EXPECT_EQ(t.studio->store().get("workflow-model-alias", "diffusion_models/other.safetensors").value(),
            write_text_record(model->id));
}

TEST(StudioModelDownload, OnlySourcesWithAPinnedListingAreUsed) {
  Installs t;
  Publisher hf;
  struct Case {
    std::string name;
    std::vector<Source> sources;
    nlohmann::json listing;
    std::string error;
  };
  // Despite its name, this listing has a revision and a size but no `sha256`. It serves whole as
  // the "no digest" case and lends its `siblings` to the "no revision" case.
  const nlohmann::json good = {{"sha", hf.revision},
                               {"siblings", {{{"rfilename", "unet/m.safetensors"}, {"lfs", {{"size", 5}}}}}}};
  const std::vector<Case> cases = {
      {"no revision", need("x").sources, {{"siblings", good["siblings"]}}, "发布方未返回固定版本"},
      {"no digest", need("x").sources, good, "发布方未提供可核验的文件校验值"},
      {"not listed", need("x").sources, {{"sha", hf.revision}, {"siblings", nlohmann::json::array()}},
       "发布版本缺少这个文件"},
  };
  int n = 0;
  // Each case swaps the listing and takes a new id (`workflow-model-0`, then 1 and 2), so a record
  // left by the case before cannot satisfy the checks.
  for (const Case& c : cases) {
    if (!c.listing.is_null()) hf.list(c.listing);
    std::string id = "workflow-model-" + std::to_string(n++);
    ASSERT_TRUE(start_workflow_model_task(t.studio, id, "m", need("x.safetensors", c.sources)).ok());
    t.wait_idle();
    EXPECT_EQ(t.record(id).status, "failed") << c.name;
    EXPECT_EQ(t.record(id).message, c.error) << c.name;
  }
  // Covers the three cases together: a listing is judged before the file is asked for.
  EXPECT_EQ(hf.fetched(), 0u);

  // Unattended installs take only the trusted publishers' sources and ask
  // nobody else.
  const std::vector<Source> untrusted = {{SourceProvider::model_scope, "Qwen", "m", "main", {"m.safetensors"}},
                                         {SourceProvider::hugging_face, "someone", "m", "main", {"m.safetensors"}}};
  // Called directly and not as a task, so the error comes back as the result. Neither source
  // qualifies: one names Qwen at another provider, the other names another publisher at Hugging
  // Face.
  auto got = download_workflow_model_file(*t.studio, need("x.safetensors", untrusted), [] { return false; }, nullptr,
                                          /*trusted_only=*/true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "找不到可核验的下载来源");
  EXPECT_TRUE(hf.server.requests_to("/api/models/someone/m/revision/main").empty());
}

TEST(StudioModelDownload, WaitsForADownloadSlotAndPausesWithoutTouchingTheNetwork) {
  Installs t;
  Publisher hf;
  std::vector<DownloadSlot> held;
  // Three held slots fill the gate, which is why the task below stays queued. The dereference
  // needs each of them to be granted.
  for (int i = 0; i < 3; ++i) held.push_back(*acquire_download_slot(t.studio->download_gate));
  ASSERT_TRUE(start_workflow_model_task(t.studio, "workflow-model-w", "m", need("m.safetensors")).ok());
  // Gives a task that ignored the gate time to start and show a status other than queued.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(t.record("workflow-model-w").status, "queued");
  EXPECT_EQ(t.record("workflow-model-w").message, "等待下载");
  EXPECT_EQ(t.act("pause", {{"id", "workflow-model-w"}}), "ok: {}");
  t.wait_idle();
  EXPECT_EQ(t.record("workflow-model-w").status, "paused");
  EXPECT_EQ(t.record("workflow-model-w").message, "已暂停，可继续下载");
  // Not even the listing was requested, so the slot is taken before the source is looked up.
  EXPECT_TRUE(hf.server.requests().empty());

  // A freed slot lets the next attempt through.
  held.pop_back();
  // One freed slot is enough while the other two stay held. The same id is started again, so a
  // paused record must not block a new attempt.
  ASSERT_TRUE(start_workflow_model_task(t.studio, "workflow-model-w", "m", need("m.safetensors")).ok());
  t.wait_idle();
  EXPECT_EQ(t.record("workflow-model-w").status, "done") << t.record("workflow-model-w").message;
}

TEST(StudioModelDownload, ConnectionShareAndPlainNames) {
  EXPECT_EQ(shared_connections(8, 1), 8u);
  EXPECT_EQ(shared_connections(8, 2), 4u);
  // Plain integer division of 8 by 5 would give 1, but 2 is expected. With 1 connection among 3
  // downloads the share is still 1, so a download is not left without any.
  EXPECT_EQ(shared_connections(8, 5), 2u);
  EXPECT_EQ(shared_connections(1, 3), 1u);
  EXPECT_EQ(plain_file_name("a/b/m.safetensors"), "m.safetensors");
  // An empty result means refusal: no last segment, a dot name, a backslash or a name of 201
  // characters. Without it such text could end up in a path on disk.
  for (const std::string& bad : std::vector<std::string>{"", "a/", "a/..", ".", "a\\b", std::string(201, 'n')})
    EXPECT_EQ(plain_file_name(bad), "") << bad;
}

TEST(StudioModelDownload, ProgressRecordsRateAndStage) {
  Installs t;
  RateMeter meter;
  // The time points are passed in, so the rates below come out exact without sleeping.
  const auto t0 = meter.since;
  Transfer task{"workflow-model-p", "m", "queued", 0, 0, 0, ""};
  report_model_download_progress(meter, *t.studio, task, 0, std::nullopt, t0);
  EXPECT_EQ(t.record(task.id).message, "正在核验下载来源");
  // 1000 bytes in half a second make 2000 a second.
  report_model_download_progress(meter, *t.studio, task, 1000, 4000, t0 + 500ms);
  EXPECT_EQ(t.record(task.id).bytes_per_second, 2000u);
  EXPECT_EQ(t.record(task.id).message, "正在下载");
  // The count falls from 1000 to 200, and the rate has to read 0; an unsigned 200 - 1000 would
  // wrap to a huge number.
  report_model_download_progress(meter, *t.studio, task, 200, 4000, t0 + 600ms);  // started over
  EXPECT_EQ(t.record(task.id).bytes_per_second, 0u);
  // Reaching the total switches the message to verification and the rate to 0, although 3800 bytes
  // arrived since the last report. The status stays running, because having the bytes does not yet
  // end the task.
  report_model_download_progress(meter, *t.studio, task, 4000, 4000, t0 + 2s);
  EXPECT_EQ(t.record(task.id).bytes_per_second, 0u);
  EXPECT_EQ(t.record(task.id).message, "正在校验模型");
  EXPECT_EQ(t.record(task.id).status, "running");
}

}  // namespace
}  // namespace tessarix::studio
