/*
 * Turns what a workflow lacks into stored download records and started install items. Saving a
 * link and starting downloads both analyse the workflow afresh, so a key from an outdated page is
 * matched against the current report. A prepared download is stored before its item is started,
 * because the start finds it by id. The action functions at the end unpack arguments, call these
 * functions and shape the JSON reply.
 */
#include "studio-core/install/workflow_actions.h"

#include <algorithm>

#include "studio-core/install/node_lookup.h"
#include "studio-core/studio/actions.h"
#include "studio-core/install/studio_tasks.h"
#include "studio-core/studio/arguments.h"
#include "studio-core/install/dependency_report.h"
#include "studio-core/install/model_sources.h"
#include "studio-core/files/text.h"

namespace tessarix::studio {
namespace {

// Inputs as the report actions read them: absent or not an object is empty.
Result<RunInputs> report_inputs(const json::Value& args) {
  if (!studio_arg(args, "inputs").is_object()) return RunInputs{};
  return studio_inputs_arg(args);
}

}  // namespace

// The checks run before anything is stored, so a refused link leaves an earlier one in place. Once
// the link is stored, a failed start is no longer an error but a LinkSaved with `queued` false and
// the error's text.
Result<LinkSaved> save_workflow_download_link(const std::shared_ptr<Studio>& studio, const std::string& workflow_id,
                                              const RunInputs& inputs, const std::string& key, std::string_view url,
                                              bool start) {
  const std::string trimmed = trim_text(url);
  // `url` is a view, so the trimmed text needs a named local that outlives it. The size limit then
  // applies without the surrounding space.
  url = trimmed;
  if (url.size() > kMaxModelLinkBytes) return Error(kTextBadModelLink);
  std::optional<Source> source = parse_model_url(url);
  if (!source) return Error(kTextBadModelLink);
  TX_ASSIGN_OR_RETURN(DependencyReport report, analyze_workflow_dependencies(*studio, workflow_id, inputs));
  // A matching key is not enough: an entry that does not accept a link counts as not found and
  // gets the same answer.
  auto entry = std::find_if(report.resources.begin(), report.resources.end(), [&](const ResourceRequirement& r) {
    return r.key == key && r.can_save_download_link;
  });
  if (entry == report.resources.end()) return Error(kTextNoLinkWanted);
  if (entry->download_id && active_task_is_active(*studio, *entry->download_id)) return Error(kTextDownloadRunning);
  auto link_key = download_link_key(entry->kind, entry->name, workflow_id);
  if (!link_key) return Error(kTextNoLinkWanted);
  // Stores the parsed source and not the typed text.
  TX_TRY(studio->store().put_text(kModelLinkKind, *link_key, json::write_text(*source)));
  if (!start) return LinkSaved{};
  attach_sources(*entry, {*source});
  // Relies on attach_sources() having filled in `download_id` and `pending`, which are
  // dereferenced here.
  Status started = put_workflow_download(studio->store(), *entry->download_id, *entry->pending);
  if (started.ok())
    if (auto item = start_install_item(studio, *entry->download_id); !item.ok()) started = item.error();
  if (!started.ok()) return LinkSaved{false, started.error().chain()};
  return LinkSaved{true, std::nullopt};
}

Result<std::vector<std::string>> start_workflow_downloads(const std::shared_ptr<Studio>& studio,
                                                          const std::string& workflow_id, const RunInputs& inputs,
                                                          const std::vector<std::string>& keys) {
  TX_ASSIGN_OR_RETURN(DependencyReport report, analyze_workflow_dependencies(*studio, workflow_id, inputs));
  std::vector<std::string> started;
  // Walks the report and not `keys`, so unknown keys are skipped and ids come back in report
  // order. Requirements sharing a download id start it once. An error ends the loop, while items
  // started before it go on.
  for (const ResourceRequirement& r : report.resources) {
    if (std::find(keys.begin(), keys.end(), r.key) == keys.end() || !r.download_id) continue;
    if (std::find(started.begin(), started.end(), *r.download_id) != started.end()) continue;
    if (r.pending) TX_TRY(put_workflow_download(studio->store(), *r.download_id, *r.pending));
    TX_TRY(start_install_item(studio, *r.download_id));
    started.push_back(*r.download_id);
  }
  return started;
}

Result<WorkflowBusyGuard> workflow_busy_guard(const std::shared_ptr<Studio>& studio) {
  // The exchange reads and sets the flag in one atomic step, so two callers cannot both see it
  // free. The loser returns without a guard and so does not clear the holder's flag.
  if (studio->install_hold.exchange(true)) return Error(kTextWorkflowBusy);
  return WorkflowBusyGuard(studio);
}

Result<json::Value> act_workflow_dependencies(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_ASSIGN_OR_RETURN(RunInputs inputs, report_inputs(c.args));
  TX_ASSIGN_OR_RETURN(DependencyReport report, analyze_workflow_dependencies(c.studio, id, inputs));
  return dependency_report_json(report);
}

Result<json::Value> act_workflow_downloads(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_ASSIGN_OR_RETURN(RunInputs inputs, report_inputs(c.args));
  TX_ASSIGN_OR_RETURN(std::vector<std::string> keys, studio_list_arg(c.args, "keys"));
  TX_ASSIGN_OR_RETURN(std::vector<std::string> ids, start_workflow_downloads(c.shared, id, inputs, keys));
  return json::Value(ids);
}

Result<json::Value> act_workflow_download_link(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  TX_ASSIGN_OR_RETURN(RunInputs inputs, report_inputs(c.args));
  TX_ASSIGN_OR_RETURN(std::string key, c.str("key"));
  TX_ASSIGN_OR_RETURN(std::string url, c.str("url"));
  TX_ASSIGN_OR_RETURN(LinkSaved saved, save_workflow_download_link(c.shared, id, inputs, key, url, c.flag("start")));
  // Without `start` the reply is false and null, after a successful start true and null, after a
  // failed one false and the error text.
  return json::Value{{"queued", saved.queued},
                     {"queue_error", saved.queue_error ? json::Value(*saved.queue_error) : json::Value()}};
}

Result<json::Value> act_workflow_node_lookup(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string id, c.str("id"));
  // What the lookup finds is not part of the reply; the caller learns just whether it failed.
  TX_TRY(lookup_workflow_nodes(c.studio, id, [] { return false; }));
  return empty_reply();
}

}  // namespace tessarix::studio
