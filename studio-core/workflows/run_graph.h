// The graph a ComfyUI job posts: the workflow's graph with the request's
// values bound through its run fields, the requested size applied and every
// result node writing under the job's output prefix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "studio-core/workflows/api_graph.h"

namespace tessarix::studio {

inline constexpr std::string_view kSdxsText = "sdxs-text";
inline constexpr std::string_view kSdxsImage = "sdxs-image";

// The value a field of `kind` on input `input` may take, normalised.
Result<json::Value> validate_field_value(std::string_view kind, std::string_view input,
                                         const json::Value& value);

// A node id made fit for an output file name.
std::string file_name_part(std::string_view id);

// Pure: either the whole graph or the first error. The three names are the
// template's checkpoint, LoRA and reference image, ignored for others.
Result<json::Value> build_run_graph(const Workflow& workflow, const RunInputs& request,
                                    std::string_view prefix,
                                    const std::optional<std::string>& checkpoint,
                                    const std::optional<std::string>& lora,
                                    const std::optional<std::string>& image);
// The same, given the workflow's fields a caller has already worked out.
Result<json::Value> build_run_graph(const Workflow& workflow, const std::vector<Field>& fields,
                                    const RunInputs& request, std::string_view prefix,
                                    const std::optional<std::string>& checkpoint,
                                    const std::optional<std::string>& lora,
                                    const std::optional<std::string>& image);

}  // namespace tessarix::studio
