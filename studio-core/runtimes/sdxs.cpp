/*
 * Finds the SDXS checkpoint that the config record points at, and produces it by running the
 * Python script embedded here with ComfyUI's interpreter. A conversion puts the expected digest
 * into the script, stages script and output under the models root, runs a child process and
 * imports the output if it succeeds. The script hashes the source before it loads torch, renames
 * UNet and VAE keys, and loads the VAE strictly into TAESD before saving. Conversion does not
 * write the config record, so resolve_sdxs_model finds the new model once its id is stored there.
 */
#include "studio-core/runtimes/sdxs.h"

#include <system_error>

#include "core/util/uuid.h"
#include "platform/process/process.h"
#include "studio-core/files/file_io.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/files/text.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {

namespace {

// Rearranges the published SDXS single file into the layout of ComfyUI's
// SD1.5 UNet and TAESD loaders. Only the standard library is imported at
// the top, so that the digest check runs before anything heavy loads.
constexpr const char* kScript = R"PY(import hashlib
import sys

SOURCE_SHA256 = "@SOURCE_SHA256@"
UNET = "model.diffusion_model."
VAE = "first_stage_model."
BLOCKS = {0: 0, 1: 1, 3: 2, 4: 3, 6: 4, 7: 5}
MOVED = (("output_blocks.2.1.conv.", "output_blocks.1.2.conv."),
         ("output_blocks.5.2.conv.", "output_blocks.3.2.conv."))


def number(text):
    return text.isascii() and text.isdigit()


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def unet_name(name):
    for old, new in MOVED:
        if name.startswith(old):
            return new + name[len(old):]
    head = "up_blocks.0.attentions."
    if name.startswith(head):
        index, dot, rest = name[len(head):].partition(".")
        if dot and number(index):
            return "output_blocks." + index + ".1." + rest
    for kind in ("input_blocks.", "output_blocks."):
        if name.startswith(kind):
            index, dot, rest = name[len(kind):].partition(".")
            if dot and number(index) and int(index) in BLOCKS:
                return kind + str(BLOCKS[int(index)]) + "." + rest
    return name


def remap(tensors):
    out = {}
    for key, value in tensors.items():
        new = UNET + unet_name(key[len(UNET):]) if key.startswith(UNET) else key
        if new in out:
            raise RuntimeError("SDXS remapping left duplicate keys")
        out[new] = value
    return out


def vae_name(key):
    name = key[len(VAE):]
    head = "decoder.layers."
    if name.startswith(head):
        index, dot, rest = name[len(head):].partition(".")
        if dot and number(index):
            return "taesd_decoder." + str(int(index) + 1) + "." + rest
    elif name.startswith("encoder.layers."):
        return "taesd_encoder." + name[len("encoder.layers."):]
    raise RuntimeError("SDXS has an unknown VAE key: " + key)


def main(source, output, root):
    if file_sha256(source) != SOURCE_SHA256:
        raise RuntimeError("SDXS source checksum mismatch")
    sys.path.insert(0, root)
    import torch
    from safetensors.torch import load_file, save_file
    from comfy.taesd.taesd import TAESD

    tensors = remap(load_file(source))
    vae = {vae_name(key): tensors.pop(key) for key in [k for k in tensors if k.startswith(VAE)]}
    vae["vae_scale"] = torch.tensor(0.18215)
    vae["vae_shift"] = torch.tensor(0.0)
    TAESD().load_state_dict(vae, strict=True)
    for name, value in vae.items():
        tensors[VAE + name] = value.contiguous()
    save_file(tensors, output,
              metadata={"source_sha256": SOURCE_SHA256, "format": "ComfyUI-SDXS512-v1"})


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
)PY";

}  // namespace

// Replaces the marker, which occurs once in kScript; if it were gone, find would give npos and
// replace would throw. The digest lands unescaped in a Python string literal and is compared with
// hexdigest(), so it must be lower-case hex.
std::string sdxs_conversion_script(std::string_view source_sha256) {
  std::string script = kScript;
  static constexpr std::string_view kMark = "@SOURCE_SHA256@";
  script.replace(script.find(kMark), kMark.size(), source_sha256);
  return script;
}

// The error_code overload keeps a failed removal from throwing; a path that does not exist is no
// error.
void remove_file_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

Result<std::optional<std::string>> configured_sdxs_model_id(StudioStore& store) {
  return get_record<std::string>(store, "config", kSdxsConfigId, read_text_record);
}

// A missing id, a missing model, a role other than checkpoints and an absent file give the same
// empty result; an Error is left for failures of the two record reads.
Result<std::optional<Model>> resolve_sdxs_model(Studio& studio) {
  TX_ASSIGN_OR_RETURN(auto id, configured_sdxs_model_id(studio.store()));
  if (!id) return std::optional<Model>();
  TX_ASSIGN_OR_RETURN(auto model, get_record<Model>(studio.store(), "model", *id, read_model));
  if (!model || model->role != "checkpoints") return std::optional<Model>();
  if (!model_file_path(studio, *model)) return std::optional<Model>();
  return model;
}

Result<Model> convert_sdxs_model(Studio& studio, const fs::path& source,
                                 std::string_view source_sha256) {
  TX_ASSIGN_OR_RETURN(auto comfy, resolve_runtime(studio, kEngineComfy));
  // Tested before the staging directory is made, so a studio without ComfyUI gets this message and
  // no .incoming directory.
  if (!comfy) return Error("请先准备 ComfyUI 环境，再准备 SDXS");
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  fs::path incoming = roots.models / ".incoming";
  TX_TRY(create_dirs(incoming));
  // The UUID keeps two conversions under way at once from sharing file names.
  std::string stem = "sdxs-" + util::uuid_v4();
  TempFile script(incoming / (stem + ".py"));
  TempFile output(incoming / (stem + ".safetensors"));
  TX_TRY(write_file_durably(script.path(), sdxs_conversion_script(source_sha256)));

  platform::ProcessOptions o;
  o.program = comfy->program;
  // After the script path comes what main() reads: argv[1] source, argv[2] output, argv[3] the
  // ComfyUI root, which goes first on sys.path so that comfy.taesd can be imported.
  o.args = {script.path().string(), source.string(), output.path().string(), comfy->root.string()};
  // Keeps Python from writing .pyc files into the ComfyUI tree; unsetting PYTHONPATH keeps the
  // user's own modules off the import path.
  o.env_set = {{"PYTHONDONTWRITEBYTECODE", "1"}};
  o.env_unset = {"PYTHONPATH"};
  platform::RunLimits limits;
  limits.timeout = probe_limits().sdxs_conversion;
  TX_ASSIGN_OR_RETURN(auto run, platform::run_process(o, limits));
  // A run without an exit status shares the timeout message; past this line status can be
  // dereferenced.
  if (run.timed_out || !run.status) return Error("SDXS 转换失败：转换超时");
  // Python's traceback on stderr becomes the message, such as the script's checksum mismatch.
  if (!run.status->success()) return Error("SDXS 转换失败：" + decode_utf8_lossy(run.err));
  ImportOptions import;
  import.name = kSdxsModelName;
  return import_model_file(studio, output.path(), "checkpoints", import);
}

}  // namespace tessarix::studio
