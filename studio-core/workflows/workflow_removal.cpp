/*
 * Uninstalls a workflow in a fixed order: refuse while other work could be using it, gather what
 * must be known about it, delete its records and folder, then delete its models if asked. A model
 * that another workflow still uses is skipped and reported, not treated as an error. The operation
 * lock is held throughout.
 */
#include "studio-core/workflows/workflow_removal.h"

#include <algorithm>
#include <system_error>

#include "studio-core/files/paths.h"
#include "studio-core/studio/arguments.h"
#include "studio-core/model_library/model_uninstall.h"

namespace tessarix::studio {
namespace fs = std::filesystem;

namespace {

bool job_holds_workflow(const Job& job, const std::string& id) {
  if (job.workflow.id != id) return false;
  const std::string& s = job.status;
  // Jobs in any other state do not block the removal.
  return s == "queued" || s == "preparing" || s == "submitting" || s == "running";
}

// The workflow's own folder, only when it is a real directory of a plain
// name: a link or junction there is never followed.
void remove_workflow_folder(const fs::path& data_dir, const std::string& id) {
  if (!plain_name(id)) return;
  // The parent of the revision folders that user_workflow_path names, so every stored revision
  // goes with it.
  fs::path folder = data_dir / "workflows" / "user" / id;
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) return;
  fs::remove_all(folder, ec);
}

}  // namespace

Result<json::Value> uninstall_workflow(Studio& studio, const json::Value& args) {
  TX_ASSIGN_OR_RETURN(std::string id, studio_arg_str(args, "id"));
  bool remove_models = studio_flag(args, "remove_models");

  // Tried, not waited for: a second maintenance request is refused at once.
  std::unique_lock maintenance(studio.operation_lock, std::try_to_lock);
  if (!maintenance.owns_lock()) return Error("另一项维护操作正在进行");
  {
    std::lock_guard tasks(studio.active_tasks.lock);
    if (!studio.active_tasks.tasks.empty()) return Error("有下载任务正在进行，完成后再卸载工作流");
  }
  StudioStore& store = studio.store();
  TX_ASSIGN_OR_RETURN(std::vector<Job> jobs, list_records<Job>(store, "job", read_job));
  if (std::any_of(jobs.begin(), jobs.end(), [&](const Job& j) { return job_holds_workflow(j, id); }))
    return Error("该工作流有正在运行或排队中的任务，请先取消后再卸载");

  TX_ASSIGN_OR_RETURN(std::vector<Workflow> workflows, list_records<Workflow>(store, "workflow", read_workflow));
  auto found = std::find_if(workflows.begin(), workflows.end(), [&](const Workflow& w) { return w.id == id; });
  if (found == workflows.end()) return Error("找不到指定工作流");
  Workflow workflow = *found;
  // Taken out so that it does not count as a user of its own models further down.
  workflows.erase(found);

  TX_ASSIGN_OR_RETURN(std::vector<Model> models, list_records<Model>(store, "model", read_model));
  // Must come before the deletions, since collect_workflow_model_refs, for one, reads the canvas
  // or bundle from the workflow's folder.
  std::vector<std::string> refs = studio.services().workflow_model_refs(workflow, models);

  TX_TRY(store.remove("workflow", id));
  (void)store.remove("workflow-source", id);
  remove_workflow_folder(studio.data_dir(), id);

  json::Value removed = json::Value::array(), skipped = json::Value::array();
  if (remove_models && !refs.empty()) {
    ModelUsers users = collect_model_users(studio, workflows, models);
    for (const std::string& ref : refs) {
      auto model = std::find_if(models.begin(), models.end(), [&](const Model& m) { return m.id == ref; });
      if (model == models.end()) continue;
      if (auto u = users.find(ref); u != users.end() && !u->second.empty()) {
        skipped.push_back(model->name);
        continue;
      }
      // Copied because erasing invalidates the iterator. The model leaves the list first, so
      // remove_model_files sees only the models that stay.
      Model gone = *model;
      models.erase(model);
      TX_TRY(remove_model_files(studio, gone, models));
      removed.push_back(gone.name);
    }
  }
  json::Value out = json::Value::object();
  out["uninstalled"] = id;
  out["name"] = workflow.name;
  out["removed_models"] = std::move(removed);
  out["skipped_shared_models"] = std::move(skipped);
  return out;
}

}  // namespace tessarix::studio
