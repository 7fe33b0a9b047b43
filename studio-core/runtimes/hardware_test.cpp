/*
 * Checks what the studio learns about the machine and what it then picks to install. A fake
 * machine supplies display adapters and either a canned nvidia-smi result or a small script that
 * really runs, and the results go through the hardware probe, the Tela preflight and the build
 * choice. The catalogue tests go on from there to the package for a build and the SHA-256 its
 * publisher records. Expected texts are compared in full, so rewording a message shown to the
 * owner means changing it here too.
 */
#include "studio-core/runtimes/hardware.h"

#include <gtest/gtest.h>

#include "core/http/client.h"
#include "studio-core/runtimes/catalogue.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/testing/fake_machine.h"
#include "studio-core/testing/test_support.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::studio {
namespace {

using testing::FakeMachine;
using testing::write_script;
using testing::StudioFixture;
using testkit::write_file;

// Adds a canned nvidia-smi to the fake studio machine. Without a call to nvidia_smi, a test starts
// on a machine where that program is absent.
struct MachineFixture : testing::FakeMachineStudio {
  // Puts a program on disk and registers the answer to give in its place. The script itself prints
  // nothing and exits with 9, so a test that sees the canned text knows the script was not what
  // answered.
  void nvidia_smi(std::string out, int code = 0) {
    write_script(scratch / "bin/nvidia-smi", "exit 9");
    platform::ProgramRun run;
    run.status.code = code;
    run.out = std::move(out);
    machine.canned["nvidia-smi"] = run;
  }
};

TEST(ProbeHardware, AllSevenKeysFromTheMachine) {
  MachineFixture f;
  f.machine.adapters = std::vector<std::string>{"NVIDIA 0x2684", "Intel 0x46a6"};
  // The leading spaces and trailing blank line must be trimmed from the reported value, while the
  // commas inside stay as they are.
  f.nvidia_smi("  NVIDIA GeForce RTX 4090, 24564, 23012, 560.35, GPU-1a2b\n\n");
  auto hw = probe_hardware(*f.studio);
  EXPECT_EQ(hw["gpu"], "NVIDIA 0x2684, Intel 0x46a6");
  EXPECT_EQ(hw["nvidia"], "NVIDIA GeForce RTX 4090, 24564, 23012, 560.35, GPU-1a2b");
  EXPECT_EQ(hw["os"], "linux");
  EXPECT_TRUE(hw["free_disk"].is_number_unsigned());
  // The last run recorded must be the full query, argument by argument, because the order of the
  // queried fields decides the order of the values in the reported line.
  EXPECT_EQ(f.machine.runs.back(),
            (std::vector<std::string>{"nvidia-smi",
                                      "--query-gpu=name,memory.total,memory.free,driver_version,uuid",
                                      "--format=csv,noheader,nounits"}));
  std::string keys;
  // Joining the keys in iteration order checks their names, their order and the absence of extra
  // ones in one comparison.
  for (auto it = hw.begin(); it != hw.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys, "arch cpu free_disk gpu nvidia os ram ");
}

TEST(ProbeHardware, WhatCannotBeLearntIsNull) {
  struct Case {
    const char* name;
    std::optional<std::string> smi;  // nothing: no nvidia-smi at all
    int code;
    // No value means the adapters could not be listed and gives a null gpu; an empty list means
    // there are none and gives an empty string.
    std::optional<std::vector<std::string>> adapters;
    json::Value gpu;
  };
  // Each row spoils one source. The run that exits with 6 did print text, yet nvidia must be null,
  // so output counts only with a zero exit code. The invalid byte in an adapter name becomes
  // U+FFFD, the bytes EF BF BD, and the rest of the name is kept.
  const Case cases[] = {
      {"no NVIDIA driver", std::nullopt, 0, std::vector<std::string>{"AMD Radeon 0x744c"},
       "AMD Radeon 0x744c"},
      {"nvidia-smi fails", "NVIDIA-SMI has failed", 6, std::vector<std::string>{}, ""},
      {"output is not UTF-8", "\xff\xfe", 0, std::nullopt, nullptr},
      {"adapter name is not UTF-8", std::nullopt, 0, std::vector<std::string>{"PCI \xff"},
       "PCI \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MachineFixture f;
    f.machine.adapters = c.adapters;
    if (c.smi) f.nvidia_smi(*c.smi, c.code);
    auto hw = probe_hardware(*f.studio);
    EXPECT_TRUE(hw["nvidia"].is_null());
    EXPECT_EQ(hw["gpu"], c.gpu);
    EXPECT_EQ(hw.size(), 7u);
    EXPECT_TRUE(hw["os"].is_string());
    EXPECT_TRUE(hw["arch"].is_string());
    // The whole value must still serialise when a source held bytes that are not UTF-8.
    EXPECT_NO_THROW((void)hw.dump());
  }
}

TEST(ProbeHardware, AHangingNvidiaSmiIsEndedAfterItsLimit) {
  MachineFixture f;
  // With no canned answer left, the script below is really started, which the time limit needs in
  // order to be tested.
  f.machine.canned.clear();
  write_script(f.scratch / "bin/nvidia-smi", "sleep 30");
  // One run for the hardware and two for the preflight, at 300 ms each, take about 0.9 seconds.
  // That is well under the 5 seconds allowed, while a single run left to finish would sleep for
  // 30.
  probe_limits().nvidia_smi = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto hw = probe_hardware(*f.studio);
  auto preflight = check_tela_gpu();
  // The limits are shared by the whole process, so they go back to their defaults before any
  // check, or later tests would run with 300 ms.
  probe_limits() = ProbeLimits{};
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(hw["nvidia"].is_null());
  // The program exists but gave no list, so the reason is a missing supported card and not a
  // missing driver as in WithoutNvidiaSmi.
  EXPECT_EQ(preflight.reason, "未检测到受支持的 NVIDIA RTX 30/40/50 系显卡");
}

TEST(TelaPreflight, VerdictsFromTheDriverBannerAndTheGpuList) {
  struct Case {
    const char* banner;
    const char* gpus;
    bool supported, gpu_ok, driver_ok;
    std::optional<std::string> gpu_name, cap, cuda;
    const char* recommended;
    std::optional<std::string> reason;
  };
  using O = std::optional<std::string>;
  // The bars are compute capability 8.6 and CUDA 12.8. Version parts compare as numbers, so
  // "12.08" reads as 12.8. The name ends at the last comma: "Quadro, Special, 8.6" names "Quadro,
  // Special". Among several cards the highest capability wins, 8.0 over 7.5, and a tie keeps the
  // first. When card and driver both fall short, as with 7.5 and 12.2, the reason names the card.
  const Case cases[] = {
      {"| Driver Version: 580.1   CUDA Version: 13.0 |", "NVIDIA GeForce RTX 5090, 12.0\n", true,
       true, true, "NVIDIA GeForce RTX 5090", "12.0", "13.0", "cu134", O()},
      {"CUDA Version: 12.6", "NVIDIA GeForce RTX 3080, 8.6", false, true, false,
       "NVIDIA GeForce RTX 3080", "8.6", "12.6", "cu128",
       "当前 NVIDIA 驱动支持 CUDA 12.6，需升级显卡驱动以支持 CUDA 12.8+"},
      {"CUDA UMD Version:   12.08", "A, 8.9", true, true, true, "A", "8.9", "12.8", "cu128", O()},
      {"CUDA Version: 12.8", "Old, 7.5\r\nNewer, 8.0\r\n", false, false, true, "Newer", "8.0",
       "12.8", "cu128", "当前显卡 Newer（算力 sm_80）低于 Tela 要求的 RTX 30 系（sm_86）"},
      {"CUDA Version: 12.8", "First, 8.9\nSecond, 8.9\n", true, true, true, "First", "8.9", "12.8",
       "cu128", O()},
      {"CUDA Version: 12.8", "Quadro, Special, 8.6\n", true, true, true, "Quadro, Special", "8.6",
       "12.8", "cu128", O()},
      {"CUDA Version: 12.2", "Old, 7.5", false, false, false, "Old", "7.5", "12.2", "cu128",
       "当前显卡 Old（算力 sm_75）低于 Tela 要求的 RTX 30 系（sm_86）"},
      {"no marker", "A, 9.0", false, true, false, "A", "9.0", O(), "cu128",
       "无法确认 NVIDIA 驱动 CUDA 版本，需升级至支持 CUDA 12.8+ 的驱动"},
      {"", "", false, false, false, O(), O(), O(), "cu128",
       "未检测到受支持的 NVIDIA RTX 30/40/50 系显卡"},
  };
  for (const auto& c : cases) {
    // Puts the two inputs in the failure message, since the rows have no names of their own.
    SCOPED_TRACE(std::string(c.banner) + " / " + c.gpus);
    auto p = tela_preflight_from(c.banner, c.gpus);
    EXPECT_EQ(p.supported, c.supported);
    EXPECT_TRUE(p.platform_ok);
    EXPECT_EQ(p.gpu_ok, c.gpu_ok);
    EXPECT_EQ(p.driver_ok, c.driver_ok);
    EXPECT_EQ(p.gpu_name, c.gpu_name);
    EXPECT_EQ(p.compute_cap, c.cap);
    EXPECT_EQ(p.driver_cuda, c.cuda);
    EXPECT_EQ(p.recommended_cuda, c.recommended);
    EXPECT_EQ(p.reason, c.reason);
  }
}

TEST(TelaPreflight, WithoutNvidiaSmi) {
  MachineFixture f;
  // The fixture installed no nvidia-smi, so the verdict must say that the driver is missing and
  // still recommend the default cu128.
  auto p = check_tela_gpu();
  EXPECT_FALSE(p.supported);
  EXPECT_EQ(p.reason, "未检测到 NVIDIA 驱动（nvidia-smi 不可用）");
  EXPECT_EQ(p.recommended_cuda, "cu128");
  // Comparing the text fixes the key order too, and shows that absent values are written as null
  // and not left out.
  EXPECT_EQ(tela_preflight_json(p).dump(),
            "{\"supported\":false,\"platform_ok\":true,\"gpu_ok\":false,\"driver_ok\":false,"
            "\"gpu_name\":null,\"compute_cap\":null,\"driver_cuda\":null,\"recommended_cuda\":"
            "\"cu128\",\"reason\":\"未检测到 NVIDIA 驱动（nvidia-smi 不可用）\"}");
}

TEST(BuildChoice, ComfyBuildFromARealNvidiaSmiRun) {
  MachineFixture f;
  // The script answers by its first argument: the name and capability query gets the card, and any
  // other call gets the banner. The hardware probe's longer query therefore receives the banner
  // line as well.
  write_script(f.scratch / "bin/nvidia-smi",
                "if [ \"$1\" = --query-gpu=name,compute_cap ]; then echo 'NVIDIA GeForce RTX 4070, 8.9';"
                " else echo '| NVIDIA-SMI 560.35  Driver Version: 560.35  CUDA Version: 12.6 |'; fi");
  auto p = check_tela_gpu();
  EXPECT_EQ(p.driver_cuda, "12.6");
  EXPECT_EQ(p.gpu_name, "NVIDIA GeForce RTX 4070");
  // Capability 8.9 with driver CUDA 12.6 is below 12.8, so the CUDA 12.6 build is chosen.
  EXPECT_EQ(choose_comfy_build(p, probe_hardware(*f.studio)), "comfy-048-cuda126");
}

TEST(BuildChoice, ComfyBuildForTheGpu) {
  struct Case {
    std::optional<std::string> name, cap, cuda;
    json::Value hardware;
    const char* build;
  };
  using O = std::optional<std::string>;
  // Capability 12.0 takes the nvidia build even with a 12.6 driver, while 8.9 needs 12.8 or later
  // for it and otherwise gets cuda126. Without a preflight card the adapter text decides between
  // the vendors. An adapter that is null, or hardware that is null altogether, falls back to the
  // nvidia build.
  const Case cases[] = {
      {"NVIDIA GeForce RTX 5090", "12.0", "12.6", {}, "comfy-048-nvidia"},
      {"NVIDIA GeForce RTX 4090", "8.9", "12.6", {}, "comfy-048-cuda126"},
      {"NVIDIA GeForce RTX 4090", "8.9", "12.8", {}, "comfy-048-nvidia"},
      {"NVIDIA GeForce RTX 4090", "8.9", "13.0", {}, "comfy-048-nvidia"},
      {"GeForce GTX 1080", "6.1", "11.4", {}, "comfy-048-cuda126"},
      {O(), O(), "garbage", {{"gpu", "NVIDIA Tesla T4"}}, "comfy-048-nvidia"},
      {O(), O(), O(), {{"gpu", "NVIDIA GeForce GTX 1650"}}, "comfy-048-nvidia"},
      {O(), O(), O(), {{"gpu", "AMD Radeon RX 7900"}}, "comfy-048-amd"},
      {O(), O(), O(), {{"gpu", "Intel(R) Arc(TM) A770"}}, "comfy-048-intel"},
      {O(), O(), O(), {{"gpu", nullptr}}, "comfy-048-nvidia"},
      {O(), O(), O(), nullptr, "comfy-048-nvidia"},
  };
  for (const auto& c : cases) {
    TelaPreflight p;
    p.gpu_name = c.name;
    p.compute_cap = c.cap;
    p.driver_cuda = c.cuda;
    EXPECT_EQ(choose_comfy_build(p, c.hardware), c.build) << c.name.value_or(c.hardware.dump());
  }
}

TEST(BuildChoice, TelaAndLlamaItems) {
  TelaPreflight p;
  EXPECT_EQ(choose_tela_build("tela", p), "tela-0519-win-cu128");
  // Upper case on purpose: the build id must come out in lower case.
  p.recommended_cuda = "CU134";
  EXPECT_EQ(choose_tela_build("tela", p), "tela-0519-win-cu134");
  // A CUDA version named in the item wins over the recommended one, which is still CU134 here.
  EXPECT_EQ(choose_tela_build("tela-cu128", p), "tela-0519-win-cu128");
  EXPECT_EQ(choose_llama_build("llama"), "llama-9780-vulkan");
  EXPECT_EQ(choose_llama_build("llama-cpu"), "llama-9780-cpu");
  // An item of another engine gives no build, not a default one.
  EXPECT_EQ(choose_llama_build("tela"), std::nullopt);
}

TEST(Catalogue, ThisSystemCarriesOnlyWhatItsPublishersBuildForIt) {
  TelaPreflight p;
  auto llama = choose_package("llama", p, {});
  ASSERT_TRUE(llama.ok());
  EXPECT_EQ((*llama)->file_name, "llama-b9780-bin-ubuntu-vulkan-x64.zip");
  EXPECT_EQ(choose_package("llama-cpu", p, {}).value()->file_name, "llama-b9780-bin-ubuntu-x64.zip");
  EXPECT_EQ(choose_package("sdxs", p, {}).value()->role, "checkpoints");
  EXPECT_EQ(choose_package("comfy", p, {}).error().text(),
            "本系统没有可安装的 ComfyUI 便携包，请选择已有的 ComfyUI 目录或检测本机 ComfyUI");
  EXPECT_EQ(choose_package("tela-cu134", p, {}).error().text(),
            "本系统没有可安装的 Tela 版本，请选择已有的 Tela 程序");
  // An id that is a valid build choice elsewhere is still unknown here, because this system's
  // catalogue has no such entry.
  EXPECT_EQ(choose_package("comfy-048-nvidia", p, {}).error().text(), "未知安装");
  for (const auto& e : package_catalogue()) {
    EXPECT_FALSE(e.urls.empty()) << e.id;
    for (auto url : e.urls) EXPECT_EQ(url.substr(0, 8), "https://") << e.id;
    EXPECT_EQ(e.digest_url.substr(0, 8), "https://") << e.id;
  }
}

TEST(Catalogue, DigestFromThePublishersRecordOrNoInstall) {
  const PackageEntry* llama = find_package("llama-9780-cpu");
  ASSERT_NE(llama, nullptr);
  std::string hex(64, 'a');
  std::vector<std::string> asked;
  // Makes a fetch function that returns a fixed body and notes the address asked for. The body is
  // captured by value because the returned function outlives this call's argument.
  auto record = [&](std::string body) {
    return [&asked, body](std::string_view url) -> Result<std::string> {
      asked.emplace_back(url);
      return body;
    };
  };
  // The entry must be found by file name, since another file's digest comes first in the list. The
  // upper-case digest must come back in lower case to equal hex.
  auto ok = package_digest(*llama, record("{\"assets\":[{\"name\":\"other.zip\",\"digest\":\"sha256:" +
                                          std::string(64, 'b') + "\"},{\"name\":\"" +
                                          std::string(llama->file_name) + "\",\"digest\":\"sha256:" +
                                          std::string(64, 'A') + "\"}]}"));
  ASSERT_TRUE(ok.ok()) << ok.error().chain();
  EXPECT_EQ(*ok, hex);
  EXPECT_EQ(asked.back(), "https://api.github.com/repos/ggml-org/llama.cpp/releases/tags/b9780");

  const char* none_text = "安装包没有可核验的 SHA-256，已停止安装";
  // A missing digest, one of 3 digits instead of 64, and a body that is not JSON all stop the
  // install with the same text.
  EXPECT_EQ(package_digest(*llama, record("{\"assets\":[{\"name\":\"" + std::string(llama->file_name) +
                                          "\"}]}")).error().text(), none_text);
  EXPECT_EQ(package_digest(*llama, record("{\"assets\":[{\"name\":\"" + std::string(llama->file_name) +
                                          "\",\"digest\":\"sha256:123\"}]}")).error().text(), none_text);
  EXPECT_EQ(package_digest(*llama, record("<html>")).error().text(), none_text);
  // A record out of reach names the network, not a missing digest.
  http::Client client;
  http::Request unreachable;
  unreachable.url = "http://127.0.0.1:1/record";  // nothing listens there
  // The fetch fails with a real connection error, which must appear after the message's own prefix
  // so that the owner sees the cause.
  auto offline_text = package_digest(*llama, [&](std::string_view) -> Result<std::string> {
                        TX_ASSIGN_OR_RETURN(http::Response r, client.send(unreachable));
                        return std::move(r.body);
                      }).error().text();
  EXPECT_TRUE(offline_text.starts_with("无法读取安装包的 SHA-256 发布记录，已停止安装：无法连接服务器，请检查网络连接"))
      << offline_text;

  const PackageEntry* sdxs = find_package("sdxs");
  ASSERT_NE(sdxs, nullptr);
  // A digest read once is kept with its entry: the next install needs no
  // record, and another entry asks its own.
  testkit::TempDir dir;
  auto store = StudioStore::open_plain(dir.path());
  ASSERT_TRUE(store.ok()) << store.error().chain();
  const std::string listed = "{\"assets\":[{\"name\":\"" + std::string(llama->file_name) +
                             "\",\"digest\":\"sha256:" + hex + "\"}]}";
  asked.clear();
  EXPECT_EQ(kept_package_digest(**store, *llama, record(listed)).value(), hex);
  auto offline = [](std::string_view) -> Result<std::string> { return Error("offline"); };
  // This fetch can only fail, so the right answer must come from the store. The count below
  // confirms that the record was asked for once.
  EXPECT_EQ(kept_package_digest(**store, *llama, offline).value(), hex);
  EXPECT_EQ(asked.size(), 1u);
  // The digest kept for llama must not be used for another entry, so this one has to fetch and
  // fails.
  EXPECT_TRUE(kept_package_digest(**store, *sdxs, offline).error().text().starts_with("无法读取安装包的 SHA-256 发布记录"));

  // The second record format is a plain array of files, matched by path, with the digest as bare
  // hex under lfs.oid and no "sha256:" in front.
  auto hf = package_digest(*sdxs, record("[{\"type\":\"file\",\"path\":\"sdxs.safetensors\",\"lfs\":{\"oid\":\"" +
                                         hex + "\",\"size\":882587118}}]"));
  ASSERT_TRUE(hf.ok());
  EXPECT_EQ(*hf, hex);
}

}  // namespace
}  // namespace tessarix::studio
