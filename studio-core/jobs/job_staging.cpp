/*
 * Turns the file and model values of a job's run fields into names the engine can load.
 * stage_job_input takes one field at a time: a string override decides first, otherwise the
 * field's default value is tried, and the result goes back into the request's overrides. Overrides
 * that name files go through stage_job_file, which accepts only files of the job's own folder,
 * while defaults are looked up in the workflow's source folder. Steps that write to the input
 * folder first call require_comfyui_running, so they fail when no engine is up.
 */
#include "studio-core/jobs/job_staging.h"

#include <system_error>

#include "studio-core/engines/comfy_launch.h"
#include "studio-core/engines/comfy_selfcheck.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/workflows/run_graph.h"

namespace tessarix::studio {

namespace {

// The length is given because the data holds zero bytes: a view built from the pointer alone would
// end at the first of them.
constexpr std::string_view kPlaceholderPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00"
    "\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\xda\x63\x60\x60"
    "\x60\x00\x00\x00\x04\x00\x01\xc8\xea\xeb\xf9\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

constexpr std::string_view kModelKinds[] = {"checkpoints", "loras",         "vae",
                                            "vae_approx",  "text_encoders", "diffusion_models",
                                            "clip_vision", "controlnet",    "upscale_models"};

bool is_model_kind(std::string_view kind) {
  for (auto k : kModelKinds)
    if (k == kind) return true;
  return false;
}

bool is_media_kind(std::string_view kind) { return kind == "image" || kind == "video" || kind == "audio"; }

// Only the letters A to Z change, so the bytes of multi-byte UTF-8 characters stay as they are and
// the locale plays no part.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Cuts at either kind of slash, so a name saved with backslashes is split on every platform. A
// path that ends in a slash gives an empty string.
std::string last_component(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

Result<fs::path> staging_folder(Studio& studio, const Job& job) {
  TX_ASSIGN_OR_RETURN(RunningComfy comfy, require_comfyui_running(studio));
  fs::path dir = comfy.folder / "input" / job.id;
  TX_TRY(create_dirs(dir));
  return dir;
}

// An existing target is overwritten, so staging the same file twice succeeds. The error names the
// target, not the source.
Status copy_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return system_error(ec, to);
  return {};
}

// Joined with a forward slash on every platform, unlike the fs::path used for the copy itself.
std::string staged_name(const Job& job, const std::string& name) { return job.id + "/" + name; }

}  // namespace

// Checks and copies under the process lock, so the address, folder and pid belong to the same
// engine. The result is a snapshot: the engine can still exit once the lock is released.
Result<RunningComfy> require_comfyui_running(Studio& studio) {
  std::lock_guard slot(studio.comfy_process.lock);
  auto& process = studio.comfy_process.process;
  if (!process) return Error("ComfyUI 尚未启动");
  if (!engine_running(*process)) return Error("ComfyUI 已退出");
  return RunningComfy{process->base_url, process->instance_id, process->base_dir,
                      static_cast<std::uint32_t>(process->child.pid())};
}

// Compares the last path component in lower case. "Slots/Face_EMPTY_SLOT.PNG" becomes
// "face_empty_slot.png" and matches, while "myempty-slot.png" does not, as the separator before
// "empty" is missing.
bool is_empty_slot_name(std::string_view path) {
  std::string name = lower_ascii(last_component(path));
  return name == "empty-slot.png" || name.ends_with("-empty-slot.png") || name.ends_with("_empty_slot.png");
}

Result<std::string> stage_job_file(Studio& studio, const Job& job, const std::string& path) {
  TX_ASSIGN_OR_RETURN(RunningComfy comfy, require_comfyui_running(studio));
  // The job carries the base it was prepared for; when another engine runs by now, the copy would
  // land in the wrong input folder.
  if (job.base != comfy.base) return Error("引擎实例变化");
  std::error_code ec;
  // Both paths are made canonical before they are compared, so ".." and links are resolved first,
  // and a link that leads out of the job's folder is refused. A file that does not exist already
  // fails here.
  fs::path real = fs::canonical(path, ec);
  if (ec) return system_error(ec, path);
  const fs::path folder = job_folder(studio, job.id);
  fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return system_error(ec, folder);
  if (!path_within(real, real_folder) || real == real_folder) return Error("输入文件不属于当前任务");
  if (!real.has_filename()) return Error("输入路径无效");
  std::string name = real.filename().string();
  if (!valid_utf8(name)) return Error("文件名无效");
  fs::path dir = comfy.folder / "input" / job.id;
  TX_TRY(create_dirs(dir));
  TX_TRY(copy_replacing(real, dir / name));
  // Only the file name is kept, so subfolders inside the job's folder do not show up in the staged
  // name.
  return staged_name(job, name);
}

Status stage_job_input(Studio& studio, const Job& job, const Field& field, RunInputs& request) {
  auto entry = request.overrides.find(field.key);
  // A string override settles the field even when it is left as it is, such as an empty one: the
  // default below is then not looked at. An override of another type falls through to the default.
  if (entry != request.overrides.end() && entry->second.is_string()) {
    const std::string text = entry->second.get<std::string>();
    if (is_media_kind(field.kind) && !text.empty()) {
      TX_ASSIGN_OR_RETURN(std::string staged, stage_job_file(studio, job, text));
      entry->second = staged;
    } else if (text.find(':') != std::string::npos && is_model_kind(field.kind)) {
      // Only text with a colon is resolved as a model; a model name without one is passed on
      // unchanged.
      TX_ASSIGN_OR_RETURN(std::optional<std::string> name,
                          resolve_workflow_model(studio, text, field.kind, std::nullopt));
      if (!name) return Error("模型尚未安装");
      entry->second = *name;
    }
    return {};
  }
  const std::string value = field.value.is_string() ? field.value.get<std::string>() : std::string();

  if (is_media_kind(field.kind)) {
    std::string v = value;
    // Trims both ends. For an all-blank value the first search finds nothing and everything is
    // erased; the second then gives npos, and npos + 1 wraps to 0, which is harmless on an empty
    // string.
    v.erase(0, v.find_first_not_of(" \t\r\n\f\v"));
    v.erase(v.find_last_not_of(" \t\r\n\f\v") + 1);
    // Not an error: the field just gets no override.
    if (v.empty() || !is_safe_relative_path(v)) return {};
    TX_ASSIGN_OR_RETURN(std::optional<std::string> source_text,
                        studio.store().get("workflow-source", job.workflow.id));
    std::optional<fs::path> source_root;
    if (source_text) {
      auto folder = read_text_record(*source_text);
      if (folder.ok()) source_root = canonical_path(fs::path(*folder));
    }
    if (source_root) {
      // For "a.png" this tries the source folder itself, then its "inputs" subfolder; the first
      // usable file wins.
      for (const fs::path& candidate : {*source_root / v, *source_root / "inputs" / v}) {
        auto real = canonical_path(candidate);
        // The containment check runs on the canonical path, so a link that leaves the source
        // folder is skipped and the next candidate gets its turn.
        if (!real || !path_within(*real, *source_root) || !is_plain_file(*real)) continue;
        TX_ASSIGN_OR_RETURN(fs::path dir, staging_folder(studio, job));
        std::string name = real->filename().string();
        if (!valid_utf8(name)) name = v;
        TX_TRY(copy_replacing(*real, dir / name));
        request.overrides[field.key] = staged_name(job, name);
        return {};
      }
    }
    // Reached only when the source folder gave no file, so a real image with an empty-slot name is
    // preferred to the placeholder.
    if (field.kind == "image" && is_empty_slot_name(v)) {
      TX_ASSIGN_OR_RETURN(fs::path dir, staging_folder(studio, job));
      std::string name = last_component(v);
      if (name.empty() || !valid_utf8(name)) name = "empty-slot.png";
      TX_TRY(write_file_durably(dir / name, kPlaceholderPng));
      request.overrides[field.key] = staged_name(job, name);
    }
    return {};
  }

  if (workflow_kind(job.workflow.id) == WorkflowKind::local && is_model_kind(field.kind)) {
    TX_ASSIGN_OR_RETURN(std::vector<Model> models, list_records<Model>(studio.store(), "model", read_model));
    for (const auto& m : models) {
      // Role and name must both match, since models of different kinds can share a name. With no
      // match the default stays without an override.
      if (m.role != field.kind || m.name != value) continue;
      TX_ASSIGN_OR_RETURN(std::optional<std::string> name,
                          resolve_workflow_model(studio, m.id, field.kind, std::nullopt));
      if (!name) return Error("模型文件不存在");
      request.overrides[field.key] = *name;
      break;
    }
  }
  return {};
}

}  // namespace tessarix::studio
