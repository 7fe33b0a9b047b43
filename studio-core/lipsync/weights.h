// The lip-sync weights: the file key that names one weight everywhere, the
// stored outcome of its last download, its live progress, the built-in link
// replacements of the first verified package and the order in which
// weights are fetched.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "studio-core/records/records.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

inline constexpr const char* kWeightOutcomeKind = "lipsync-weight-outcome";
inline constexpr const char* kTextWeightPathInvalid = "Lipsync 下载清单中的文件路径无效：";

// "<sha256>/<path>", both as they stand.
std::string weight_file_key(const Weight& w);

// A weight whose path is absolute, climbs out with "..", or whose name or
// digest holds a separator would land outside the workflow's model folder:
// "Lipsync 下载清单中的文件路径无效：<path>".
Status check_weight_paths(const Weight& w);

// Replaces the live entry of `key`, without a failure reason.
void set_weight_progress(Studio& studio, const std::string& key, WeightStatus status, std::uint64_t bytes,
                         std::uint64_t bytes_per_second);
// The whole entry, as a weight's final state is written.
void put_weight_progress(Studio& studio, const std::string& key, WeightProgress entry);
std::map<std::string, WeightProgress> copy_weight_progress(Studio& studio);

Status put_weight_outcome(StudioStore& store, const WeightOutcome& outcome);
// Every stored outcome by file key (the newest record of a key wins).
Result<std::map<std::string, WeightOutcome>> weight_outcome_index(StudioStore& store);

// The built-in link table: sha256 of a weight of the first verified package
// to its replacement link on ModelScope. Release data, like the digests.
std::string_view builtin_weight_links();

// For the first verified package only: each weight the table names loses
// its ModelScope links and gets the table's link last. Fails only when the
// table does not read; nothing has changed then.
Status apply_weight_link_overrides(std::vector<Weight>& weights, std::string_view package_digest,
                                   std::string_view first_pinned, std::string_view table);
Status apply_weight_link_overrides(std::vector<Weight>& weights, std::string_view package_digest);

// Weights with a link on the preferred hub first, each group in manifest order.
std::vector<const Weight*> order_weights_by_source(const std::vector<Weight>& weights, SourceProvider preferred);

// A link's row label: "Hugging Face", "ModelScope" or "上游项目".
std::string weight_source_label(std::string_view url);

}  // namespace tessarix::studio
