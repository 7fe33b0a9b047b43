/*
 * Removes a model from the store and from disk once no stored workflow refers to it.
 * uninstall_model is the entry point: it refuses while another operation holds the lock or
 * downloads are active, then loads models and workflows and builds the user map to find
 * dependents. Only after that does remove_model_files touch the disk, with the record removed
 * last. The operation lock is held until the reply is returned.
 */
#include "studio-core/model_library/model_uninstall.h"

#include <system_error>

#include "core/errors/system_error.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/files/paths.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {
namespace {

// Ignores letter case, so "AB12" equals "ab12"; two empty digests are equal too.
bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Looks at the entry itself and not at what a link points to, so a dangling link is still removed
// and a link's target stays. Errors are dropped: a leftover view does not stop an uninstall.
void remove_entry(const fs::path& p) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) fs::remove(p, ec);
}

}  // namespace

ModelUsers collect_model_users(Studio& studio, const std::vector<Workflow>& workflows,
                               const std::vector<Model>& models) {
  ModelUsers users;
  for (const auto& w : workflows)
    for (const auto& id : studio.services().workflow_model_refs(w, models))
      users[id].push_back({{"id", w.id}, {"name", w.name}});
  return users;
}

std::vector<std::string> model_user_names(const std::vector<json::Value>& users) {
  std::vector<std::string> names;
  for (const auto& u : users) {
    auto it = u.find("name");
    if (it != u.end() && it->is_string()) names.push_back(it->get<std::string>());
  }
  return names;
}

Status remove_model_files(Studio& studio, const Model& model, const std::vector<Model>& models) {
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  const fs::path& root = roots.models;
  // Entries named by role and name only when both are plain names, so a
  // stored name can never reach outside the views folder.
  if (plain_name(model.role) && plain_name(model.name))
    for (const char* engine : {"comfyui", "tela"})
      remove_entry(root / "views" / engine / model.role / model.name);
  if (plain_name(model.role)) {
    remove_entry(comfy_view_path(root, model));
    remove_entry(model_index_path(root, model));
  }

  // A model without a digest has no object to look for, so it starts as shared and the deletion
  // below is skipped.
  bool shared = model.sha.empty();
  for (const auto& other : models)
    if (other.id != model.id && same_digest(other.sha, model.sha)) shared = true;
  if (!shared) {
    fs::path object = model_object_path(root, model.sha);
    if (is_plain_file(object)) {
      std::error_code ec;
      fs::remove(object, ec);
      // Returning here keeps the record, so the uninstall can be run again; entries already gone
      // are passed over.
      if (ec) return Error("无法删除模型文件").because(tessarix::system_error(ec));
    }
  }
  return studio.store().remove("model", model.id);
}

Result<json::Value> uninstall_model(Studio& studio, const std::string& id) {
  std::unique_lock engine(studio.operation_lock, std::try_to_lock);
  if (!engine.owns_lock()) return Error("另一项维护操作正在进行");
  {
    std::lock_guard tasks(studio.active_tasks.lock);
    if (!studio.active_tasks.tasks.empty()) return Error("有下载任务正在进行，完成后再卸载模型");
  }
  TX_ASSIGN_OR_RETURN(auto models, list_records<Model>(studio.store(), "model", read_model));
  const Model* model = nullptr;
  // The pointer leads into models, which must stay unchanged until the reply is built.
  for (const auto& m : models)
    if (m.id == id) model = &m;
  if (!model) return Error("找不到指定模型");
  TX_ASSIGN_OR_RETURN(auto workflows,
                      list_records<Workflow>(studio.store(), "workflow", read_workflow));
  ModelUsers users = collect_model_users(studio, workflows, models);
  if (auto it = users.find(id); it != users.end() && !it->second.empty()) {
    std::string joined;
    for (const auto& n : model_user_names(it->second)) joined += (joined.empty() ? "" : "、") + n;
    return Error("该模型仍被以下工作流依赖，无法卸载：" + joined);
  }
  TX_TRY(remove_model_files(studio, *model, models));
  return json::Value{{"deleted", model->id}, {"name", model->name}};
}

}  // namespace tessarix::studio
