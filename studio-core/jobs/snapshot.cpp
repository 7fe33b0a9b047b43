#include "studio-core/jobs/snapshot.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/json/reader.h"
#include "studio-core/engines/comfy_launch.h"
#include "studio-core/studio/arguments.h"
#include "studio-core/model_library/model_uninstall.h"
#include "studio-core/records/views.h"
#include "studio-core/runtimes/catalogue.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/runtimes/runtime_spec.h"
#include "studio-core/runtimes/sdxs.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/workflow_view.h"

namespace tessarix::studio {

namespace {

EngineSlot& slot_of(Studio& studio, std::string_view engine) {
  if (engine == kEngineLlama) return studio.llama_process;
  if (engine == kEngineTela) return studio.tela_process;
  return studio.comfy_process;
}

Result<json::Value> runtime_value(const RuntimeSpec& spec) {
  TX_ASSIGN_OR_RETURN(std::string text, write_runtime_spec(spec));
  return json::parse(text);
}

json::Value catalogue_entry(std::string_view id) {
  json::Value v = json::Value::object();
  const PackageEntry* e = find_package(id);
  if (!e) return v;
  v["id"] = std::string(e->id);
  v["title"] = std::string(e->label);
  v["filename"] = std::string(e->file_name);
  json::Value urls = json::Value::array();
  for (auto u : e->urls) urls.push_back(std::string(u));
  v["urls"] = std::move(urls);
  v["role"] = std::string(e->role);
  v["bytes"] = e->size;
  v["sha"] = std::string(e->sha256);
  return v;
}

// The text the snapshot shows of a job row, or nothing for a broken one.
const std::string* view_of(const RecordCache<JobRow>::Row& row) {
  if (!row.value->ok() || !(*row.value)->view.ok()) return nullptr;
  return &*(*row.value)->view;
}

// The job list as reply text (json::raw_json), newest first, or what
// changed since the caller's list, and the jobs that could not be read. Each
// job is read as the typed record first, so one that the runner could not
// read either is shown as broken rather than as a job; a readable one is
// shown as stored, its keys in ascending order.
// `put` gets the list's key and its jobs' texts while the rows are held.
using PutJobList = std::function<void(std::string_view key, const std::vector<std::string_view>& views)>;

Status list_jobs(Studio& studio, std::optional<std::uint64_t> known, json::Value& snap, const PutJobList& put) {
  JobViewCache& cache = studio.job_views;
  std::lock_guard lock(cache.lock);
  std::lock_guard rows_lock(studio.job_rows.lock);
  TX_TRY(refresh_job_rows(studio));
  const auto& rows = studio.job_rows.rows.rows();
  // The runner may have been the one that listed the rows again.
  if (cache.listing != studio.job_rows.rows.listing()) {
    // Each job's text follows from its stored bytes alone, so the list's
    // text is the one last given while the readable rows' ids and digests
    // are, in order.
    bool same = cache.listing != 0;
    std::size_t readable = 0;
    cache.errors = json::Value::array();
    for (const auto& row : rows) {
      if (!view_of(row)) {
        const Error& e = row.value->ok() ? (*row.value)->view.error() : row.value->error();
        cache.errors.push_back(json::Value{{"id", *row.id}, {"error", e.chain()}});
        continue;
      }
      if (same) {
        auto mark = cache.marks.find(*row.id);
        same = readable < cache.order.size() && cache.order[readable].get_ref<const std::string&>() == *row.id &&
               mark != cache.marks.end() && mark->second.first == *row.stored;
      }
      ++readable;
    }
    if (!same || readable != cache.order.size()) {
      const auto now = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
      cache.revision = std::max(cache.revision + 1, now);
      if (!cache.first_revision) cache.first_revision = cache.revision;
      std::map<std::string, std::pair<util::Sha256::Digest, std::uint64_t>, std::less<>> marks;
      cache.order = json::Value::array();
      for (const auto& row : rows) {
        if (!view_of(row)) continue;
        auto old = cache.marks.find(*row.id);
        const bool kept = old != cache.marks.end() && old->second.first == *row.stored;
        marks.emplace(*row.id, std::pair{*row.stored, kept ? old->second.second : cache.revision});
        cache.order.push_back(*row.id);
      }
      cache.marks = std::move(marks);
    }
    cache.listing = studio.job_rows.rows.listing();
  }
  snap["job_errors"] = cache.errors;
  snap["jobs_revision"] = cache.revision;
  // What the listed outputs' left-out paths are built from, as the views
  // sent with it were made.
  const fs::path& folder = studio.job_rows.outputs_folder;
  snap["outputs_folder"] = folder.empty() ? json::Value() : json::Value(folder.string());
  if (known == cache.revision) return {};
  // Only what changed since the caller's list, and the order of all.
  const bool since = known && *known >= cache.first_revision && *known < cache.revision;
  std::vector<std::string_view> views;
  views.reserve(rows.size());
  for (const auto& row : rows) {
    const std::string* view = view_of(row);
    if (!view) continue;
    if (since) {
      auto mark = cache.marks.find(*row.id);
      if (mark == cache.marks.end() || mark->second.second <= *known) continue;
    }
    views.push_back(*view);
  }
  if (since) snap["jobs_order"] = cache.order;
  put(since ? "jobs_changed" : "jobs", views);
  return {};
}

// What the page calls a record of this kind that cannot be read.
std::string unreadable_title(std::string_view kind) {
  if (kind == "workflow") return "无法读取的工作流";
  if (kind == "model") return "无法读取的模型";
  return "无法读取的数据目录设置";
}

// Everything but the job list; list_jobs adds that.
Status snapshot_members(Studio& studio, const SnapshotOptions& options, json::Value& snap);

}  // namespace

std::chrono::milliseconds& runtime_lookup_reuse() {
  static std::chrono::milliseconds reuse{15000};
  return reuse;
}

namespace {

// The recorded runtime, else the last search's answer while it is recent and
// was made with the same runtimes root.
Result<std::optional<RuntimeSpec>> shown_runtime(Studio& studio, std::string_view engine) {
  TX_ASSIGN_OR_RETURN(auto active, active_runtime(studio.store(), engine));
  if (active) return active;
  // Unreadable roots are listed with the snapshot's unreadable records;
  // nothing is searched for meanwhile.
  auto stored_roots = load_roots(studio.store());
  if (!stored_roots.ok()) return std::optional<RuntimeSpec>();
  const Roots& roots = *stored_roots;
  RuntimeLookups& memo = studio.runtime_lookups;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(memo.lock);
    auto it = memo.found.find(engine);
    if (it != memo.found.end() && it->second.runtimes_root == roots.runtimes && now - it->second.at < runtime_lookup_reuse())
      return it->second.spec;
  }
  TX_ASSIGN_OR_RETURN(auto found, resolve_runtime(studio, engine));
  std::lock_guard lock(memo.lock);
  memo.found[std::string(engine)] = {found, roots.runtimes, now};
  return found;
}

}  // namespace

Result<json::Value> engine_state(Studio& studio, std::string_view engine) {
  json::Value state = json::Value::object();
  state["running"] = nullptr;
  EngineSlot& slot = slot_of(studio, engine);
  std::unique_lock lock(slot.lock, std::try_to_lock);
  state["starting"] = !lock.owns_lock();
  if (lock.owns_lock()) {
    if (slot.process && engine_running(*slot.process)) {
      json::Value running = json::Value::object();
      running["info"] = slot.process->stats;
      running["log"] = slot.process->log_path.string();
      state["running"] = std::move(running);
    }
    lock.unlock();
  }
  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> installed, shown_runtime(studio, engine));
  if (installed) {
    TX_ASSIGN_OR_RETURN(state["installed"], runtime_value(*installed));
  } else {
    state["installed"] = nullptr;
  }
  json::Value versions = json::Value::array();
  TX_TRY(studio.store().list(runtime_kind(engine), [&](std::string_view text) -> Status {
    TX_ASSIGN_OR_RETURN(RuntimeSpec spec, read_runtime_spec(text));
    TX_ASSIGN_OR_RETURN(json::Value v, runtime_value(spec));
    versions.push_back(std::move(v));
    return {};
  }));
  state["versions"] = std::move(versions);
  return state;
}

Result<json::Value> build_studio_snapshot(Studio& studio, const SnapshotOptions& options) {
  json::Value snap = json::Value::object();
  TX_TRY(snapshot_members(studio, options, snap));
  TX_TRY(list_jobs(studio, options.known_jobs_revision, snap,
                   [&](std::string_view key, const std::vector<std::string_view>& views) {
                     snap[std::string(key)] = json::raw_json_array(views);
                   }));
  return snap;
}

Result<json::Value> studio_snapshot_reply(Studio& studio, const SnapshotOptions& options, json::Value extra) {
  json::Value snap = json::Value::object();
  TX_TRY(snapshot_members(studio, options, snap));
  for (auto& [key, value] : extra.items()) snap[key] = std::move(value);
  std::optional<json::Value> reply;
  TX_TRY(list_jobs(studio, options.known_jobs_revision, snap,
                   [&](std::string_view key, const std::vector<std::string_view>& views) {
                     reply = json::raw_json_object_with_array(snap, key, views);
                   }));
  if (!reply) reply = json::raw_json(json::write(snap));  // no list: the page holds it
  return std::move(*reply);
}

namespace {

Status snapshot_members(Studio& studio, const SnapshotOptions& options, json::Value& snap) {
  StudioStore& store = studio.store();
  // A record that does not read is named, with why, and the rest is shown.
  std::vector<UnreadableRecord> unreadable;

  if (auto roots = load_roots(store); roots.ok()) {
    TX_ASSIGN_OR_RETURN(snap["roots"], roots_json(*roots));
  } else {
    snap["roots"] = nullptr;
    unreadable.push_back(UnreadableRecord{"config", "roots", roots.error()});
  }

  json::Value engines = json::Value::object();
  for (std::string_view name : {kEngineComfy, kEngineLlama, kEngineTela}) {
    TX_ASSIGN_OR_RETURN(engines[std::string(name)], engine_state(studio, name));
  }
  snap["engines"] = std::move(engines);

  TX_ASSIGN_OR_RETURN(auto workflows, list_readable_records<Workflow>(store, "workflow", read_workflow, unreadable));
  TX_ASSIGN_OR_RETURN(auto models, list_readable_records<Model>(store, "model", read_model, unreadable));
  ModelUsers users = collect_model_users(studio, workflows, models);
  json::Value model_list = json::Value::array();
  for (const Model& m : models) {
    json::Value v = json::Value::object();
    v["id"] = m.id;
    v["sha"] = m.sha;
    v["name"] = m.name;
    v["role"] = m.role;
    v["extension"] = m.extension;
    v["bytes"] = m.bytes;
    json::Value used = json::Value::array();
    if (auto it = users.find(m.id); it != users.end())
      for (const auto& u : it->second) used.push_back(u);
    v["workflows"] = std::move(used);
    model_list.push_back(std::move(v));
  }
  snap["models"] = std::move(model_list);
  WorkflowViewFn view = options.workflow_view
                            ? options.workflow_view
                            : [](Studio& st, const Workflow& w) {
                              // Never probes programs: the snapshot is polled.
                              return workflow_view(st, w, EnvironmentProbes::last_known);
                            };
  json::Value workflow_list = json::Value::array();
  for (const Workflow& w : workflows) {
    TX_ASSIGN_OR_RETURN(json::Value v, view(studio, w));
    workflow_list.push_back(std::move(v));
  }
  snap["workflows"] = std::move(workflow_list);

  TX_ASSIGN_OR_RETURN(snap["theme"], load_theme(store));
  snap["tela_preflight"] = json::Value(tela_preflight_json(options.preflight ? options.preflight() : check_tela_gpu()));
  snap["catalog"] = json::Value::array({catalogue_entry("sdxs"), catalogue_entry("qwen-small")});
  TX_ASSIGN_OR_RETURN(auto sample, configured_sdxs_model_id(store));
  snap["sample_model"] = sample ? json::Value(*sample) : json::Value();

  TX_ASSIGN_OR_RETURN(auto transfers, list_transfers(store));
  json::Value downloads = json::Value::array();
  for (const Transfer& t : transfers) {
    TX_ASSIGN_OR_RETURN(downloads.emplace_back(), json::parse(write_transfer(t)));
  }
  snap["downloads"] = std::move(downloads);

  TX_ASSIGN_OR_RETURN(DownloadSettings settings, load_download_settings(store));
  TX_ASSIGN_OR_RETURN(snap["download_settings"], json::parse(write_download_settings(settings)));
  TX_ASSIGN_OR_RETURN(snap["download_defaults"], json::parse(write_download_settings(DownloadSettings{})));

  TX_ASSIGN_OR_RETURN(auto chat, get_chat_messages(store));
  json::Value messages = json::Value::array();
  if (chat)
    for (const ChatMessage& m : *chat) messages.push_back(json::Value{{"role", m.role}, {"content", m.content}});
  snap["chat"] = std::move(messages);
  json::Value records = json::Value::array();
  for (const UnreadableRecord& r : unreadable)
    records.push_back(json::Value{
        {"kind", r.kind}, {"id", r.id}, {"title", unreadable_title(r.kind)}, {"error", r.error.chain()}});
  snap["record_errors"] = std::move(records);
  return {};
}

}  // namespace

}  // namespace tessarix::studio
