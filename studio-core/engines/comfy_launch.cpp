#include "studio-core/engines/comfy_launch.h"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/fs/atomic_write.h"
#include "core/fs/folders.h"
#include "core/fs/read_file.h"
#include "core/json/writer.h"
#include "core/util/uuid.h"
#include "platform/machine/machine.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {

namespace {

constexpr std::string_view kExtensionSource = R"PY(# The studio's built-in node: a reference latent supplies the voice timbre
# of ACE-Step text-to-music while the text-to-music audio codes keep
# deciding the music.


class AceStepTimbreReference:
    CATEGORY = "audio/ACE-Step"
    RETURN_TYPES = ("MODEL",)
    FUNCTION = "apply_reference"

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"model": ("MODEL",), "reference": ("LATENT",)}}

    def apply_reference(self, model, reference):
        samples = reference["samples"]
        patched = model.clone()
        previous = patched.model_options.get("model_function_wrapper")

        def wrapper(apply_model, args):
            conditioning = dict(args["c"])
            if "audio_codes" not in conditioning or "refer_audio" not in conditioning:
                raise ValueError("ACE-Step timbre reference requires text-to-music audio codes")
            import torch

            incoming = conditioning["refer_audio"]
            ref = samples[..., : incoming.shape[-1]].to(dtype=incoming.dtype, device=incoming.device)
            ref = ref.expand(incoming.shape[0], *ref.shape[1:])
            conditioning["refer_audio"] = torch.cat([ref, incoming[..., ref.shape[-1]:]], dim=-1)
            changed = dict(args)
            changed["c"] = conditioning
            if previous is not None:
                return previous(apply_model, changed)
            return apply_model(changed["input"], changed["timestep"], **conditioning)

        patched.set_model_unet_function_wrapper(wrapper)
        return (patched,)


NODE_CLASS_MAPPINGS = {"TessarinAceStepTimbreReference": AceStepTimbreReference}
)PY";


// A ComfyUI that ended during its start because another program held its
// port: the port is taken now, or its log has the bind failure.
bool lost_its_port(EngineProcess& engine, std::uint16_t port) {
  if (engine_running(engine)) return false;
  if (!loopback_port_free(port)) return true;
  auto log = tessarix::fs::read_file_prefix(engine.log_path, 256 * 1024);
  return log.ok() && *log && (*log)->find("Address already in use") != std::string::npos;
}

Result<std::uint16_t> comfy_port() {
  std::uint16_t preferred = comfy_launch_settings().preferred_port;
  if (preferred != 0 && loopback_port_free(preferred)) return preferred;
  return pick_free_port();
}

std::vector<std::string> comfy_args(const RuntimeSpec& runtime, const std::vector<NodePackState>& packs,
                                    std::uint16_t port, const fs::path& base, const fs::path& yaml, bool cpu) {
  std::vector<std::string> args;
  if (!packs.empty()) {
    std::string python_dirs, speech;
    for (std::size_t i = 0; i < packs.size(); ++i) {
      if (i > 0) python_dirs += '\x1f';
      python_dirs += packs[i].python.string();
      if (speech.empty() && packs[i].folder.starts_with(kSpeechPackPrefix)) speech = packs[i].python.string();
    }
    args = {"-c", kComfyBootstrap, runtime.root.string(), (runtime.root / "main.py").string(), python_dirs, speech};
  } else {
    args = {(runtime.root / "main.py").string()};
  }
  for (const char* a : {"--listen", "127.0.0.1", "--port"}) args.emplace_back(a);
  args.push_back(std::to_string(port));
  for (const char* a : {"--disable-auto-launch", "--disable-api-nodes", "--disable-all-custom-nodes",
                        "--base-directory"})
    args.emplace_back(a);
  args.push_back(base.string());
  args.emplace_back("--extra-model-paths-config");
  args.push_back(yaml.string());
  if (cpu) args.emplace_back("--cpu");
  args.emplace_back("--whitelist-custom-nodes");
  args.emplace_back(kExtensionFolder);
  for (const auto& p : packs) args.push_back(p.folder);
  return args;
}

bool comfy_in_slot_running(Studio& studio) {
  std::lock_guard lock(studio.comfy_process.lock);
  return studio.comfy_process.process && engine_running(*studio.comfy_process.process);
}

}  // namespace

bool comfy_start_on_cpu(bool asked, const std::optional<EngineProcess>& previous) {
  if (asked) return true;
  if (previous) {
    const auto& stats = previous->stats;
    if (stats.is_object() && stats.contains("studio_cpu") && stats["studio_cpu"].is_boolean())
      return stats["studio_cpu"].get<bool>();
  }
  auto adapters = platform::machine().display_adapters();
  if (!adapters) return false;  // cannot tell: the GPU start, as before
  for (const auto& name : *adapters) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("nvidia") != std::string::npos) return false;
  }
  return true;
}

ComfyLaunchSettings& comfy_launch_settings() {
  static ComfyLaunchSettings settings;
  return settings;
}

std::string comfy_extension_source() { return std::string(kExtensionSource); }

std::string model_paths_yaml(const fs::path& models_root, const std::vector<NodePackState>& packs) {
  std::string out = "studio:\n";
  for (const char* folder : kModelFolders) {
    out += "  ";
    out += folder;
    out += ": ";
    json::append_string(out, (models_root / "views" / "comfyui" / folder).string());
    out += '\n';
  }
  for (std::size_t i = 0; i < packs.size(); ++i) {
    out += "studio_extension_" + std::to_string(i) + ":\n  custom_nodes: ";
    json::append_string(out, packs[i].nodes.string());
    out += '\n';
  }
  return out;
}

std::vector<NodePackState> installed_node_packs(Studio& studio, const RuntimeSpec& runtime) {
  std::vector<NodePackState> packs;
  for (const auto& pinned : pinned_node_packs()) {
    if (auto state = pinned_pack_state(studio, pinned, runtime)) packs.push_back(std::move(*state));
  }
  std::vector<RegistryPack> registry;
  // One unreadable record leaves out that record only: it must not hide
  // every other registry pack from every later start.
  Status listed = studio.store().list(runtime_scoped_name(studio, runtime), [&](std::string_view text) -> Status {
    if (auto pack = parse_registry_pack(text); pack.ok()) registry.push_back(std::move(*pack));
    return {};
  });
  if (!listed.ok()) return packs;  // an unreadable record list adds no registry pack
  for (const auto& pack : registry) {
    if (auto state = node_pack_state_for(studio, runtime, pack)) packs.push_back(std::move(*state));
  }
  return packs;
}

HealthCheck comfy_started_from(const fs::path& base_dir) {
  return [base = base_dir.string()](const json::Value& body) {
    if (!body.is_object() || !body.contains("system") || !body["system"].is_object()) return false;
    const auto& argv = body["system"].value("argv", json::Value());
    if (!argv.is_array()) return false;
    for (const auto& a : argv)
      if (a.is_string() && a.get<std::string>() == base) return true;
    return false;
  };
}

Result<EngineProcess> launch_comfyui(const RuntimeSpec& runtime, Studio& studio, const http::Client& client,
                                     bool cpu, const std::optional<fs::path>& path_dir) {
  std::string instance_id = util::uuid_v4();
  const fs::path base = studio.data_dir() / "state" / "comfyui" / instance_id;
  for (const char* sub : {"input", "output", "temp", "user", "models"}) TX_TRY(tessarix::fs::make_folders(base / sub));
  const fs::path extension = base / "custom_nodes" / kExtensionFolder;
  TX_TRY(tessarix::fs::make_folders(extension));
  TX_TRY(tessarix::fs::write_file_atomic(extension / "__init__.py", kExtensionSource));

  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  for (const char* folder : kModelFolders) TX_TRY(tessarix::fs::make_folders(roots.models / "views" / "comfyui" / folder));
  std::vector<NodePackState> packs = installed_node_packs(studio, runtime);
  const fs::path yaml = base / "extra_model_paths.yaml";
  TX_TRY(tessarix::fs::write_file_atomic(yaml, model_paths_yaml(roots.models, packs)));

  // The port is free when it is picked, but another program can take it
  // before ComfyUI binds it; ComfyUI then ends at once, and the start goes
  // again on a freshly picked port (three tries in all).
  for (int attempt = 0;; ++attempt) {
    TX_ASSIGN_OR_RETURN(std::uint16_t port, attempt == 0 ? comfy_port() : pick_free_port());
    platform::ProcessOptions command;
    command.program = runtime.program;
    command.cwd = runtime.root;
    command.args = comfy_args(runtime, packs, port, base, yaml, cpu);
    if (path_dir) {
      if (auto joined = path_with_prefix(*path_dir)) command.env_set.emplace_back("PATH", *joined);
    }
    command.env_set.emplace_back("PYTORCH_ENABLE_MPS_FALLBACK", "1");
    command.env_set.emplace_back("PYTHONDONTWRITEBYTECODE", "1");
    command.env_set.emplace_back("PYTHONNOUSERSITE", "1");
    command.env_unset = {"PYTHONPATH", "PYTHONHOME"};

    TX_ASSIGN_OR_RETURN(EngineProcess engine,
                        spawn_engine_process(std::move(command), studio.data_dir(), "comfy", instance_id, port, base));
    // A failed wait returns and so destroys the engine, ending its tree.
    Status healthy = wait_engine_health(engine, client, "/system_stats", kComfyHealthSeconds, comfy_started_from(base),
                                        &studio.stopping);
    if (!healthy.ok()) {
      if (attempt < 2 && !studio.stopping && lost_its_port(engine, port)) continue;
      return healthy.error();
    }
    TX_TRY(node_pack_state_json(engine.stats, "studio_custom_nodes", packs));
    engine.stats["studio_cpu"] = cpu;
    return engine;
  }
}

namespace {

// The packs the engine in the slot was started with, when it runs; the
// slot is only tried, so a start holding it is never waited for.
enum class SlotPacks { none, same, changed, busy };
SlotPacks slot_packs(Studio& studio, const json::Value& wanted, json::Value* stats) {
  std::unique_lock slot(studio.comfy_process.lock, std::try_to_lock);
  if (!slot.owns_lock()) return SlotPacks::busy;
  auto& current = studio.comfy_process.process;
  if (!current || !engine_running(*current)) return SlotPacks::none;
  const auto& s = current->stats;
  json::Value loaded = s.is_object() && s.contains("studio_custom_nodes") ? s["studio_custom_nodes"] : json::Value();
  if (loaded != wanted) return SlotPacks::changed;
  if (stats != nullptr) *stats = s;
  return SlotPacks::same;
}

}  // namespace

Result<json::Value> start_comfyui(Studio& studio, bool cpu) {
  // A running job holds the operation lock for its whole run: what the job
  // rules out is refused at once, and an engine that already runs as asked
  // is answered without waiting for the lock.
  std::function<Status()> refusal;
  if (cpu) {
    refusal = [&studio]() -> Status {
      TX_ASSIGN_OR_RETURN(bool busy, has_engine_bound_jobs(studio.store()));
      if (busy) return Error("请等待本地任务结束后再切换到 CPU");
      return {};
    };
  } else if (auto found = resolve_runtime(studio, kEngineComfy); found.ok() && *found) {
    json::Value packs = json::Value::object();
    TX_TRY(node_pack_state_json(packs, "studio_custom_nodes", installed_node_packs(studio, **found)));
    json::Value stats;
    if (slot_packs(studio, packs["studio_custom_nodes"], &stats) == SlotPacks::same) return stats;
    refusal = [&studio, wanted = packs["studio_custom_nodes"]]() -> Status {
      if (slot_packs(studio, wanted, nullptr) != SlotPacks::changed) return {};
      TX_ASSIGN_OR_RETURN(bool busy, has_engine_bound_jobs(studio.store()));
      if (busy) return Error("等待本机任务结束后才能重新加载自定义节点");
      return {};
    };
  }
  TX_ASSIGN_OR_RETURN(std::unique_lock<std::mutex> operation, take_operation_lock(studio, refusal));
  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> runtime, resolve_runtime(studio, kEngineComfy));
  if (!runtime) return Error("请先准备 ComfyUI 环境");
  json::Value wanted = json::Value::object();
  TX_TRY(node_pack_state_json(wanted, "studio_custom_nodes", installed_node_packs(studio, *runtime)));

  std::lock_guard slot(studio.comfy_process.lock);
  auto& current = studio.comfy_process.process;
  if (!cpu && current && engine_running(*current)) {
    const auto& stats = current->stats;
    json::Value loaded = stats.is_object() && stats.contains("studio_custom_nodes")
                                ? stats["studio_custom_nodes"]
                                : json::Value();
    if (loaded == wanted["studio_custom_nodes"]) return stats;
    TX_ASSIGN_OR_RETURN(bool busy, has_engine_bound_jobs(studio.store()));
    if (busy) return Error("等待本机任务结束后才能重新加载自定义节点");
    cpu = comfy_start_on_cpu(false, current);  // the restart keeps the running engine's mode
    current.reset();
  } else {
    cpu = comfy_start_on_cpu(cpu, current);  // and one after a crash the crashed engine's
  }
  stop_tela_process(studio);
  auto ffmpeg = ensure_ffmpeg(studio);
  TX_ASSIGN_OR_RETURN(EngineProcess engine,
                      launch_comfyui(*runtime, studio, studio.engine_client(), cpu,
                                     ffmpeg.ok() ? std::optional<fs::path>(*ffmpeg) : std::nullopt));
  // A shutdown that came during the start found the slot busy: the engine
  // must not outlive it in the slot.
  if (studio.stopping) return Error(kEngineStartStoppedText);
  current = std::move(engine);  // any engine still there is ended
  remove_stale_comfy_dirs(studio, current->instance_id);
  return current->stats;
}

Result<bool> ensure_comfyui_running(Studio& studio) {
  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> runtime, resolve_runtime(studio, kEngineComfy));
  if (!runtime) return false;
  if (comfy_in_slot_running(studio)) return true;
  TX_TRY(start_comfyui(studio, false));
  return true;
}

// Only a runtime the owner has made current is started unasked: a ComfyUI
// that discovery merely found waits for the owner to adopt it.
void comfyui_autostart(std::weak_ptr<Studio> weak, util::ThreadGroup& threads) {
  if (threads.closed_within(std::chrono::milliseconds(1500))) return;
  auto studio = weak.lock();
  if (!studio || studio->stopping) return;
  auto runtime = active_runtime(studio->store(), kEngineComfy);
  if (!runtime.ok() || !*runtime) return;
  if (comfy_in_slot_running(*studio)) return;
  (void)start_comfyui(*studio, false);
}

Status spawn_comfyui_autostart_thread(const std::shared_ptr<Studio>& studio) {
  // The group is the studio's: it outlives this thread, which it joins.
  util::ThreadGroup& threads = studio->threads;
  std::weak_ptr<Studio> weak = studio;
  Status started = threads.spawn([weak, &threads] { comfyui_autostart(weak, threads); });
  if (!started.ok()) return Error("start the ComfyUI autostart thread").because(started.error());
  return {};
}

Status stop_engine(Studio& studio, std::string_view kind) {
  if (kind == kEngineComfy || kind == kEngineTela) {
    TX_ASSIGN_OR_RETURN(std::unique_lock<std::mutex> operation, take_operation_lock(studio, [&studio]() -> Status {
      TX_ASSIGN_OR_RETURN(bool busy, has_engine_bound_jobs(studio.store()));
      if (busy) return Error("请先取消或等待队列任务结束");
      return {};
    }));
    stop_slot_engine(kind == kEngineComfy ? studio.comfy_process : studio.tela_process);
    return {};
  }
  if (kind == kEngineLlama) {
    // First the flag: a chat streaming on the engine holds the operation
    // lock and ends at it. A running job holds the lock too but never
    // starts this engine, so the stop then goes ahead without the lock.
    studio.chat_stop = true;
    auto operation = take_operation_lock(studio, [&studio]() -> Status {
      auto busy = has_active_jobs(studio.store());
      if (busy.ok() && *busy) return Error("a job holds the studio");
      return {};
    });
    stop_slot_engine(studio.llama_process);
    return {};
  }
  return Error("未知引擎");
}

void stop_tela_process(Studio& studio) { stop_slot_engine(studio.tela_process); }

void stop_slot_engine(EngineSlot& slot) {
  std::lock_guard lock(slot.lock);
  slot.process.reset();
}

Result<fs::path> ensure_ffmpeg(Studio& studio) {
  // A build an earlier install or an older layout left under the runtimes
  // root comes first; it moves with the root.
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  const std::string ffprobe = platform::machine().program_file_name("ffprobe");
  for (const fs::path& dir : {roots.runtimes / "ffmpeg", roots.runtimes / "lipsync" / "ffmpeg"}) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    if (auto found = find_file_in_tree(dir, ffprobe, 3); found.ok()) return found->parent_path();
  }
  // No FFmpeg archive is pinned for this system: the system's own one.
  auto ffmpeg = find_program_on_path("ffmpeg");
  if (!ffmpeg) return Error("未找到 FFmpeg");
  fs::path dir = ffmpeg->parent_path();
  if (!platform::machine().is_program(dir / platform::machine().program_file_name("ffprobe"))) {
    return Error("FFmpeg 所在目录缺少 ffprobe");
  }
  return dir;
}

void remove_stale_comfy_dirs(Studio& studio, std::string_view keep_instance) {
  // A job that may still be settled could need the files its engine wrote.
  auto bound = has_engine_bound_jobs(studio.store());
  if (!bound.ok() || *bound) return;
  std::set<std::string> in_use;
  for (const auto& p : platform::machine().comfy_processes()) {
    for (std::size_t i = 0; i + 1 < p.args.size(); ++i)
      if (p.args[i] == "--base-directory") in_use.insert(p.args[i + 1]);
  }
  const fs::path root = studio.data_dir() / "state" / "comfyui";
  std::error_code ec;
  std::vector<fs::path> stale;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == keep_instance || !util::is_uuid_text(name) || in_use.count(it->path().string())) continue;
    stale.push_back(it->path());
  }
  for (const auto& dir : stale) fs::remove_all(dir, ec);
}

}  // namespace tessarix::studio
