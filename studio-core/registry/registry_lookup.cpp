/*
 * Resolves a pack name to one version that can be installed, asking the registry step by step and
 * stopping at the first answer that doesn't fit. find_node settles the pack, by id or by a search
 * on its repository; registry_lookup then chooses a version, has the registry confirm it, checks
 * the archive address and dependency lines, and reads the class index. Requests go through
 * registry_get, which separates "not there" from a real failure. No state is kept between calls.
 */
#include "studio-core/registry/registry_lookup.h"

#include "studio-core/downloads/download_client.h"
#include "studio-core/registry/registry_api.h"

namespace tessarix::studio {

namespace {

using namespace std::chrono_literals;

// Set on each request of a lookup, in place of the client's 30 s default.
constexpr std::chrono::milliseconds kRequestTimeout = 18s;
// Body caps by kind of reply: one pack or version, a list, and the class index. A body of exactly
// the cap passes.
constexpr std::uint64_t kNodeLimit = 512 * 1024;
constexpr std::uint64_t kListLimit = 2 * 1024 * 1024;
constexpr std::uint64_t kClassesLimit = 8 * 1024 * 1024;

bool lower_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Leaves out "/", ":", "@", "#" and "\", so a line can't spell a URL, a path or a direct
// reference; quotes, ";" and parentheses stay for markers and extras.
bool dependency_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" _-.[]<>=!~,;()'\"*+").find(static_cast<char>(c)) != std::string_view::npos;
}

template <class T>
Result<T> read_reply(const std::string& body) {
  return json::read_text<T>(body);
}

// Holds the client by reference, so it must not outlive the client passed to registry_lookup.
struct Registry {
  const http::Client& client;
  std::string origin;

  Result<std::optional<std::string>> get(const std::string& path, std::uint64_t limit) const {
    return registry_get(client, origin + path, limit, kRequestTimeout);
  }
};

// An absent pack status reads as empty and is accepted, but the publisher's must match exactly.
// Both ids are checked because they are later put into paths without escaping.
bool node_acceptable(const RegistryNodeInfo& node) {
  return is_registry_id(node.id) && (node.status.empty() || node.status == kNodeStatusActive) &&
         node.publisher.status == kPublisherStatusActive && is_registry_id(node.publisher.id);
}

Result<RegistryNodeInfo> find_node(const Registry& registry, const std::string& pack,
                                   const std::optional<std::string>& repository) {
  // Only a well-formed id may enter the path as it stands; other text goes straight to the search,
  // if a repository is given. A failed request ends the lookup here and doesn't fall through to
  // the search.
  if (is_registry_id(pack)) {
    TX_ASSIGN_OR_RETURN(std::optional<std::string> body, registry.get("/nodes/" + pack, kNodeLimit));
    if (body) {
      TX_ASSIGN_OR_RETURN(RegistryNodeInfo node, read_reply<RegistryNodeInfo>(*body));
      // The reply must name the pack asked for and, when a repository is given, come from it.
      // Otherwise the node is dropped and the search gets its turn.
      bool fits = node.id == pack && (!repository || repository_key(node.repository) == *repository);
      if (fits) return node;
    }
  }
  // Without a repository there is nothing to confirm a search hit against, so a similar name is
  // not taken.
  if (!repository) return Error(kTextRegistryPackNotFound);
  TX_ASSIGN_OR_RETURN(std::optional<std::string> body,
                      registry.get("/nodes/search?" + http::form_encode({{"search", pack}, {"limit", "25"}}), kListLimit));
  if (!body) return Error(kTextRegistryPackNotFound);
  TX_ASSIGN_OR_RETURN(RegistrySearchResults results, read_reply<RegistrySearchResults>(*body));
  // Shared by both calls below: the second continues behind the first match, so a non-null result
  // means two packs claim the repository and neither is chosen.
  std::size_t next = 0;
  const RegistryNodeInfo* first = find_node_by_repository(results.nodes, next, *repository);
  if (first == nullptr) return Error(kTextRegistryNoRepoMatch);
  if (find_node_by_repository(results.nodes, next, *repository) != nullptr)
    return Error(kTextRegistryManyRepoMatches);
  return *first;
}

}  // namespace

// With redirects off, a reply comes from the address that was asked for and not from wherever it
// points.
http::ClientOptions registry_client_options() {
  http::ClientOptions o;
  o.follow_redirects = false;
  o.connect_timeout = 8s;
  o.total_timeout = 30s;
  return o;
}

std::string registry_version_not_installable(std::string_view status) {
  return "Registry 节点版本当前不可安装（" + std::string(status) + "）";
}

bool is_registry_id(std::string_view text) {
  // The empty test has to come first, since the next line reads text[0].
  if (text.empty() || text.size() > 100) return false;
  if (!lower_alnum(static_cast<unsigned char>(text[0]))) return false;
  for (unsigned char c : text) {
    if (!lower_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// An empty list passes. The first byte must be a letter or digit, which stops "--index-url" and
// "./local", although "-" and "." are allowed further on.
bool dependency_lines_pass(const std::vector<std::string>& lines) {
  if (lines.size() > 128) return false;
  for (const auto& line : lines) {
    if (line.empty() || line.size() > 256) return false;
    unsigned char first = line[0];
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9')))
      return false;
    for (unsigned char c : line) {
      if (!dependency_char(c)) return false;
    }
  }
  return true;
}

// Three outcomes: an error, an empty optional for 404, or the body. Callers decide what a 404
// means at their step, such as a missing pack, version or class index.
Result<std::optional<std::string>> registry_get(const http::Client& client, const std::string& url,
                                                std::uint64_t limit, std::chrono::milliseconds timeout) {
  http::Request request;
  request.url = url;
  request.total_timeout = timeout;
  request.max_body_bytes = limit;
  auto reply = client.send(request);
  if (!reply.ok()) {
    // Gives the size error its own text and keeps the client's error as the cause; other errors
    // pass through unchanged.
    if (http::kind_of(reply.error()) == http::ErrorKind::kTooLarge)
      return Error(kTextRegistryReplyTooLarge).because(reply.error());
    return std::move(reply).error();
  }
  // Must come before the range check below, which would turn 404 into an error.
  if (reply->status == 404) return std::optional<std::string>();
  if (reply->status >= 400 && reply->status <= 599) return http_status_error(reply->status, reply->reason, url);
  // A cut non-2xx body is never a record; one at the cap is refused as over it.
  if (reply->body.size() > limit) return Error(kTextRegistryReplyTooLarge);
  return std::optional<std::string>(std::move(reply->body));
}

Result<RegistryLookup> registry_lookup(const http::Client& client, const std::string& pack,
                                       const std::optional<std::string>& version,
                                       const std::optional<std::string>& repository) {
  // One copy serves the whole call, so the API origin and the download origin compared below
  // belong to the same set.
  const RegistryEndpoints endpoints = registry_endpoints();
  Registry registry{client, endpoints.api_origin};
  TX_ASSIGN_OR_RETURN(RegistryNodeInfo node, find_node(registry, pack, repository));
  if (!node_acceptable(node)) return Error(kTextRegistryStatusUnknown);
  const std::string base = "/nodes/" + node.id;

  std::string chosen;
  if (version) {
    chosen = *version;
  } else {
    TX_ASSIGN_OR_RETURN(std::optional<std::string> body, registry.get(base + "/versions", kListLimit));
    if (!body) return Error(kTextRegistryNoVersion);
    TX_ASSIGN_OR_RETURN(std::vector<RegistryVersion> versions, read_reply<std::vector<RegistryVersion>>(*body));
    // Takes the first usable entry in the registry's order, without comparing numbers: for
    // 2.0.0-beta, 1.9.0 (deprecated) and 1.8.0 it picks 1.8.0.
    for (const auto& v : versions) {
      if (!v.deprecated && v.status == kVersionStatusActive && is_numeric_version(v.version)) {
        chosen = v.version;
        break;
      }
    }
    if (chosen.empty()) return Error(kTextRegistryNoVersion);
  }

  // The version is the caller's or the registry's text: escaped wherever it
  // enters a URL, so it names one version and nothing else.
  const std::string escaped = url_component(chosen);
  TX_ASSIGN_OR_RETURN(std::optional<std::string> install_body,
                      registry.get(base + "/install?version=" + escaped, kNodeLimit));
  if (!install_body) return Error(kTextRegistryVersionMissing);
  TX_ASSIGN_OR_RETURN(RegistryVersion confirmed, read_reply<RegistryVersion>(*install_body));
  // The reply must repeat the pack and version that were asked for. node_id is optional to the
  // reader, so a reply without it fails here, as does a caller's version that has since been
  // deprecated.
  if (confirmed.status != kVersionStatusActive || confirmed.deprecated || confirmed.node_id != node.id ||
      confirmed.version != chosen)
    return Error(registry_version_not_installable(confirmed.status));

  auto url = http::read_web_url(confirmed.download_url);
  if (!url.ok()) return Error(kTextRegistryNoDownloadUrl).because(url.error());
  auto origin = http::read_web_url(endpoints.download_origin);
  // For publisher "p", pack "c" and version 1.0.0 this is "/p/c/1.0.0/node.zip". It uses the
  // escaped version because url_path keeps escapes as written.
  const std::string expected_path = "/" + node.publisher.id + "/" + node.id + "/" + escaped + "/node.zip";
  // Compares parsed parts and not a text prefix, so a host that merely begins with the official
  // one doesn't match. A bare "?" or "#" also counts as a query or fragment and is refused.
  bool official = origin.ok() && url->scheme == origin->scheme && url->host == origin->host &&
                  url->port == origin->port && url->username.empty() && !url->password && !url->query &&
                  !url->fragment && url_path(*url) == expected_path;
  if (!official) return Error(kTextRegistryDownloadUrlMismatch);
  // Checked before the class index is fetched, which spares the largest request for a pack that
  // can't be installed anyway.
  if (!dependency_lines_pass(confirmed.dependencies)) return Error(kTextRegistryManualDependencies);

  TX_ASSIGN_OR_RETURN(std::optional<std::string> classes_body,
                      registry.get(base + "/versions/" + escaped + "/comfy-nodes", kClassesLimit));
  if (!classes_body) return Error(kTextRegistryNoClassIndex);
  TX_ASSIGN_OR_RETURN(RegistryNodeClasses index, read_reply<RegistryNodeClasses>(*classes_body));

  RegistryLookup out;
  // The set drops repeated names. If no entry is active the result is an empty set, not an error;
  // the caller must compare it with the classes it needs.
  for (const auto& entry : index.comfy_nodes) {
    if (entry.policy == kNodePolicyActive) out.classes.insert(entry.comfy_node_name);
  }
  out.pack = RegistryPack{node.id, node.name, chosen, url->serialize(), std::move(confirmed.dependencies)};
  return out;
}

}  // namespace tessarix::studio
