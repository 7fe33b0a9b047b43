// The import of a workflow bundle: the archive read strictly (bundle_archive.h),
// its content checked against the workflow it carries, then unpacked into
// the revision folder and stored. The expected model digests of a bundle are
// written only once the whole bundle was accepted, and never replace a
// digest another stored workflow relies on unless the owner chose so.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"
#include "studio-core/studio/studio.h"
#include "studio-core/records/records.h"
#include "studio-core/workflows/bundle_archive.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {

// A Hugging Face or ModelScope direct link to the .safetensors file `name`
// of category `kind`; gives the link's direct download address.
Result<std::string> check_bundle_model_link(std::string_view kind, std::string_view name,
                                            std::string_view link);

// One of the packs the studio pins, with its pinned version and digest.
bool pinned_bundle_pack(std::string_view pack, std::string_view version, std::string_view sha256);

// The node's `_meta` object, inserted empty when missing.
Result<json::Value*> node_meta_object(json::Value& node);

// The expected digest of one model file, kept as `workflow-model-sha`
// under "<kind>/<name>".
struct ModelPin {
  std::string kind;
  std::string name;
  std::string sha256;  // 64 lower-case hexadecimal digits
  bool operator==(const ModelPin&) const = default;
};

// What a checked bundle brings: the document to store (annotated), the
// media inputs and packs to unpack, the digests to record.
struct CheckedBundle {
  json::Value document;
  std::vector<std::string> inputs;  // ascending, each once
  std::vector<std::string> packs;   // ascending
  std::vector<ModelPin> pins;
};

// The content checks of a ComfyUI bundle over its manifest, its workflow
// document and the archive's file names; nothing is written.
Result<CheckedBundle> check_comfy_bundle(const BundleManifest& manifest, json::Value document,
                                         const std::set<std::string>& files);
// The same for a Tela bundle.
Result<CheckedBundle> check_tela_bundle(const BundleManifest& manifest, json::Value document,
                                        const std::set<std::string>& files);

// The pins of `pins` that would replace a different digest another stored
// workflow (not `own_id`) uses: "<kind>/<name>" -> that workflow's name.
Result<std::vector<std::pair<ModelPin, std::string>>> conflicting_model_pins(
    StudioStore& store, const std::vector<ModelPin>& pins, std::string_view own_id);

Result<Workflow> import_workflow_bundle(Studio& studio, const std::filesystem::path& path,
                                        const WorkflowImportOptions& options = {});

}  // namespace tessarix::studio
