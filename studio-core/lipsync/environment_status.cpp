/*
 * Reports how much of the lip-sync runtime is in place, as JSON for display, and builds the rows
 * for its weight files. lipsync_status does the full lookup and stores the result in a snapshot on
 * the studio; lipsync_status_last_known answers from that snapshot and renews it on a background
 * thread once it is too old. The snapshot, its time and the refreshing flag share one lock, which
 * is not held during the lookup itself. lipsync_file_rows is separate: it merges disk state,
 * earlier outcomes and live progress into one row per weight.
 */
#include "studio-core/lipsync/environment_status.h"

#include <system_error>

#include "platform/machine/machine.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/files/paths.h"
#include "studio-core/install/studio_tasks.h"
#include "studio-core/lipsync/discovery.h"
#include "studio-core/lipsync/packages.h"
#include "studio-core/lipsync/python_deps.h"
#include "studio-core/lipsync/weights.h"
#include "studio-core/runtimes/program_probe.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {

namespace {

namespace fs = std::filesystem;

json::Value path_or_null(const std::optional<fs::path>& p) {
  if (!p) return nullptr;
  return p->string();
}

json::Value status_object(const Roots& roots, const std::string& comfy, const std::string& ffmpeg, bool python_ready,
                          std::optional<fs::path> python, bool in_use, std::optional<fs::path> comfy_path,
                          std::optional<fs::path> ffmpeg_path) {
  return json::Value{{"comfy", comfy},
                     {"ffmpeg", ffmpeg},
                     {"python", python_ready ? "ready" : "missing"},
                     {"python_path", path_or_null(python)},
                     {"python_in_use", in_use},
                     {"comfy_path", path_or_null(comfy_path)},
                     {"ffmpeg_path", path_or_null(ffmpeg_path)},
                     {"runtime_root", roots.runtimes.string()},
                     {"download_id", kLipsyncEnvironmentItem}};
}

// The answer before any lookup has finished: no program is searched for, but an archive already
// downloaded still shows as "cached".
Result<json::Value> not_found_status(Studio& studio) {
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  const auto comfy = lipsync_comfy_package(), ffmpeg = lipsync_ffmpeg_package();
  return status_object(roots,
                       package_cache_state(false, lipsync_comfy_folder(roots.runtimes), comfy.file.sha256, comfy.file.file_name),
                       package_cache_state(false, lipsync_tools_folder(roots.runtimes), ffmpeg.file.sha256, ffmpeg.file.file_name),
                       false, std::nullopt, false, std::nullopt, std::nullopt);
}

}  // namespace

// A found part wins over its archive. Otherwise the file "<digest>-<archive>" in the folder
// decides between "cached" and "missing"; only its presence is asked, nothing is hashed.
std::string package_cache_state(bool found, const fs::path& folder, const std::string& digest,
                                const std::string& archive) {
  if (found) return "ready";
  return is_plain_file(folder / (digest + "-" + archive)) ? "cached" : "missing";
}

Result<json::Value> lipsync_status(Studio& studio) {
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> env, locate_lipsync_comfy(studio, roots.runtimes));
  auto tools = locate_host_tools(studio, roots.runtimes, env);
  bool deps = false;
  if (env) {
    std::error_code ec;
    // The dependency folder is tied to this very ComfyUI spec, so another environment means
    // another folder. A link in its place does not count as ready.
    deps = fs::is_directory(fs::symlink_status(lipsync_deps_cache_key(roots.runtimes, *env), ec)) && !ec;
  }
  // Without a ComfyUI the first host Python is shown as a candidate only; python_in_use stays
  // false to tell the two cases apart.
  std::optional<fs::path> python;
  if (env) {
    python = env->program;
  } else if (auto hosts = host_python_candidates(); !hosts.empty()) {
    python = hosts.front();
  }
  const auto comfy = lipsync_comfy_package(), ffmpeg = lipsync_ffmpeg_package();
  std::optional<fs::path> ffmpeg_path;
  if (tools) ffmpeg_path = *tools / platform::machine().program_file_name("ffmpeg");
  json::Value status = status_object(
      roots, package_cache_state(env.has_value(), lipsync_comfy_folder(roots.runtimes), comfy.file.sha256, comfy.file.file_name),
      package_cache_state(tools.has_value(), lipsync_tools_folder(roots.runtimes), ffmpeg.file.sha256, ffmpeg.file.file_name),
      env && deps, python, env.has_value(), env ? std::optional<fs::path>(env->root) : std::nullopt, ffmpeg_path);
  {
    // Locked just for the store, so views reading the snapshot do not wait for the slow lookup.
    // The age counts from the end of the lookup.
    std::lock_guard lock(studio.lipsync_status.lock);
    studio.lipsync_status.last = status;
    studio.lipsync_status.taken = std::chrono::steady_clock::now();
  }
  return status;
}

Result<json::Value> lipsync_status_last_known(Studio& studio) {
  auto& cache = studio.lipsync_status;
  std::optional<json::Value> last;
  {
    std::lock_guard lock(cache.lock);
    last = cache.last;
    bool stale = !last || std::chrono::steady_clock::now() - cache.taken >= kProbeReuse;
    if (stale && !cache.refreshing && !studio.stopping) {
      // Assigning to a joinable std::thread would terminate the program. Joining under the lock
      // cannot deadlock, because `refreshing` was seen false here, so the old thread has already
      // released the lock for good.
      if (cache.refresher.joinable()) cache.refresher.join();  // ended: it clears `refreshing` last
      cache.refreshing = true;
      try {
        // A failed lookup leaves the old snapshot and its time alone, so it still counts as stale
        // and a later view starts another refresh.
        cache.refresher = std::thread([&studio] {
          (void)lipsync_status(studio);
          // Taken only after lipsync_status has returned, since that call locks the same mutex.
          std::lock_guard done(studio.lipsync_status.lock);
          studio.lipsync_status.refreshing = false;
        });
      } catch (const std::system_error&) {
        cache.refreshing = false;  // no thread to spare: the next view tries again
      }
    }
  }
  if (last) {
    // The runtimes root may have moved since; the rest waits for the refresh.
    TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
    (*last)["runtime_root"] = roots.runtimes.string();
    return *last;
  }
  return not_found_status(studio);
}

// Settles each row in rising priority: waiting by default, then the path check, the file on disk
// or an earlier outcome, and last the live progress.
json::Value lipsync_file_rows(const std::vector<const Weight*>& weights, const fs::path& bundle,
                              const std::map<std::string, WeightOutcome>& outcomes,
                              const std::map<std::string, WeightProgress>& live, SourceProvider preferred,
                              std::chrono::steady_clock::time_point now) {
  json::Value rows = json::Value::array();
  for (const Weight* w : weights) {
    const std::string key = weight_file_key(*w);
    // Stays so when an earlier outcome says completed but the file no longer has its expected
    // size: only paused and failed outcomes are carried over.
    WeightStatus status = WeightStatus::waiting;
    std::uint64_t bytes = 0, rate = 0;
    std::optional<std::string> reason;
    if (Status unsafe = check_weight_paths(*w); !unsafe.ok()) {
      // Never looked for on disk: the trial refuses the manifest.
      status = WeightStatus::failed;
      reason = unsafe.error().text();
    } else if (file_has_expected_size(*w, bundle)) {
      status = WeightStatus::completed;
      bytes = w->size;
    } else if (auto o = outcomes.find(key);
               o != outcomes.end() && (o->second.status == WeightStatus::paused || o->second.status == WeightStatus::failed)) {
      status = o->second.status;
      bytes = o->second.bytes;
      reason = o->second.failure_reason;
    }
    // Live progress overrides what was found above, including an old failure reason. With a full
    // file on disk and a live entry at 40 bytes, the row shows 40. A live "completed" is ignored,
    // so that completion is shown only by the file itself.
    if (auto l = live.find(key); l != live.end() && l->second.status != WeightStatus::completed) {
      status = l->second.status;
      bytes = l->second.bytes;
      reason = l->second.failure_reason;
      // A rate not updated within kFreshRate is shown as 0, so a stalled download does not keep
      // displaying its last speed.
      if (now - l->second.updated <= kFreshRate) rate = l->second.bytes_per_second;
    }
    json::Value sources = json::Value::array();
    for (const auto& url : order_sources_by_preference(preferred, w->urls)) sources.push_back(weight_source_label(url));
    rows.push_back({{"id", key},
                    {"name", w->name},
                    {"kind", w->kind},
                    {"size", w->size},
                    {"status", std::string(weight_status_name(status))},
                    {"bytes", bytes},
                    {"bytes_per_second", rate},
                    {"failure_reason", reason ? json::Value(*reason) : json::Value(nullptr)},
                    {"sources", std::move(sources)}});
  }
  return rows;
}

}  // namespace tessarix::studio
