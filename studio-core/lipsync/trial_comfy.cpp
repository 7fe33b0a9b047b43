/*
 * Starts a private ComfyUI for one lip-sync trial and hands it over only once it has proved
 * usable. The start lays out a new base folder, writes the model-paths file, builds the command on
 * the lip-sync bootstrap, spawns the engine and waits for its health answer. Then it checks for a
 * CUDA device and compares the registered node classes with the required ones. When classes are
 * absent, the engine's log is searched for import failures to explain why.
 */
#include "studio-core/lipsync/trial_comfy.h"

#include <algorithm>
#include <system_error>

#include "core/json/writer.h"
#include "core/util/uuid.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/files/file_io.h"
#include "studio-core/jobs/comfy_api.h"
#include "studio-core/lipsync/environment_install.h"
#include "studio-core/lipsync/runner_launch.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {

namespace {

namespace fs = std::filesystem;

constexpr double kHealthSeconds = 100;
constexpr std::uint64_t kLogCap = 64u << 20;
// 64u << 20 is 67,108,864 bytes, or 64 MiB.
constexpr std::uint64_t kObjectInfoCap = 64u << 20;

// Each name serves twice, as the key in the model-paths file and as the folder below the bundle's
// models folder.
constexpr const char* kLipsyncModelFolders[] = {"loras", "diffusion_models", "vae", "text_encoders",
                                         "latent_upscale_models"};
// A JSON string is also a valid double-quoted YAML scalar, so paths with backslashes, quotes or
// spaces need no escaping of their own.
std::string json_string(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

// An answer of an unexpected shape counts as having no CUDA device; the type checks keep the
// accesses from failing on it.
bool has_cuda_device(const json::Value& stats) {
  if (!stats.is_object() || !stats.contains("devices") || !stats["devices"].is_array()) return false;
  for (const auto& device : stats["devices"]) {
    if (device.is_object() && device.contains("type") && device["type"].is_string() &&
        device["type"].get<std::string>() == "cuda")
      return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Why classes are missing: the packs' import failures, else the log's end.
std::string missing_class_details(const fs::path& log) {
  // A log that can't be read is no error of its own here: the caller is already reporting the
  // absent classes, and the log's tail is tried instead.
  auto text = read_file_capped(log, kLogCap);
  if (text.ok()) {
    std::vector<std::string> failures = lipsync_import_failures(*text);
    if (!failures.empty()) return joined(failures, "\n");
  }
  return read_log_tail(log);
}

}  // namespace

const std::vector<std::string>& lipsync_required_node_classes() {
  static const std::vector<std::string> classes = {"MiniMaxH3ReferenceToVideo",
                                                   "H3ProdBoundedVideoExport",
                                                   "H3ProdContinuousCoarseFineSampler",
                                                   "H3ProdAudioLockAudit",
                                                   "MiniMaxH3MemoryEfficientSageAttentionPatch",
                                                   "SolAttnMiniMax",
                                                   "MiniMaxH3DualClockSamplerT8",
                                                   "easy anythingIndexSwitch"};
  return classes;
}

std::string lipsync_model_paths_yaml(const fs::path& weight_folder, const fs::path& custom_nodes_canonical) {
  std::string out = "lipsync:\n  is_default: true\n";
  for (const char* folder : kLipsyncModelFolders)
    out += std::string("  ") + folder + ": " + json_string((weight_folder / "models" / folder).string()) + "\n";
  out += "  custom_nodes: " + json_string(custom_nodes_canonical.string()) + "\n";
  return out;
}

std::vector<std::string> lipsync_import_failures(std::string_view log) {
  constexpr std::string_view kCannot = "Cannot import ";
  constexpr std::string_view kModule = " module for custom nodes: ";
  std::vector<std::string> out;
  for (std::string_view line : split_lines(log)) {
    // From "[WARN] Cannot import C:\run\custom_nodes\minimax-h3-audio-T8 module for custom nodes:
    // DLL load failed" the text between the two markers is the path, its last component the pack,
    // and the rest the message. A line lacking either marker is passed over.
    const std::size_t start = line.find(kCannot);
    if (start == std::string_view::npos) continue;
    const std::size_t path_from = start + kCannot.size();
    const std::size_t marker = line.find(kModule, path_from);
    if (marker == std::string_view::npos) continue;
    std::string_view path = line.substr(path_from, marker - path_from);
    // Both separators are accepted, since the log may hold Windows paths.
    const std::size_t slash = path.find_last_of("/\\");
    std::string_view pack = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto& packs = lipsync_node_packs();
    if (std::find(packs.begin(), packs.end(), pack) == packs.end()) continue;
    std::string_view message = line.substr(marker + kModule.size());
    // Cuts a trailing colour code. Without an escape character find gives npos, and substr then
    // keeps the whole message.
    message = message.substr(0, message.find('\x1b'));
    out.push_back(std::string(pack) + " · " + std::string(message));
  }
  return out;
}

Result<EngineProcess> start_lipsync_comfy(const LipsyncComfyStart& start) {
  TX_ASSIGN_OR_RETURN(std::uint16_t port, pick_free_port());
  // The new id names the base folder, so trials don't share inputs, outputs or user data.
  const std::string instance_id = util::uuid_v4();
  const fs::path base = start.data_dir / "state" / "comfyui-lipsync" / instance_id;
  for (const char* sub : {"input", "output", "temp", "user", "models", "custom_nodes"}) TX_TRY(create_dirs(base / sub));
  TX_TRY(create_dirs(start.data_dir / "logs"));

  std::error_code ec;
  // canonical fails on a path that does not exist, so this is also the check that the node folder
  // can be reached, made before any process is started.
  const fs::path custom_nodes = fs::canonical(start.custom_nodes, ec);
  if (ec) return Error(kTextNodesDirUnreachable).because(system_error(ec, start.custom_nodes));
  const fs::path yaml = base / "extra_model_paths.yaml";
  // Has to be on disk before the spawn, because the command line names it.
  TX_TRY(write_file_durably(yaml, lipsync_model_paths_yaml(start.weight_folder, custom_nodes)));

  const RuntimeSpec& comfy = start.runtime.environment;
  platform::ProcessOptions command = build_lipsync_python_command(start.runtime, start.dependencies, start.child_path);
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) command.env_set.emplace_back(name, (base / "temp").string());
  for (std::string arg : {(comfy.root / "main.py").string(), std::string("--listen"), std::string("127.0.0.1"),
                          std::string("--port"), std::to_string(port), std::string("--disable-auto-launch"),
                          std::string("--disable-api-nodes"), std::string("--disable-all-custom-nodes"),
                          std::string("--base-directory"), base.string(), std::string("--extra-model-paths-config"),
                          yaml.string(), std::string("--whitelist-custom-nodes")})
    command.args.push_back(std::move(arg));
  // The pack names must directly follow --whitelist-custom-nodes, which takes a list; another
  // option added to the command belongs before that flag.
  for (const std::string& pack : lipsync_node_packs()) command.args.push_back(pack);

  // From here on every failed return drops the engine, which ends its tree.
  TX_ASSIGN_OR_RETURN(EngineProcess engine, spawn_engine_process(std::move(command), start.data_dir, "lipsync-comfy",
                                                                 instance_id, port, base));
  // The CUDA check below reads engine.stats, so it has to come after this wait.
  TX_TRY(wait_engine_health(engine, start.client, "/system_stats", kHealthSeconds, comfy_started_from(base),
                            start.stop));
  // Recorded ahead of the CUDA check, so a trial that fails there has still reported this stage.
  // An error from the recorder ends the start.
  if (start.record) TX_TRY(start.record(TrialStage::checking_nodes, std::nullopt, std::nullopt));
  if (!has_cuda_device(engine.stats)) return Error(kTextLipsyncNeedsCuda);

  // The node list of a ComfyUI with large packs runs to megabytes; a
  // shutdown stops the request.
  http::Request request;
  request.url = engine.base_url + "/object_info";
  request.max_body_bytes = kObjectInfoCap;
  request.cancel = start.stop;
  TX_ASSIGN_OR_RETURN(json::Value info, read_comfy_json(start.client.send(request)));
  if (!info.is_object()) return Error("ComfyUI 节点列表格式异常").because("/object_info is not a JSON object");
  std::vector<std::string> missing;
  // Walks the required list and not the answer, which keeps the reported names in the required
  // order.
  for (const std::string& name : lipsync_required_node_classes())
    if (!info.contains(name)) missing.push_back(name);
  if (missing.empty()) return engine;
  return Error(kTextNodesNotRegistered + joined(missing, "、") + "\n" + missing_class_details(engine.log_path));
}

}  // namespace tessarix::studio
