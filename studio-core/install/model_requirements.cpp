/*
 * Finds the concrete file behind a model or media need. Models are looked up in the library by
 * choice, pinned digest, name and remembered alias, or separately in the ComfyUI runtime's
 * folders; media come from a chosen path, the workflow's source folder or a generated placeholder.
 * Finding nothing is an empty optional, while errors are kept for failed steps and for several
 * equal candidates. A library record counts only while its file can be resolved.
 */
#include "studio-core/jobs/job_staging.h"
#include "core/errors/system_error.h"
#include "studio-core/install/model_requirements.h"

#include <algorithm>

#include "core/json/value.h"
#include "studio-core/engines/comfy_selfcheck.h"
#include "studio-core/downloads/model_source.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/runtimes/sdxs.h"
#include "studio-core/files/text.h"
#include "studio-core/files/paths.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;

// The length is given because the data contains zero bytes, at which a view built from the pointer
// alone would end.
constexpr std::string_view kPlaceholderPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x02"
    "\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63\x60\x60\x60\x00\x00\x00\x04\x00"
    "\x01\xf6\x17\x38\x55\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    69);

bool present(Studio& studio, const Model& m) { return model_file_path(studio, m).ok(); }

std::string need_key(const ModelNeed& need) { return need.kind + "/" + need.name; }

// `candidate` canonicalised, when it is a regular file inside `base`.
std::optional<fs::path> inside(const fs::path& base, const fs::path& candidate) {
  std::error_code ec;
  fs::path c = fs::canonical(candidate, ec);
  if (ec || !fs::is_regular_file(c, ec) || ec) return std::nullopt;
  // Compares whole path components, so /a/models does not accept /a/models-old/x. `base` must
  // already be canonical, or links in it would make the comparison fail.
  auto b = base.begin(), p = c.begin();
  for (; b != base.end(); ++b, ++p)
    if (p == c.end() || *p != *b) return std::nullopt;
  return c;
}

}  // namespace

bool is_builtin_sdxs(std::string_view kind, std::string_view name) {
  return kind == kSdxsFolder && name == kSdxsModelName;
}

Result<std::optional<Model>> resolve_library_model(Studio& studio, const std::vector<Model>& models,
                                                   const ModelNeed& need,
                                                   const std::optional<std::string>& chosen_id) {
  const bool sdxs = is_builtin_sdxs(need.kind, need.name);
  const std::string key = need_key(need);
  if (sdxs && !chosen_id) {
    TX_ASSIGN_OR_RETURN(std::optional<Model> builtin, resolve_sdxs_model(studio));
    if (builtin) return builtin;
  } else if (!chosen_id) {
    TX_ASSIGN_OR_RETURN(auto pin, get_record<std::string>(studio.store(), "workflow-model-sha", key, read_text_record));
    // A pin matches by digest, ignoring case, and not by name. The match is also saved as an alias
    // for later lookups; a pin that matches no present file falls through to the name search.
    if (pin) {
      std::string want = ascii_lower(trim_text(*pin));
      if (want.size() == 64) {
        for (const Model& m : models) {
          if (m.sha.size() == 64 && ascii_lower(m.sha) == want && present(studio, m)) {
            (void)studio.store().put_text("workflow-model-alias", key, write_text_record(m.id));
            return std::optional<Model>(m);
          }
        }
      }
    }
  }
  const std::optional<std::string> sdxs_sha = sdxs ? sdxs_checkpoint_sha256() : std::nullopt;
  std::optional<Model> found;
  for (const Model& m : models) {
    if (m.role != need.kind) continue;
    // An explicit id beats everything else. The built-in model is matched by its digest and, when
    // none is known, fits no record.
    bool fits = chosen_id ? m.id == *chosen_id : sdxs ? (sdxs_sha && m.sha == *sdxs_sha) : m.name == need.name;
    if (!fits || !present(studio, m)) continue;
    // Records without a file were skipped above, so only usable duplicates make the need
    // ambiguous.
    if (found) return Error(kTextSeveralModels);
    found = m;
  }
  // The alias is for named needs only; a failed choice must not turn into another model.
  if (found || chosen_id || sdxs) return found;
  TX_ASSIGN_OR_RETURN(auto alias, get_record<std::string>(studio.store(), "workflow-model-alias", key, read_text_record));
  if (alias) {
    for (const Model& m : models)
      if (m.id == *alias && m.role == need.kind && present(studio, m)) return std::optional<Model>(m);
  }
  return std::optional<Model>();
}

Result<std::optional<fs::path>> find_runtime_model_file(Studio& studio, const ModelNeed& need) {
  using Found = std::optional<fs::path>;
  if (need.name.size() <= 11 || !need.name.ends_with(".safetensors") || !is_safe_relative_path(need.name))
    return Found();
  // The built-in weights count only at their pinned size, which this build
  // does not pin: a runtime copy of unknown origin never stands for them.
  if (is_builtin_sdxs(need.kind, need.name)) return Found();
  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> runtime, resolve_runtime(studio, "comfy"));
  if (!runtime) return Found();
  std::error_code ec;
  // Canonical form is what inside() needs, and it also rejects files whose links lead out of the
  // models folder.
  const fs::path models = fs::canonical(runtime->root / "models", ec);
  if (ec) return Found();
  // Two kinds have a second folder name: text_encoders/x.safetensors is also tried as
  // clip/x.safetensors. For other kinds both names are equal and the second try changes nothing.
  const std::string second = need.kind == "text_encoders" ? "clip" : need.kind == "diffusion_models" ? "unet" : need.kind;
  for (const std::string& folder : {need.kind, second}) {
    if (auto file = inside(models, models / folder / need.name)) return Found(*file);
  }
  return Found();
}

Result<std::optional<fs::path>> resolve_input_media(Studio& studio, const std::string& workflow_id,
                                                    const std::string& name, const std::optional<fs::path>& chosen) {
  using Found = std::optional<fs::path>;
  std::error_code ec;
  // A choice is final: if its file is gone the result is empty, with no search elsewhere.
  if (chosen) {
    if (fs::is_regular_file(*chosen, ec) && !ec) return Found(*chosen);
    return Found();
  }
  if (!is_safe_relative_path(name)) return Found();
  TX_ASSIGN_OR_RETURN(auto source, get_record<std::string>(studio.store(), "workflow-source", workflow_id, read_text_record));
  if (source) {
    fs::path w = fs::canonical(fs::path(*source), ec);
    if (!ec) {
      // The "inputs" subfolder is tried first, so it wins when both places hold the name.
      for (const fs::path& candidate : {w / "inputs" / name, w / name})
        if (auto file = inside(w, candidate)) return Found(*file);
    }
  }
  // Only names that mark an empty slot get a placeholder; any other unresolved name stays missing.
  if (!is_empty_slot_name(name)) return Found();
  const fs::path folder = studio.data_dir() / "state" / "placeholders";
  fs::create_directories(folder, ec);
  if (ec) return Error("无法创建目录 " + folder.string() + ": " + ec.message()).with_kind(tessarix::system_kind(ec));
  // Keeps the last path component: "a/b.png" becomes "b.png", and a name without a slash is kept
  // whole.
  std::string leaf = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  if (!json::is_utf8(leaf) || !is_safe_relative_path(leaf)) leaf = "empty-slot.png";
  TX_TRY(write_file_once(folder, leaf, kPlaceholderPng));
  return Found(folder / leaf);
}

}  // namespace tessarix::studio
