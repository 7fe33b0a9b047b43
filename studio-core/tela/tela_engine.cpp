/*
 * Gets a Tela server running on the loopback address and keeps it in the studio's slot. A start
 * checks the GPU and the runtime, frees the GPU, links the library's models into Tela's folders
 * and picks a checkpoint; then it reuses the engine already serving that checkpoint or spawns a
 * new one. The readiness poll stores the health answer in the engine's stats, the spawn loop adds
 * the studio's settings, and the next start reads them to decide on reuse. The operation lock
 * comes before the slot's lock, and both are held until the server is ready.
 */
#include "studio-core/tela/tela_engine.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/fs/atomic_write.h"
#include "core/fs/folders.h"
#include "core/util/uuid.h"
#include "core/json/reader.h"
#include "studio-core/processes/command_runner.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/files/paths.h"
#include "studio-core/jobs/job_execution.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/hardware.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/files/text.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNoWeights =
    "尚未找到 MiniMax-H3 主模型权重。请先在「工作流 → MiniMax-H3 · Tela 视频生成」中下载所需模型，再启动 Tela 服务。";

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// Follows symbolic links; a missing or unreadable path counts as no file instead of throwing.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// The last non-blank line of the log tail, trimmed.
std::string last_log_line(const std::string& tail) {
  auto line = next_nonempty_line(tail);
  return line ? trim_text(*line) : "进程异常退出";
}

// Adds the settings the server was started with to its health answer. Unset ones become empty
// strings, so the keys are present either way; start_tela_service compares studio_checkpoint to
// decide on reuse.
json::Value information_object(json::Value health, const TelaServerSettings& s) {
  if (!health.is_object()) return health;
  health["studio_checkpoint"] = s.checkpoint.value_or("");
  health["studio_lora"] = s.lora.value_or("");
  json::Value quant = json::Value::object();
  for (const auto& [k, v] : s.quant) quant[k] = v;
  health["studio_quant"] = std::move(quant);
  health["studio_vram_budget"] = s.vram_budget.value_or("");
  health["studio_step_cache"] = s.step_cache.value_or("");
  health["studio_engine"] = "tela";
  return health;
}

// Polls /health until "ready" is true, the process ends or the deadline.
// The port was only free a moment before the start, so another program can
// hold it: its answer is not taken for ours, and when our server ends while
// someone else listens there, the start may be tried again on another port.
enum class TelaWait { ready, port_taken };
Result<TelaWait> wait_tela_ready(EngineProcess& engine, const http::Client& client, std::uint16_t port) {
  const auto deadline = Clock::now() + tela_limits().health_deadline;
  for (;;) {
    auto status = engine.child.try_wait();
    // A process whose state cannot be read is treated as ended, but only a confirmed end with the
    // port occupied asks for another port.
    if (!status.ok() || status->has_value()) {
      if (status.ok() && !loopback_port_free(port)) return TelaWait::port_taken;
      std::string tail = read_log_tail(engine.log_path);
      return Error("Tela 启动失败：" + last_log_line(tail) + "\n" + tail);
    }
    auto reply = client.get(engine.base_url + "/health");
    // A refused connection, another status or a body without a true "ready" just means another
    // round, as the server may still be loading.
    if (reply.ok() && reply->status >= 200 && reply->status <= 299) {
      auto body = json::parse_or_null(reply->body);
      // Only a definite "no" about who listens rejects the answer; when the platform cannot tell,
      // the answer is accepted.
      if (body.is_object() && body.contains("ready") && body["ready"].is_boolean() && body["ready"].get<bool>() &&
          platform::group_listens_on(engine.child.pid(), port) != std::optional<bool>(false)) {
        engine.stats = std::move(body);
        return TelaWait::ready;
      }
    }
    // Checked after the probe, so an answer that arrives right at the deadline still counts and at
    // least one probe is made.
    if (Clock::now() >= deadline) return Error("等待 Tela 加载权重超时。" + read_log_tail(engine.log_path));
    std::this_thread::sleep_for(tela_limits().health_poll);
  }
}

// The default weights, or the first file that looks like them.
Result<std::string> default_checkpoint(StudioStore& store) {
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(store));
  const fs::path views[] = {roots.models / "views" / "tela" / "diffusion_models",
                            roots.models / "views" / "comfyui" / "diffusion_models"};
  // The name outranks the folder: the first checkpoint in the comfyui view wins over the second
  // one in the tela view.
  for (const char* name : {kTelaFl2vaCheckpoint, kTelaRef2vaCheckpoint})
    for (const auto& view : views)
      if (regular_file(view / name)) return std::string(name);
  for (const auto& view : views) {
    std::error_code ec;
    // A view that is missing or cannot be read ends its loop through the error code, and the
    // search goes on with the next one.
    for (auto it = fs::directory_iterator(view, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      std::string lower = ascii_lower(name);
      // Compared in lower case, so "MiniMax-H3.SafeTensors" matches, while the name is returned
      // with its own case.
      if (lower.ends_with(".safetensors") &&
          (lower.find("minimax") != std::string::npos || lower.find("h3") != std::string::npos))
        return name;
    }
  }
  return Error(kNoWeights);
}

}  // namespace

// One shared, changeable instance: a change made through the reference applies to waits that read
// the limits later.
TelaLimits& tela_limits() {
  static TelaLimits limits;
  return limits;
}

std::string err_tela_requirements_unmet() { return kTelaRequirementsUnmet; }

Status check_tela_requirements() {
  TelaPreflight p = check_tela_gpu();
  if (p.supported) return {};
  return Error(p.reason.value_or(err_tela_requirements_unmet()));
}

Result<RuntimeSpec> require_tela_runtime(Studio& studio) {
  // A failed lookup passes its own error on; a lookup that finds no runtime becomes the "not
  // installed" error.
  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> runtime, resolve_runtime(studio, kEngineTela));
  if (!runtime) return Error(kTelaNotInstalled);
  return *runtime;
}

Result<std::optional<fs::path>> tela_ffmpeg_folder(Studio& studio) {
  TX_ASSIGN_OR_RETURN(fs::path dir, ensure_ffmpeg(studio));
  return std::optional<fs::path>(dir);
}

// ComfyUI is stopped in any case, the llama engine only when its stats say it uses the GPU. Its
// slot stays locked from the check to the reset, so the engine judged is the one dropped.
void free_gpu_for_tela(Studio& studio) {
  stop_slot_engine(studio.comfy_process);
  std::lock_guard lock(studio.llama_process.lock);
  if (studio.llama_process.process && engine_uses_gpu(studio.llama_process.process->stats))
    studio.llama_process.process.reset();
}

void add_tela_environment(platform::ProcessOptions& command, const fs::path& models_root,
                          const std::optional<fs::path>& path_prefix) {
  command.env_set.emplace_back("TELA_MODELS", (models_root / "views" / "tela").string());
  command.env_set.emplace_back("COMFYUI_MODELS", (models_root / "views" / "comfyui").string());
  if (path_prefix) {
    // When no joined value can be made, PATH is not overridden here.
    if (auto joined = path_with_prefix(*path_prefix)) command.env_set.emplace_back("PATH", *joined);
  }
}

std::vector<std::string> tela_serve_args(std::uint16_t port, const TelaServerSettings& s) {
  std::vector<std::string> args{"serve", "--listen", "127.0.0.1:" + std::to_string(port)};
  append_tela_model_args(args, s);
  return args;
}

// Settings that are unset or empty add no argument, which leaves the server its own defaults. A
// quant entry of key "a" and value "b" becomes "--quant a=b".
void append_tela_model_args(std::vector<std::string>& args, const TelaServerSettings& s) {
  if (present(s.checkpoint)) args.insert(args.end(), {"--checkpoint", *s.checkpoint});
  if (present(s.lora)) args.insert(args.end(), {"--lora", *s.lora});
  for (const auto& [k, v] : s.quant)
    if (!k.empty() && !v.empty()) args.insert(args.end(), {"--quant", k + "=" + v});
  // "auto" in any letter case is left out like an unset budget, as "off" is for the step cache
  // below.
  if (present(s.vram_budget) && ascii_lower(*s.vram_budget) != "auto")
    args.insert(args.end(), {"--vram-budget", *s.vram_budget});
  if (present(s.step_cache) && ascii_lower(*s.step_cache) != "off")
    args.insert(args.end(), {"--step-cache", *s.step_cache});
}

// Gives each stored model whose role is a Tela folder a hard link there, so the server finds it by
// name without a second copy of its data. The folders are made first, even when no model fits.
Status sync_tela_model_view(StudioStore& store) {
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(store));
  const fs::path view = roots.models / "views" / "tela";
  for (const char* folder : kTelaViewFolders) TX_TRY(tessarix::fs::make_folders(view / folder));
  TX_ASSIGN_OR_RETURN(std::vector<Model> models, list_records<Model>(store, "model", read_model));
  for (const Model& m : models) {
    bool known = false;
    for (const char* folder : kTelaViewFolders) known = known || m.role == folder;
    if (!known || m.sha.size() < 2) continue;
    // Only a plain file name: a stored name never leads out of its folder.
    fs::path file = fs::path(m.name).filename();
    // A stored name such as "../x/a.safetensors" has already been cut to "a.safetensors"; what
    // remains must still name a file and be valid text.
    if (file.empty() || file == "." || file == ".." || !valid_utf8(file.string())) continue;
    const fs::path object = model_object_path(roots.models, m.sha);
    std::error_code ec;
    // The link itself is examined, not its target, so an object that is a symbolic link is passed
    // over.
    auto object_status = fs::symlink_status(object, ec);
    if (ec || !fs::is_regular_file(object_status)) continue;
    const fs::path place = view / m.role / file;
    auto st = fs::symlink_status(place, ec);
    if (!ec && fs::is_regular_file(st)) {
      auto have = fs::file_size(place, ec);
      auto want = fs::file_size(object, ec);
      if (!ec && have == want) continue;
    }
    // The old entry has to go first, because a hard link cannot be created over an existing name.
    fs::remove(place, ec);
    fs::create_hard_link(object, place, ec);  // a failed link leaves that model out
  }
  return {};
}

Result<EngineProcess> start_tela_server(const RuntimeSpec& runtime, const fs::path& data_dir, StudioStore& store,
                                        const http::Client& client, const TelaServerSettings& settings,
                                        const std::optional<fs::path>& path_prefix) {
  TX_TRY(tessarix::fs::make_folders(data_dir / "logs"));
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(store));
  TX_TRY(tessarix::fs::make_folders(roots.models / "views" / "comfyui"));
  TX_TRY(sync_tela_model_view(store));

  constexpr int kPortAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    // Each attempt gets its own port, instance id and state folder, so nothing is shared with the
    // attempt that lost its port.
    TX_ASSIGN_OR_RETURN(std::uint16_t port, pick_free_port());
    std::string instance_id = util::uuid_v4();
    const fs::path state = data_dir / "state" / "tela" / instance_id;
    TX_TRY(tessarix::fs::make_folders(state));
    platform::ProcessOptions command;
    command.program = runtime.program;
    command.cwd = runtime.root;
    command.args = tela_serve_args(port, settings);
    add_tela_environment(command, roots.models, path_prefix);
    TX_ASSIGN_OR_RETURN(EngineProcess engine,
                        spawn_engine_process(std::move(command), data_dir, "tela", instance_id, port, state));
    // A failed wait drops the engine, which ends its tree.
    TX_ASSIGN_OR_RETURN(TelaWait waited, wait_tela_ready(engine, client, port));
    // Stats are completed before the engine is handed over, so the slot never holds a new engine
    // without its studio_checkpoint.
    if (waited == TelaWait::ready) {
      engine.stats = information_object(std::move(engine.stats), settings);
      return engine;
    }
    // Only a taken port leads here, as other failures have returned. Attempts 1 and 2 loop again,
    // dropping their engine; attempt 3 reports the log.
    if (attempt == kPortAttempts) {
      std::string tail = read_log_tail(engine.log_path);
      return Error("Tela 启动失败：" + last_log_line(tail) + "\n" + tail);
    }
  }
}

Result<json::Value> start_tela_service(Studio& studio, const std::optional<std::string>& checkpoint) {
  std::lock_guard operation(studio.operation_lock);
  // Both checks come before the GPU is freed, so an unfit machine or a missing runtime does not
  // cost the user a running engine.
  TX_TRY(check_tela_requirements());
  TX_ASSIGN_OR_RETURN(RuntimeSpec runtime, require_tela_runtime(studio));
  free_gpu_for_tela(studio);
  (void)sync_tela_model_view(studio.store());  // the start repeats it and then fails on error

  std::string chosen;
  // A checkpoint of blanks only counts as none; otherwise the text is used as given, untrimmed.
  // The sync above comes first so that the default search sees newly linked files.
  if (checkpoint && !trim_text(*checkpoint).empty()) {
    chosen = *checkpoint;
  } else {
    TX_ASSIGN_OR_RETURN(chosen, default_checkpoint(studio.store()));
  }

  std::lock_guard slot(studio.tela_process.lock);
  auto& current = studio.tela_process.process;
  // With the same checkpoint a repeated start returns the stored stats without a restart; another
  // checkpoint, or an engine that has ended, falls through to a new start.
  if (current && engine_running(*current)) {
    const auto& info = current->stats;
    if (info.is_object() && info.contains("studio_checkpoint") && info["studio_checkpoint"] == chosen)
      return info;
  }
  // The old engine is dropped before the new one is spawned, so two Tela servers never share the
  // slot's work; if the start then fails, the slot stays empty.
  current.reset();
  TX_ASSIGN_OR_RETURN(std::optional<fs::path> ffmpeg, tela_ffmpeg_folder(studio));
  TelaServerSettings settings;
  settings.checkpoint = chosen;
  TX_ASSIGN_OR_RETURN(EngineProcess engine, start_tela_server(runtime, studio.data_dir(), studio.store(),
                                                              studio.engine_client(), settings, ffmpeg));
  // Returning here drops the local engine, which ends its process tree instead of leaving it in a
  // slot already emptied.
  if (studio.stopping) return Error(kEngineStartStoppedText);  // the shutdown did not wait for this slot
  current = std::move(engine);
  return current->stats;
}

}  // namespace tessarix::studio
