/*
 * Finds where a workflow's model file can be fetched from, using only what the workflow's JSON
 * says, and builds the key under which a saved link is stored. collect_model_links walks the JSON,
 * cuts its strings into tokens and files each parsed link under the last part of its path.
 * find_model_sources then combines that map with the model entries of one node and settles each
 * provider on its own. Candidates that disagree give no source for that provider, so a caller
 * never gets an arbitrary pick.
 */
#include "studio-core/install/model_sources.h"

#include <algorithm>
#include <array>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "studio-core/files/paths.h"
#include "core/json/members.h"
#include "studio-core/records/records.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/canvas.h"

namespace tessarix::studio {
namespace {

// Token breaks: Unicode white space and quotes, brackets and the backquote.
std::size_t break_length(std::string_view s, std::size_t i) {
  // Entries are two or three bytes long, so a match returns its own length and the caller resumes
  // after the whole character.
  static constexpr std::array<std::string_view, 19> kBreaks = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
      "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
      "\xe3\x80\x80"};
  char c = s[i];
  if (std::string_view(" \t\n\v\f\r\"'()<>[]`").find(c) != std::string_view::npos) return 1;
  // substr clamps at the end of s, so an entry longer than the rest of the text just fails to
  // compare.
  for (std::string_view b : kBreaks)
    if (s.substr(i, b.size()) == b) return b.size();
  return 0;
}

// Repeats until nothing matches, so a mixed run of marks goes too: "x,，" first loses the
// three-byte mark and then the comma.
std::string_view strip_trailing(std::string_view t) {
  while (true) {
    if (t.ends_with(",")) {
      t.remove_suffix(1);
    } else if (t.ends_with("\xef\xbc\x8c") || t.ends_with("\xe3\x80\x82")) {  // "，" "。"
      t.remove_suffix(3);
    } else {
      return t;
    }
  }
}

// The path must have at least one part, since back() on an empty container is undefined. The key
// is read before s is moved into the list.
void file_link(ModelLinkMap& map, Source s) {
  auto& list = map[s.path.back()];
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

void scan_string(ModelLinkMap& map, std::string_view s) {
  if (s.find("https://") == std::string_view::npos) return;
  std::size_t start = 0, i = 0;
  auto flush = [&](std::size_t end) {
    if (end > start && end - start <= kMaxModelLinkBytes) {
      if (auto src = parse_model_url(strip_trailing(s.substr(start, end - start)))) file_link(map, std::move(*src));
    }
  };
  while (i < s.size()) {
    if (std::size_t n = break_length(s, i)) {
      flush(i);
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  // The last token has no break after it, so the loop alone would lose it.
  flush(s.size());
}

// Iterating an object yields its values, so links written as keys are not seen.
void walk(ModelLinkMap& map, const json::Value& v) {
  if (v.is_string()) {
    scan_string(map, v.get_ref<const std::string&>());
  } else if (v.is_array() || v.is_object()) {
    for (const auto& item : v) walk(map, item);
  }
}

// Reads both layouts: a canvas with a "nodes" array, or an API graph keyed by node id, bare or
// under "prompt". The result points into scan and must not outlive it.
const json::Value* find_node(const json::Value& scan, const std::string& id) {
  if (const json::Value* nodes = json::member(scan, "nodes"); nodes && nodes->is_array()) {
    for (const auto& n : *nodes) {
      const json::Value* nid = json::member(n, "id");
      if (!nid) continue;
      auto number = json::as_u64(*nid);
      if ((nid->is_string() && nid->get_ref<const std::string&>() == id) ||
          (number && std::to_string(*number) == id))
        return &n;
    }
    // A "nodes" array settles the layout, so an unknown id is not looked up as a top-level key.
    return nullptr;
  }
  const json::Value* prompt = json::member(scan, "prompt");
  return json::member(prompt ? *prompt : scan, id.c_str());
}

// The node's own model entries that name this file in this folder.
std::vector<Source> node_model_entries(const json::Value* node, const Field& field, const std::string& value) {
  std::vector<Source> out;
  if (!node) return out;
  for (const char* holder : {"properties", "_meta"}) {
    const json::Value* h = json::member(*node, holder);
    const json::Value* models = h ? json::member(*h, "models") : nullptr;
    if (!models || !models->is_array()) continue;
    for (const auto& e : *models) {
      if (json::text_or_empty(e, "name") != value || json::text_or_empty(e, "directory") != field.kind) continue;
      std::string url = json::text_or_empty(e, "url");
      if (url.size() > kMaxModelLinkBytes) continue;
      auto s = parse_model_url(url);
      // The link must itself lead to the wanted file; an entry with the right name but another
      // file's URL is dropped.
      if (s && source_path_matches(s->path, field.kind, value)) out.push_back(std::move(*s));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> download_link_key(std::string_view kind, std::string_view name, std::string_view workflow_id) {
  if (!comfy_model_folders(kind) || (kind == "checkpoints" && name == "sdxs_512.safetensors")) return std::nullopt;
  if (name.size() < 12 || !name.ends_with(".safetensors") || !is_safe_relative_path(name)) return std::nullopt;
  return std::string(workflow_id) + "/" + std::string(kind) + "/" + std::string(name);
}

Result<std::optional<Source>> load_saved_download_link(StudioStore& store, const std::string& key) {
  return get_record<Source>(store, kModelLinkKind, key,
                            [](std::string_view text) { return json::read_text<Source>(text); });
}

ModelLinkMap collect_model_links(const json::Value& value) {
  ModelLinkMap map;
  walk(map, value);
  return map;
}

std::vector<Source> find_model_sources(const json::Value& scan, const ModelLinkMap& links, const Field& field,
                                       const std::string& value) {
  const std::vector<Source> entries = node_model_entries(find_node(scan, field.node), field, value);
  const std::string leaf = value.substr(value.rfind('/') == std::string::npos ? 0 : value.rfind('/') + 1);
  std::vector<Source> out;
  for (ModelProvider provider : {ModelProvider::hugging_face, ModelProvider::model_scope}) {
    std::vector<Source> candidates;
    for (const auto& s : entries)
      if (s.provider == provider) candidates.push_back(s);
    // Links from the text count only where the node has no entry for this provider, so a Hugging
    // Face entry does not hide a ModelScope link.
    if (candidates.empty()) {
      if (auto it = links.find(leaf); it != links.end())
        for (const auto& s : it->second)
          if (s.provider == provider && source_path_matches(s.path, field.kind, value)) candidates.push_back(s);
    }
    // Node entries may repeat the same source, which still counts as agreement; two different ones
    // leave the provider out.
    if (!candidates.empty() &&
        std::all_of(candidates.begin(), candidates.end(), [&](const Source& s) { return s == candidates[0]; }))
      out.push_back(candidates[0]);
  }
  return out;
}

}  // namespace tessarix::studio
