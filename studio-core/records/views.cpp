/*
 * Turns job, asset and node pack records into the JSON that the front end reads. Node packs are
 * written through the two field tables below, which the codecs in the header bind to their types,
 * so json::put can write whole lists of them. Jobs and assets go through json::to_value, and a job
 * then loses the keys of values it does not have. Progress is merged separately, into a job view
 * that is already text.
 */
#include "studio-core/records/views.h"

#include "core/json/reader.h"

namespace tessarix::studio {

const json::Record<NodePackEntry>& node_pack_entry_record() {
  using N = NodePackEntry;
  static const auto r = json::Record<N>("NodePackEntry")
                            .required("id", &N::id)
                            .required("name", &N::name)
                            .required("classes", &N::classes)
                            .required("status", &N::status)
                            .optional("repository", &N::repository)
                            .optional("version", &N::version)
                            .optional("detail", &N::detail);
  return r;
}

const json::Record<LaunchNodePack>& launch_node_pack_record() {
  using L = LaunchNodePack;
  static const auto r = json::Record<L>("LaunchNodePack")
                            .required("folder", &L::folder)
                            .required("nodes", &L::nodes)
                            .required("python", &L::python);
  return r;
}

// The stored form of an asset already has the view's shape.
Result<json::Value> asset_view_json(const Asset& asset) { return json::to_value(asset); }

Result<json::Value> job_view_json(const Job& job) {
  // A value that cannot be written, such as an output path that is not UTF-8, ends the call here,
  // before any key is removed.
  TX_ASSIGN_OR_RETURN(json::Value view, json::to_value(job));
  // Left out of the view when absent, as the stored job leaves out
  // `lipsync_trial` without trial progress.
  const std::pair<const char*, bool> optional[] = {
      {"started_at", job.started_at.has_value()},
      {"finished_at", job.finished_at.has_value()},
      {"inference_time", job.inference_time.has_value()},
      {"inference_started_at", job.inference_started_at.has_value()},
      {"failure_code", job.failure_code.has_value()},
      {"lipsync_retry_files", job.lipsync_retry_files.has_value()},
  };
  // Presence is read from the job and not from the written value: an `inference_time` of NaN is
  // written as null but keeps its key, while an unset one loses it.
  for (const auto& [key, present] : optional)
    if (!present) view.erase(key);
  return view;
}

json::Value job_progress_json(const comfy_ws::AgentProgress& progress) {
  return comfy_ws::progress_json<json::Value>(progress);
}

std::string job_view_text_with_progress(std::string text, const comfy_ws::AgentProgress& progress,
                                        std::string_view message) {
  auto view = json::parse(text);
  if (!view.ok() || !view->is_object()) return text;
  auto shown = view->find("message");
  // The message must match exactly; a view that tells something else is returned byte for byte,
  // without progress that does not belong to it.
  if (shown == view->end() || !shown->is_string() || shown->get_ref<const std::string&>() != message) return text;
  (*view)["progress"] = job_progress_json(progress);
  return json::write(*view);
}

Status registry_pack_json(json::Value& object, const std::vector<NodePackEntry>& packs) {
  return json::put(object, "node_packs", packs);
}

Status node_pack_state_json(json::Value& object, std::string_view key,
                            const std::vector<LaunchNodePack>& packs) {
  return json::put(object, key, packs);
}

}  // namespace tessarix::studio
