/*
 * Finds a registry pack for each node class it is given. A class with a recorded pack id is looked
 * up directly; the others first need a repository from the downloaded node map. Both routes end in
 * one key of name, version and repository, and lookups are cached by that key within a call. The
 * registry's answer must list the class before its pack counts as resolved.
 */
#include "studio-core/registry/node_map_lookup.h"

#include <set>
#include <tuple>

#include "core/http/client.h"
#include "core/json/json.h"
#include "studio-core/registry/registry_api.h"
#include "studio-core/registry/registry_lookup.h"

namespace tessarix::studio {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kNodeMapLimit = 8 * 1024 * 1024;

struct EntryCodec {
  // Reads one pair in stream order, for example [["A","B"],{"title":"x"}], and keeps A and B. The
  // metadata must still be consumed so that the next step can see whether the array ends; a third
  // element is an error.
  static Result<ManagerNodeMapEntry> read(json::Source& s) {
    TX_TRY(s.begin_array("a node map entry"));
    TX_ASSIGN_OR_RETURN(bool first, s.next_element());
    if (!first) return Error("node map entry without its class list");
    TX_ASSIGN_OR_RETURN(std::vector<std::string> classes, json::Codec<std::vector<std::string>>{}.read(s));
    TX_ASSIGN_OR_RETURN(bool second, s.next_element());
    if (!second) return Error("node map entry without its metadata");
    TX_TRY(s.read_value());
    TX_ASSIGN_OR_RETURN(bool third, s.next_element());
    if (third) return Error("node map entry with more than two elements");
    TX_TRY(s.end_array());
    return ManagerNodeMapEntry{std::move(classes)};
  }
  static void write(json::Writer&, const ManagerNodeMapEntry&) {}
};

// Any failure, be it the download, an empty reply or bad JSON, becomes nullopt, so classes with a
// recorded pack id can still be looked up.
std::optional<ManagerNodeMap> fetch_node_map(const http::Client& client) {
  const std::string url =
      registry_endpoints().github_raw_origin + "/Comfy-Org/ComfyUI-Manager/main/extension-node-map.json";
  auto body = registry_get(client, url, kNodeMapLimit, 18s);
  if (!body.ok() || !*body) return std::nullopt;
  auto map = read_manager_node_map(**body);
  if (!map.ok()) return std::nullopt;
  return std::move(*map);
}

using LookupKey = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;

}  // namespace

Result<ManagerNodeMap> read_manager_node_map(std::string_view text) {
  return json::read_text<ManagerNodeMap>(text, json::MapOf<EntryCodec>{});
}

Result<NodeMapLookup> manager_node_map_lookup(std::map<std::string, NodeClassInfo> classes,
                                              const CancelProbe& cancel, const NodeMapLookupLimits& limits) {
  http::Client client(registry_client_options());
  bool need_map = false;
  // The map is fetched at most once, and not at all when each class has a pack id. This happens
  // before the deadline is set, so the download does not use up the lookup budget.
  for (const auto& [name, info] : classes) need_map = need_map || !info.cnr_id;
  std::optional<ManagerNodeMap> node_map;
  if (need_map) node_map = fetch_node_map(client);

  const auto deadline = std::chrono::steady_clock::now() + limits.budget;
  std::size_t started = 0;
  std::map<LookupKey, Result<RegistryLookup>> cache;
  NodeMapLookup out;
  for (const auto& [name, info] : classes) {
    // Stopping returns an error and discards the results gathered so far.
    if (cancel && cancel()) return Error(kTextNodeLookupStopped);
    LookupKey key;
    if (info.cnr_id) {
      key = {*info.cnr_id, info.ver, std::nullopt};
    } else {
      if (!node_map) continue;
      // Being a set, it merges URLs that reduce to the same repository key; only different
      // repositories make a class ambiguous.
      std::set<std::string> candidates;
      for (const auto& [url, entry] : *node_map) {
        if (std::find(entry.classes.begin(), entry.classes.end(), name) == entry.classes.end()) continue;
        if (auto repo = repository_key(url)) candidates.insert(*repo);
      }
      if (candidates.empty()) continue;
      if (candidates.size() > 1) {
        out.issues[name] = kTextManagerAmbiguous;
        continue;
      }
      const std::string& repo = *candidates.begin();
      // "owner/name" gives "name" as the lookup name, while the full key goes along as the third
      // part. Without a slash, npos + 1 wraps to 0 and the whole string is used.
      key = {repo.substr(repo.find('/') + 1), info.ver, repo};
    }
    auto cached = cache.find(key);
    if (cached == cache.end()) {
      // Limits apply only to new keys: ten classes sharing one key cost one lookup, and cached
      // answers are still used after the budget is spent.
      if (started >= limits.max_lookups || std::chrono::steady_clock::now() >= deadline) {
        out.issues[name] = kTextLookupBudgetSpent;
        continue;
      }
      ++started;
      // Failures are cached too, so a key that failed is not asked again for the next class.
      cached = cache.emplace(key, registry_lookup(client, std::get<0>(key), std::get<1>(key), std::get<2>(key)))
                   .first;
    }
    const std::string& lookup_name = std::get<0>(key);
    const Result<RegistryLookup>& outcome = cached->second;
    if (!outcome.ok()) {
      out.issues[name] = lookup_name + "：" + outcome.error().text();
    } else if (outcome->classes.contains(name)) {
      out.resolved[name] = outcome->pack;
    } else {
      out.issues[name] = lookup_name + " 的这个版本没有登记此节点";
    }
  }
  return out;
}

}  // namespace tessarix::studio
