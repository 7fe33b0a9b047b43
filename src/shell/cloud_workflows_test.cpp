// The platform's workflows in the studio through the real router: the
// joined catalogue, installing a bundle and the refusals that store nothing.
#include "src/shell/cloud_workflows.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/fs/atomic_write.h"
#include "core/http/client.h"
#include "core/util/sha256.h"
#include "platform/secret/fake_secret.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/testing/bundle_zip.h"
#include "tests/desktop_doubles/studio_desktop_fixture.h"
#include "tests/fakes/fake_platform.h"
#include "tests/testkit/safetensors_file.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::desktop {
namespace {
namespace pd = platform::desktop;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::Answer;
using testing::Desktop;

// The model digest a bundle declares unless a test passes another. Catalogue items carry the same
// digest in upper case between spaces, so the two agree only once trimmed and lower-cased.
const std::string kModelSha(64, 'c');

// Writes a one-model bundle as a real zip and returns its bytes. The name serves both as the
// workflow's name in the manifest and as the file name, so a second bundle of the same name in the
// same folder replaces the first file. The zip stays in dir itself, outside the tmp folder that
// temp_empty inspects.
std::string bundle_bytes(const fs::path& dir, const std::string& name, const std::string& model_sha = kModelSha) {
  json graph = {{"1", {{"class_type", "CheckpointLoaderSimple"}, {"inputs", {{"ckpt_name", "m.safetensors"}}}}},
                {"2", {{"class_type", "SaveImage"}, {"inputs", {{"images", {"1", 0}}, {"filename_prefix", "x"}}}}}};
  // The model key "1.ckpt_name" joins a node id and an input name of the graph above: node "1"
  // loads m.safetensors through ckpt_name. The key, the file name and the graph must change
  // together, and the slot_key and expected_name in catalogue_item repeat them.
  json manifest = {{"format", "rur-evize-comfy-workflow-v1"}, {"name", name}, {"nodes", json::object()},
                   {"verification", {{"ran", true}}},
                   {"models", {{{"key", "1.ckpt_name"}, {"kind", "checkpoints"}, {"name", "m.safetensors"},
                                {"urls", {"https://huggingface.co/p/r/resolve/main/m.safetensors"}},
                                {"sha256", model_sha}}}}};
  fs::path zip = dir / (name + ".zip");
  studio::testing::write_zip(zip, {{"bundle.json", manifest.dump()}, {"workflow.api.json", graph.dump()}});
  return testkit::read_file(zip);
}

json catalogue_item(const std::string& version, const std::string& zip_sha) {
  return {{"id", 5},
          {"slug", "txt2img"},
          {"name", "文生图"},
          {"version", version},
          {"zip_sha256", zip_sha},
          {"models",
           {{{"model_id", 1},
             {"slot_key", "1.ckpt_name"},
             {"kind", "checkpoints"},
             {"canonical_name", "base.safetensors"},
             {"expected_name", "m.safetensors"},
             {"sha256", " " + std::string(64, 'C') + " "},
             {"size_bytes", 100}}}}};
}

class CloudWorkflows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The protector must be in place before protect_secret seals the key below, and it has to stay
    // the default while the commands run, since they read that key back.
    platform::set_default_secret_protector(protector);
    fs::create_directories(dir / "tmp");
    // Temporary files of this process now land in a folder of the test's own, so temp_empty can
    // demand that it is completely empty. The folder is created first because TMPDIR has to name
    // an existing directory.
    setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    platform.add_developer_key("dev-key");
    ASSERT_TRUE(tessarix::fs::write_file_atomic(d.worker() / "desktop-cloud.json",
                                      R"({"base_url":")" + platform.base_url() + R"("})")
                    .ok());
    // The key is saved in sealed form beside the cloud address. Together the two files make the
    // studio ask with the key "dev-key", which the fake platform was told to accept above.
    auto blob = platform::protect_secret("dev-key");
    ASSERT_TRUE(blob.ok());
    ASSERT_TRUE(tessarix::fs::write_file_atomic(d.worker() / "desktop-cloud.key", *blob).ok());
  }
  // Both the environment variable and the default protector belong to the whole process, so they
  // are cleared here to keep them from reaching the next test.
  void TearDown() override {
    unsetenv("TMPDIR");
    platform::set_default_secret_protector(nullptr);
  }

  // "ok: <reply>" or the error text.
  std::string call(const std::string& name, json args = json::object()) {
    // The router may answer from another thread, so the reply is shared with it and its fields are
    // read only after the future is ready. A refusal comes back as the bare error text; the "ok: "
    // prefix therefore keeps a success from ever equalling an expected error.
    auto reply = std::make_shared<Answer>();
    pd::Invoke inv{name, std::move(args), std::nullopt, "main", reply};
    EXPECT_TRUE(route_command(d.app, inv));
    reply->answered.get_future().wait();
    return reply->resolved ? "ok: " + reply->value : reply->value;
  }
  json ok_json(const std::string& answer) { return testing::reply_of(answer); }
  // Counts the records of one kind by visiting them, as the store's listing reports through a
  // callback. A kind without records gives 0.
  std::size_t stored(const std::string& kind) {
    std::size_t n = 0;
    auto studio = d.host->open();
    EXPECT_TRUE(studio.ok());
    // The comma expression counts the record and then returns success, which lets the listing go
    // on to the next one.
    EXPECT_TRUE((*studio)->store().list(kind, [&](std::string_view) -> Status { return ++n, ok_status(); }).ok());
    return n;
  }
  // Nothing left in the system's temporary folder nor among the studio's
  // user workflows, where the download is staged.
  bool temp_empty() {
    std::error_code ec;
    // With the error code a missing folder gives an empty range instead of an exception, so a
    // studio that has stored no user workflow yet passes. Names starting with a dot count as
    // leftovers; other entries are allowed, as an installed workflow may stay there.
    for (const auto& e : fs::directory_iterator(d.host->data_dir() / "workflows" / "user", ec))
      if (e.path().filename().string().starts_with(".")) return false;
    return fs::is_empty(dir / "tmp");
  }

  std::shared_ptr<platform::FakeSecretProtector> protector = std::make_shared<platform::FakeSecretProtector>();
  // The desktop is built from this folder's path, so dir must be declared before d. Destruction
  // runs in reverse, which ends the desktop while its folder still exists.
  testkit::TempDir dir;
  Desktop d{dir.path()};
  fakes::FakePlatform platform;
};

// An update whose model keeps its name under a new digest needs the
// owner's word, and the refusal names the workflow relying on the old one.
TEST_F(CloudWorkflows, ANewDigestForAModelInUseIsInstalledOnlyOnceConfirmed) {
  const std::string first = bundle_bytes(dir.path(), "包");
  platform.set_workflows(json::array({catalogue_item("1.0", util::sha256_hex(first))}));
  platform.set_workflow_bundle(5, first, util::sha256_hex(first));
  ok_json(call("install_cloud_workflow", {{"workflowId", 5}}));

  // Same kind and file name, but digest d…d instead of c…c. The bundle has another name so that
  // the refusal can be seen to name the earlier workflow, not the one being installed.
  const std::string second = bundle_bytes(dir.path(), "另一个", std::string(64, 'd'));
  platform.set_workflows(json::array({catalogue_item("1.1", util::sha256_hex(second))}));
  platform.set_workflow_bundle(5, second, util::sha256_hex(second));
  // Parsing without exceptions turns a reply that is not JSON into a discarded value, so an
  // unexpected success or a plain error text fails the comparison instead of throwing out of the
  // test.
  EXPECT_EQ(json::parse(call("install_cloud_workflow", {{"workflowId", 5}}), nullptr, false),
            json({{"message", "工作流包的模型校验值与已导入的工作流「包」不同：checkpoints/m.safetensors"},
                  {"code", "model_pin_conflict"},
                  {"workflow", "包"},
                  {"model", "checkpoints/m.safetensors"}}));
  // The digest d…d stands in the bundle's manifest alone, so the conflict can be found only after
  // the download. The refusal must therefore also remove the staged archive.
  EXPECT_TRUE(temp_empty());
  // The same request with the owner's consent goes through, and the version reported next shows
  // that the install record moved from 1.0 to 1.1.
  json view = ok_json(call("install_cloud_workflow", {{"workflowId", 5}, {"replaceModelPins", true}}));
  EXPECT_EQ(view["name"], "另一个");
  EXPECT_EQ(ok_json(call("list_cloud_workflows"))[0]["installed_version"], "1.1");
}

TEST_F(CloudWorkflows, InstallsABundleThenShowsItInstalledAndLaterUpdatable) {
  const std::string zip = bundle_bytes(dir.path(), "包");
  const std::string zip_sha = util::sha256_hex(zip);
  platform.set_workflows(json::array({catalogue_item("1.0", zip_sha)}));
  platform.set_workflow_bundle(5, zip, zip_sha);

  json before = ok_json(call("list_cloud_workflows"));
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]["slug"], "txt2img");
  EXPECT_EQ(before[0]["installed_workflow_id"], nullptr);
  EXPECT_EQ(before[0]["update_available"], false);
  // The one model is not in the library, so its full 100 bytes count as still to download.
  EXPECT_EQ(before[0]["download_bytes"], 100);
  EXPECT_EQ(before[0]["models"][0]["local_ready"], false);
  EXPECT_EQ(before[0]["models"][0]["matched_by"], nullptr);

  // The models go back as the catalogue showed them, extra keys included.
  json view = ok_json(call("install_cloud_workflow", {{"workflowId", 5}, {"models", before[0]["models"]}}));
  EXPECT_EQ(view["name"], "包");
  EXPECT_TRUE(temp_empty());
  auto studio = d.host->open().value();
  // The bundle mentions m.safetensors only; base.safetensors is the catalogue's canonical name, so
  // its pin proves that the models sent with the request were used. Both pins hold the digest as a
  // JSON string, quotes included, trimmed and in lower case: " CC…C " was sent and "cc…c" is
  // stored.
  for (const char* id : {"checkpoints/m.safetensors", "checkpoints/base.safetensors"}) {
    auto pin = studio->store().get("workflow-model-sha", id);
    // The lookup can fail, or succeed without finding a record. Both are ruled out here before the
    // double dereference below.
    ASSERT_TRUE(pin.ok() && *pin) << id;
    EXPECT_EQ(**pin, "\"" + kModelSha + "\"") << id;
  }
  // The archive lies on the platform's own address: the key goes with it.
  auto fetched = platform.server().requests_to("/files/workflow-5.zip");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].header("Authorization"), "Bearer dev-key");
  // An install makes two requests: this one asks where the archive lies, and the one checked above
  // fetches it. Each is expected once.
  auto asked = platform.server().requests_to("/api/v1/idle-compute/desktop/workflows/5/download");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer dev-key");

  json after = ok_json(call("list_cloud_workflows"));
  EXPECT_EQ(after[0]["installed_workflow_id"], view["id"]);
  EXPECT_EQ(after[0]["installed_version"], "1.0");
  EXPECT_EQ(after[0]["update_available"], false);

  // The same build with its digest in other letter case is no update; a
  // newer build is.
  std::string upper = zip_sha;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  platform.set_workflows(json::array({catalogue_item("1.0", upper)}));
  EXPECT_EQ(ok_json(call("list_cloud_workflows"))[0]["update_available"], false);
  // Version and digest both change here, while the installed version must still read 1.0: listing
  // compares with the install record and does not alter it.
  platform.set_workflows(json::array({catalogue_item("1.1", std::string(64, 'e'))}));
  json newer = ok_json(call("list_cloud_workflows"));
  EXPECT_EQ(newer[0]["update_available"], true);
  EXPECT_EQ(newer[0]["installed_version"], "1.0");

  // Installing again from a storage host: no credential goes there, and
  // the one record is replaced.
  testkit::FakeHttpServer storage;
  storage.route("GET", "/b.zip", testkit::Reply::bytes(200, zip, "application/zip"));
  // The catalogue lists digest e…e for 1.1, yet the download publishes the archive's real digest.
  // The install succeeds, so the archive is held against the digest given with the download, while
  // the recorded version 1.1 comes from the catalogue.
  platform.set_workflow_bundle(5, zip, zip_sha, storage.base_url() + "/b.zip");
  ok_json(call("install_cloud_workflow", {{"workflowId", 5}}));
  auto stored_fetch = storage.requests_to("/b.zip");
  ASSERT_EQ(stored_fetch.size(), 1u);
  // The header lookup gives an optional, so false means that the header was not sent at all.
  EXPECT_FALSE(stored_fetch[0].header("Authorization"));
  EXPECT_EQ(stored("cloud-workflow-install"), 1u);
  EXPECT_EQ(ok_json(call("list_cloud_workflows"))[0]["installed_version"], "1.1");

  // A malformed install record makes every item show no installation.
  ASSERT_TRUE(studio->store().put_text("cloud-workflow-install", "other", R"({"slug":"x"})").ok());
  EXPECT_EQ(ok_json(call("list_cloud_workflows"))[0]["installed_workflow_id"], nullptr);
}

TEST_F(CloudWorkflows, RefusedArchivesLeaveNothingStored) {
  const std::string zip = bundle_bytes(dir.path(), "包");
  studio::testing::write_zip(dir / "foreign.zip", {{"readme.txt", "not a workflow"}});
  const std::string foreign = testkit::read_file(dir / "foreign.zip");
  platform.set_workflows(json::array({catalogue_item("1.0", util::sha256_hex(zip))}));
  // Each row changes what the download answer publishes or how the archive request ends, while the
  // catalogue stays the same. The mismatch row uses the digest of the archive plus one byte: well
  // formed, but wrong for these bytes.
  struct Case {
    const char* name;
    std::string archive, published;
    std::optional<testkit::Reply> fault;
    std::string want;
    std::string url = "";
  } cases[] = {
      {"digest mismatch", zip, util::sha256_hex(zip + "x"), std::nullopt, "下载的工作流压缩包校验值不匹配。"},
      {"published digest with a space", zip, " " + util::sha256_hex(zip), std::nullopt,
       "下载的工作流压缩包校验值不匹配。"},
      {"empty archive", "", "", std::nullopt, "下载的工作流压缩包为空。"},
      {"no published digest", zip, "", std::nullopt, "平台工作流记录无效，无法安装。"},
      {"archive missing", zip, util::sha256_hex(zip), testkit::Reply::empty(404), "下载云端工作流压缩包失败（HTTP 404）。"},
      {"relative address", zip, "", std::nullopt, "云端工作流下载地址无效。", "/files/workflow-5.zip"},
      {"other scheme", zip, "", std::nullopt, "云端工作流下载地址协议不受支持。", "ftp://127.0.0.1/workflow-5.zip"},
      // Downloaded and verified, then refused by the import: no pin either.
      {"not a bundle", foreign, util::sha256_hex(foreign), std::nullopt, "工作流包缺少 bundle.json"},
  };
  for (const auto& c : cases) {
    platform.set_workflow_bundle(5, c.archive, c.published, c.url);
    // The fault is used up by one request. The last row downloads from the same path and must not
    // meet the 404 of the earlier one.
    if (c.fault) platform.fail_next("/files/workflow-5.zip", *c.fault);
    // The models are sent in every case so that there is something to pin. Without them the zero
    // count of pins below would hold even if pins were written before the archive had been
    // checked.
    json models = catalogue_item("1.0", "")["models"];
    EXPECT_EQ(call("install_cloud_workflow", {{"workflowId", 5}, {"models", models}}), c.want) << c.name;
    // The store is not reset between rows, so a record left by one case would also fail the cases
    // after it; the first name reported is the one to look at.
    EXPECT_EQ(stored("workflow"), 0u) << c.name;
    EXPECT_EQ(stored("cloud-workflow-install"), 0u) << c.name;
    EXPECT_EQ(stored("workflow-model-sha"), 0u) << c.name;
    EXPECT_TRUE(temp_empty()) << c.name;
  }
  // Only workflow 5 was given a bundle, so id 9 reaches the platform's answer for something it
  // does not offer.
  EXPECT_EQ(call("install_cloud_workflow", {{"workflowId", 9}}), "当前平台暂未提供此接口。");
}

// The size limit, lowered to the archive's own size: exactly at the limit
// installs, one byte above is refused before anything is stored. Both
// routes stream the body, so the cut also holds for the device.
TEST_F(CloudWorkflows, AnArchiveAboveTheSizeLimitIsRefused) {
  const std::string zip = bundle_bytes(dir.path(), "包");
  const std::string zip_sha = util::sha256_hex(zip);
  platform.set_workflows(json::array({catalogue_item("1.0", zip_sha)}));
  platform.set_workflow_bundle(5, zip, zip_sha);
  // The limit is a value shared by the whole process and changed through a reference. The
  // destructor puts it back even when an assertion leaves the test early; otherwise later tests
  // would refuse their archives.
  struct Restore {
    ~Restore() { cloud_archive_limit() = kMaxCloudArchiveBytes; }
  } restore;
  EXPECT_EQ(cloud_archive_limit(), 512ull * 1024 * 1024);

  // For an archive of 1000 bytes the limit is 999 here and 1000 further down. The refusal still
  // says 512 MiB, because its wording does not follow the lowered value.
  cloud_archive_limit() = zip.size() - 1;
  EXPECT_EQ(call("install_cloud_workflow", {{"workflowId", 5}}), "云端工作流压缩包超过 512 MiB 限制。");
  EXPECT_EQ(stored("workflow"), 0u);
  EXPECT_EQ(stored("cloud-workflow-install"), 0u);
  EXPECT_EQ(stored("workflow-model-sha"), 0u);
  EXPECT_TRUE(temp_empty());

  cloud_archive_limit() = zip.size();
  ok_json(call("install_cloud_workflow", {{"workflowId", 5}}));
  EXPECT_EQ(stored("workflow"), 1u);
  EXPECT_EQ(stored("cloud-workflow-install"), 1u);
}

TEST_F(CloudWorkflows, ABoundDeviceAsksAsItselfEvenWithASavedKey) {
  const std::string token(43, 'a');
  platform.add_ticket("t-1");
  // Registers over real HTTP so that the fake platform knows the token and hands out the device id
  // which the state file below needs.
  http::Request reg;
  reg.method = "POST";
  reg.url = platform.base_url() + "/api/agent/v1/devices/register";
  reg.headers.add("Content-Type", "application/json");
  reg.body = json{{"ticket", "t-1"}, {"installation_id", "i-1"}, {"device_token", token}}.dump();
  auto registered = http::Client().send(reg);
  ASSERT_TRUE(registered.ok() && registered->status == 200);
  auto device_id = json::parse(registered->body)["data"]["device_id"];
  // The tenant is a number in this file and a string in install.json. The requests checked at the
  // end carry it as the text "42".
  ASSERT_TRUE(tessarix::fs::write_file_atomic(d.worker() / "state.json",
                                    json{{"base_url", platform.base_url()}, {"tenant_id", 42},
                                         {"device_id", device_id}}.dump())
                  .ok());
  ASSERT_TRUE(tessarix::fs::write_file_atomic(d.worker() / "install.json",
                                    json{{"base_url", platform.base_url()}, {"tenant_id", "42"}}.dump())
                  .ok());
  // Written by hand in the fake protector's sealed form, its prefix followed by the token. The
  // requests must carry the bare token, which shows that it was unsealed.
  ASSERT_TRUE(tessarix::fs::write_file_atomic(d.worker() / "device.token",
                                    std::string(platform::FakeSecretProtector::kPrefix) + token)
                  .ok());

  const std::string zip = bundle_bytes(dir.path(), "包");
  platform.set_workflows(json::array({catalogue_item("1.0", util::sha256_hex(zip))}));
  platform.set_workflow_bundle(5, zip, util::sha256_hex(zip + "x"));
  // The device's route has its own wording for a wrong digest and for the 404 below, so these
  // texts also tell which route was taken.
  EXPECT_EQ(call("install_cloud_workflow", {{"workflowId", 5}}),
            "工作流压缩包 SHA-256 校验不一致，下载文件可能已损坏。");
  EXPECT_EQ(stored("workflow"), 0u);
  platform.fail_next("/files/workflow-5.zip", testkit::Reply::empty(404));
  EXPECT_EQ(call("install_cloud_workflow", {{"workflowId", 5}}), "下载云端工作流失败（HTTP 404）。");

  // An upper-case published digest matches.
  std::string upper = util::sha256_hex(zip);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  platform.set_workflow_bundle(5, zip, upper);
  ok_json(call("install_cloud_workflow", {{"workflowId", 5}}));
  EXPECT_TRUE(temp_empty());
  for (const char* path : {"/api/agent/v1/workflows/5/download", "/files/workflow-5.zip"}) {
    // The two refused attempts sent requests as well. The last one belongs to the install that
    // succeeded, and the check for an empty list must come before back().
    auto sent = platform.server().requests_to(path);
    ASSERT_FALSE(sent.empty()) << path;
    EXPECT_EQ(sent.back().header("Authorization"), "Bearer " + token) << path;
    EXPECT_EQ(sent.back().header("X-Tenant-Id"), "42") << path;
  }
  // The fixture saved a key, so this shows that the key's route was not used even as a fallback
  // after the refusals.
  EXPECT_TRUE(platform.server().requests_to("/api/v1/idle-compute/desktop/workflows/5/download").empty());
  EXPECT_EQ(ok_json(call("list_cloud_workflows"))[0]["installed_version"], "1.0");
}

TEST_F(CloudWorkflows, CatalogueMatchesPresentLibraryModelsByDigestThenByName) {
  auto studio = d.host->open().value();
  const fs::path source = dir.path() / "m.safetensors";
  testkit::write_file(source, testkit::tiny_safetensors());
  // Imported as a checkpoint under the file name m.safetensors; the entries below are matched
  // against that kind, that name and the file's digest.
  auto model = studio::import_model_file(*studio, source, "checkpoints");
  ASSERT_TRUE(model.ok()) << model.error().chain();
  std::string upper = model->sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto entry = [](std::string kind, std::string canonical, std::string expected, std::string sha, uint64_t size) {
    return json{{"model_id", 1},        {"slot_key", "k"},          {"kind", kind}, {"canonical_name", canonical},
                {"expected_name", expected}, {"sha256", sha}, {"size_bytes", size}};
  };
  json item = catalogue_item("1.0", "");
  // The first entry has another kind and other names, so only its digest can match, and in upper
  // case at that. The second matches through its canonical name although the expected name
  // differs. The fourth matches nothing and has the largest possible size.
  item["models"] = json::array({entry("loras", "x", "y", upper, 10),                       // by digest
                                entry("checkpoints", "m.safetensors", "other", "", 20),   // by name
                                entry("loras", "m.safetensors", "m.safetensors", "", 40),  // wrong kind
                                entry("checkpoints", "z", "z", "", UINT64_MAX)});
  platform.set_workflows(json::array({item}));

  json view = ok_json(call("list_cloud_workflows"))[0];
  EXPECT_EQ(view["models"][0]["matched_by"], "sha256");
  EXPECT_EQ(view["models"][1]["matched_by"], "name");
  EXPECT_EQ(view["models"][2]["local_ready"], false);
  EXPECT_EQ(view["reusable_model_count"], 2);
  // The two matched entries give 10 + 20 = 30 bytes. The others give 40 + UINT64_MAX, which would
  // wrap round to 39 in plain unsigned arithmetic.
  EXPECT_EQ(view["reusable_bytes"], 30);
  EXPECT_EQ(view["download_bytes"], UINT64_MAX) << "the sum saturates";

  // A library model whose object is gone is offered for nothing.
  auto object = studio::model_file_path(*studio, *model);
  ASSERT_TRUE(object.ok());
  // Only the file is removed; the library's record stays. Both the digest match and the name match
  // must therefore check that the file exists.
  fs::remove(*object);
  view = ok_json(call("list_cloud_workflows"))[0];
  EXPECT_EQ(view["reusable_model_count"], 0);
  EXPECT_EQ(view["models"][0]["matched_by"], nullptr);
}

}  // namespace
}  // namespace tessarix::desktop
