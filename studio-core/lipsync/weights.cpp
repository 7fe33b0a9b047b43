/*
 * Holds the naming, bookkeeping and link rules that the download builds on. Live progress sits in
 * a map of the Studio behind one lock, while outcomes go to the store as text records, both under
 * the key from weight_file_key. The link functions work on weights in memory: overrides change
 * their urls, and the ordering returns pointers into the caller's list. Both pick hubs by
 * source_host_rank, where 0 stands for Hugging Face and 1 for ModelScope.
 */
#include "studio-core/lipsync/weights.h"

#include <algorithm>

#include "core/json/json.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/files/paths.h"
#include "studio-core/workflows/lipsync_import.h"

namespace tessarix::studio {

std::string weight_file_key(const Weight& w) { return w.sha256 + "/" + w.path; }

Status check_weight_paths(const Weight& w) {
  // Name and digest are checked as well because they form the cache file's name.
  if (!plain_relative(w.path) || !plain_name(w.name) || !plain_name(w.sha256))
    return Error(std::string(kTextWeightPathInvalid) + w.path);
  return {};
}

void set_weight_progress(Studio& studio, const std::string& key, WeightStatus status, std::uint64_t bytes,
                         std::uint64_t bytes_per_second) {
  put_weight_progress(studio, key, {status, std::nullopt, std::chrono::steady_clock::now(), bytes, bytes_per_second});
}

void put_weight_progress(Studio& studio, const std::string& key, WeightProgress entry) {
  std::lock_guard lock(studio.lipsync_weights_lock);
  studio.lipsync_weights[key] = std::move(entry);
}

std::map<std::string, WeightProgress> copy_weight_progress(Studio& studio) {
  // The copy is made under the lock, so callers can go through it while workers write.
  std::lock_guard lock(studio.lipsync_weights_lock);
  return studio.lipsync_weights;
}

Status put_weight_outcome(StudioStore& store, const WeightOutcome& outcome) {
  return store.put_text(kWeightOutcomeKind, outcome.id, write_weight_outcome(outcome));
}

Result<std::map<std::string, WeightOutcome>> weight_outcome_index(StudioStore& store) {
  TX_ASSIGN_OR_RETURN(auto list, list_records<WeightOutcome>(store, kWeightOutcomeKind, read_weight_outcome));
  std::map<std::string, WeightOutcome> index;
  for (auto& o : list) index.emplace(o.id, std::move(o));  // newest first: the first of a key stays
  return index;
}

std::string_view builtin_weight_links() {
  // Keys: the weights of the first verified package; filled in with the
  // package digests when a build is cut from the published package.
  static constexpr std::string_view table = R"({})";
  return table;
}

Status apply_weight_link_overrides(std::vector<Weight>& weights, std::string_view package_digest,
                                   std::string_view first_pinned, std::string_view table_text) {
  // The length check also keeps an empty digest from matching the empty first_pinned that stands
  // for no pinned package.
  if (package_digest.size() != 64 || package_digest != first_pinned) return {};
  using LinkTable = std::map<std::string, std::string>;
  // Read in full before the loop, so a bad table leaves weights as they were.
  TX_ASSIGN_OR_RETURN(LinkTable table, json::read_text<LinkTable>(table_text));
  for (Weight& w : weights) {
    auto link = table.find(w.sha256);
    if (link == table.end()) continue;
    std::erase_if(w.urls, [](const std::string& u) { return source_host_rank(u) == 1; });
    w.urls.push_back(link->second);
  }
  return {};
}

Status apply_weight_link_overrides(std::vector<Weight>& weights, std::string_view package_digest) {
  const auto pinned = lipsync_package_digests();
  return apply_weight_link_overrides(weights, package_digest, pinned.empty() ? "" : pinned.front(),
                                     builtin_weight_links());
}

std::vector<const Weight*> order_weights_by_source(const std::vector<Weight>& weights, SourceProvider preferred) {
  const int rank = preferred == SourceProvider::hugging_face ? 0 : 1;
  std::vector<const Weight*> out;
  // The pointers lead into weights, so the caller must keep it alive and unresized while the
  // result is in use.
  for (const Weight& w : weights) out.push_back(&w);
  auto has_preferred = [&](const Weight* w) {
    return std::any_of(w->urls.begin(), w->urls.end(), [&](const std::string& u) { return source_host_rank(u) == rank; });
  };
  std::stable_partition(out.begin(), out.end(), has_preferred);
  return out;
}

std::string weight_source_label(std::string_view url) {
  switch (source_host_rank(url)) {
    case 0: return "Hugging Face";
    case 1: return "ModelScope";
    default: return "上游项目";
  }
}

}  // namespace tessarix::studio
