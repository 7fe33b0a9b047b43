/*
 * Tests finding the configured SDXS model and converting a source file into a library checkpoint.
 * Shell scripts in the role of ComfyUI's Python check the arguments, environment, cleanup and
 * error text without torch. Two further tests run the embedded script with a real python3 and are
 * skipped if there is none; they reach the digest check and the key renaming, which need the
 * standard library alone.
 */
#include "studio-core/runtimes/sdxs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"
#include "studio-core/testing/fake_machine.h"
#include "studio-core/testing/test_support.h"
#include "tests/testkit/safetensors_file.h"

namespace tessarix::studio {
namespace {

using testing::StudioFixture;
using testing::write_script;
using testkit::write_file;

// Adds to the studio fixture a registered ComfyUI whose interpreter the test picks, and a look
// into the staging directory.
struct SdxsFixture : StudioFixture {
  fs::path incoming() { return load_roots(store()).value().models / ".incoming"; }
  // Makes `python` the interpreter of the active ComfyUI by writing the runtime record directly.
  // The ASSERT leaves this helper and not the calling test.
  void use_comfy(const fs::path& python) {
    write_file(scratch / "comfy/main.py", "");
    RuntimeSpec spec{"c1", scratch / "comfy", python, "0.3", false};
    ASSERT_TRUE(put_record(store(), kRuntimeActiveKind, "comfy", spec, write_runtime_spec).ok());
  }
  // is_empty with an error_code returns false for a directory that is missing, so a true result
  // also shows that staging was reached.
  bool incoming_empty() {
    std::error_code ec;
    return fs::is_empty(incoming(), ec);
  }
};

TEST(SdxsModel, ResolvesOnlyAPresentCheckpoint) {
  SdxsFixture f;
  EXPECT_EQ(resolve_sdxs_model(*f.studio).value(), std::nullopt);
  write_file(f.scratch / "m.safetensors", testkit::tiny_safetensors());
  auto model = import_model_file(*f.studio, f.scratch / "m.safetensors", "checkpoints");
  ASSERT_TRUE(model.ok()) << model.error().chain();
  ASSERT_TRUE(f.store().put_text("config", kSdxsConfigId, write_text_record(model->id)).ok());
  EXPECT_EQ(resolve_sdxs_model(*f.studio).value(), *model);

  // The same bytes under another role: the record now names a model that exists, and the role
  // alone rules it out.
  auto lora = import_model_file(*f.studio, f.scratch / "m.safetensors", "loras");
  ASSERT_TRUE(lora.ok());
  ASSERT_TRUE(f.store().put_text("config", kSdxsConfigId, write_text_record(lora->id)).ok());
  EXPECT_EQ(resolve_sdxs_model(*f.studio).value(), std::nullopt);  // not a checkpoint

  // Points back at the checkpoint first, so that the deleted file is the one reason left for an
  // empty result.
  ASSERT_TRUE(f.store().put_text("config", kSdxsConfigId, write_text_record(model->id)).ok());
  fs::remove(model_file_path(*f.studio, *model).value());
  EXPECT_EQ(resolve_sdxs_model(*f.studio).value(), std::nullopt);  // its file is gone
}

TEST(SdxsConversion, NeedsAComfyuiFirst) {
  SdxsFixture f;
  testing::FakeMachine m;
  m.use_home(f.scratch / "home");
  write_file(f.scratch / "src.safetensors", testkit::tiny_safetensors());
  auto r = convert_sdxs_model(*f.studio, f.scratch / "src.safetensors", std::string(64, 'a'));
  EXPECT_EQ(r.error().text(), "请先准备 ComfyUI 环境，再准备 SDXS");
  // Shows that the runtime is looked up before the staging directory is created.
  EXPECT_FALSE(fs::exists(f.incoming()));
}

TEST(SdxsConversion, ImportsTheOutputAndLeavesNoStagingFiles) {
  // Exit code 5 from the script means a wrong environment and 6 wrong arguments. It does not look
  // at the digest, so 64 times 'a' will do.
  SdxsFixture f;
  // Stands in for ComfyUI's Python: checks its environment, copies the source.
  write_script(f.scratch / "py",
               "[ -z \"$PYTHONPATH\" ] && [ \"$PYTHONDONTWRITEBYTECODE\" = 1 ] || exit 5\n"
               "[ -f \"$1\" ] && [ \"$4\" = \"" + (f.scratch / "comfy").string() + "\" ] || exit 6\n"
               "cp \"$2\" \"$3\"");
  f.use_comfy(f.scratch / "py");
  write_file(f.scratch / "src.safetensors", testkit::tiny_safetensors("sdxs weights"));
  ::setenv("PYTHONPATH", "/somewhere", 1);
  // PYTHONPATH is set in the parent here, so the script would exit with 5 if the conversion passed
  // it on.
  auto model = convert_sdxs_model(*f.studio, f.scratch / "src.safetensors", std::string(64, 'a'));
  ::unsetenv("PYTHONPATH");
  ASSERT_TRUE(model.ok()) << model.error().chain();
  EXPECT_EQ(model->name, "sdxs_512.safetensors");
  EXPECT_EQ(model->role, "checkpoints");
  EXPECT_TRUE(fs::exists(f.scratch / "src.safetensors"));  // the source is left alone
  EXPECT_TRUE(f.incoming_empty());
}

TEST(SdxsConversion, ScriptFailureCarriesItsErrorOutput) {
  SdxsFixture f;
  // The touch leaves an output file behind before the failure, so cleanup is tested with both
  // staged files present.
  write_script(f.scratch / "py", "echo 'Traceback: boom' >&2; touch \"$3\"; exit 1");
  f.use_comfy(f.scratch / "py");
  write_file(f.scratch / "src.safetensors", testkit::tiny_safetensors());
  auto r = convert_sdxs_model(*f.studio, f.scratch / "src.safetensors", std::string(64, 'a'));
  // The line feed stays because stderr is not trimmed.
  EXPECT_EQ(r.error().text(), "SDXS 转换失败：Traceback: boom\n");
  EXPECT_TRUE(f.incoming_empty());
}

// Copies the real PATH into the fake environment, so that the search finds an installed python3;
// empty if there is none.
std::optional<fs::path> real_python() {
  testing::FakeMachine m;  // the real environment, looked up through the seam
  if (const char* path = std::getenv("PATH")) m.vars["PATH"] = path;
  return find_program_on_path("python3");
}

TEST(SdxsConversion, RealScriptRefusesASourceWithAnotherDigest) {
  auto python = real_python();
  if (!python) GTEST_SKIP() << "no python3";
  SdxsFixture f;
  f.use_comfy(*python);
  write_file(f.scratch / "src.safetensors", testkit::tiny_safetensors());
  // The file's hash is not 64 zeros, so the script raises before it imports torch, and a plain
  // Python is enough.
  auto r = convert_sdxs_model(*f.studio, f.scratch / "src.safetensors", std::string(64, '0'));
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(r.error().text().rfind("SDXS 转换失败：", 0), 0u);
  EXPECT_NE(r.error().text().find("SDXS source checksum mismatch"), std::string::npos);
  EXPECT_TRUE(f.incoming_empty());
}

TEST(SdxsConversion, RealScriptRenamesKeys) {
  auto python = real_python();
  if (!python) GTEST_SKIP() << "no python3";
  testkit::TempDir t;
  write_file(t / "sdxs.py", sdxs_conversion_script(std::string(64, 'a')));
  // Loading through importlib gives the module a name other than __main__, so main() does not run
  // and remap and vae_name can be called directly. Input block 7 becomes 5, and decoder layer 0
  // becomes 1. In the duplicate case, output_blocks.2.1.conv moves to 1.2.conv, where the second
  // key already is.
  write_file(t / "check.py", R"PY(import importlib.util, sys
spec = importlib.util.spec_from_file_location("sdxs", sys.argv[1])
s = importlib.util.module_from_spec(spec)
spec.loader.exec_module(s)
U = "model.diffusion_model."
cases = {
    U + "output_blocks.5.2.conv.weight": U + "output_blocks.3.2.conv.weight",
    U + "output_blocks.2.1.conv.bias": U + "output_blocks.1.2.conv.bias",
    U + "input_blocks.7.0.in_layers.weight": U + "input_blocks.5.0.in_layers.weight",
    U + "up_blocks.0.attentions.2.proj.weight": U + "output_blocks.2.1.proj.weight",
    U + "middle_block.1.weight": U + "middle_block.1.weight",
    "cond_stage_model.x": "cond_stage_model.x",
}
out = s.remap({k: None for k in cases})
assert sorted(out) == sorted(cases.values()), out
assert s.vae_name("first_stage_model.decoder.layers.0.conv.weight") == "taesd_decoder.1.conv.weight"
assert s.vae_name("first_stage_model.encoder.layers.3.w") == "taesd_encoder.3.w"
try:
    s.vae_name("first_stage_model.quant.w")
    raise SystemExit("unknown VAE key accepted")
except RuntimeError as e:
    assert str(e) == "SDXS has an unknown VAE key: first_stage_model.quant.w"
try:
    s.remap({U + "output_blocks.2.1.conv.w": 1, U + "output_blocks.1.2.conv.w": 2})
    raise SystemExit("duplicates accepted")
except RuntimeError as e:
    assert str(e) == "SDXS remapping left duplicate keys"
print("ok")
)PY");
  platform::ProcessOptions o;
  o.program = *python;
  o.args = {(t / "check.py").string(), (t / "sdxs.py").string()};
  platform::RunLimits limits;
  limits.timeout = std::chrono::seconds(30);
  auto run = platform::run_process(o, limits);
  ASSERT_TRUE(run.ok());
  // A failed Python assert prints to stderr and leaves out "ok", so stderr is shown with the
  // mismatch.
  EXPECT_EQ(run->out, "ok\n") << run->err;
}

}  // namespace
}  // namespace tessarix::studio
