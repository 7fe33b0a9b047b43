/*
 * Describes how the registry's JSON replies map onto structs, and turns addresses into text that
 * can be compared or put into a URL. The record functions feed the codecs declared in the header,
 * so json::read_text reaches them through the type alone. repository_key parses an address and
 * rebuilds its path with url_path, and find_node_by_repository compares the resulting keys. The
 * endpoint override is the one piece of mutable shared state, and both its reader and its writer
 * take the same mutex.
 */
#include "studio-core/registry/registry_api.h"

#include <cctype>
#include <mutex>

namespace tessarix::studio {

namespace {

// Guards endpoints_override; hold it for each read or write of that variable.
std::mutex endpoints_lock;
std::optional<RegistryEndpoints> endpoints_override;

// Plain range checks keep the result independent of the C locale, and bytes from 0x80 up are not
// letters.
bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Writes one byte as "%" and two upper-case hex digits: 0x2F gives "%2F" from its high half 2 and
// low half 15.
void percent(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

}  // namespace

// Returns a copy made under the lock, so a caller keeps one consistent set even if the override
// changes later.
RegistryEndpoints registry_endpoints() {
  std::lock_guard lock(endpoints_lock);
  return endpoints_override.value_or(RegistryEndpoints{});
}

void set_registry_endpoints_override(std::optional<RegistryEndpoints> endpoints) {
  std::lock_guard lock(endpoints_lock);
  endpoints_override = std::move(endpoints);
}

// The static is built on first use and lives until the program ends, so the returned reference
// stays valid. The same holds for the record functions below.
const json::Record<RegistryPublisher>& registry_publisher_record() {
  static const auto r = json::Record<RegistryPublisher>("Publisher")
                            .required("id", &RegistryPublisher::id)
                            .required("status", &RegistryPublisher::status)
                            .keyed_only();
  return r;
}

// Only status may be absent, which leaves it empty; a lookup then has to decide what an empty
// status means.
const json::Record<RegistryNodeInfo>& registry_node_record() {
  static const auto r = json::Record<RegistryNodeInfo>("Node")
                            .required("id", &RegistryNodeInfo::id)
                            .required("name", &RegistryNodeInfo::name)
                            .required("repository", &RegistryNodeInfo::repository)
                            .required("publisher", &RegistryNodeInfo::publisher)
                            .defaulted("status", &RegistryNodeInfo::status)
                            .keyed_only();
  return r;
}

const json::Record<RegistrySearchResults>& registry_search_record() {
  static const auto r = json::Record<RegistrySearchResults>("SearchResults")
                            .required("nodes", &RegistrySearchResults::nodes)
                            .keyed_only();
  return r;
}

const json::Record<RegistryVersion>& registry_version_record() {
  static const auto r = json::Record<RegistryVersion>("Version")
                            .required("version", &RegistryVersion::version)
                            .required("status", &RegistryVersion::status)
                            .defaulted("deprecated", &RegistryVersion::deprecated)
                            .defaulted("node_id", &RegistryVersion::node_id)
                            .defaulted("downloadUrl", &RegistryVersion::download_url)
                            .defaulted("dependencies", &RegistryVersion::dependencies)
                            .keyed_only();
  return r;
}

const json::Record<RegistryNodeClass>& registry_node_class_record() {
  static const auto r = json::Record<RegistryNodeClass>("RegistryNode")
                            .required("comfy_node_name", &RegistryNodeClass::comfy_node_name)
                            .required("policy", &RegistryNodeClass::policy)
                            .keyed_only();
  return r;
}

const json::Record<RegistryNodeClasses>& registry_node_classes_record() {
  static const auto r = json::Record<RegistryNodeClasses>("RegistryNodes")
                            .required("comfy_nodes", &RegistryNodeClasses::comfy_nodes)
                            .keyed_only();
  return r;
}

// Joins the segments as the parser left them, with no further escaping; an empty path becomes "/".
std::string url_path(const http::WebUrl& url) {
  std::string out;
  for (const auto& seg : url.path) out += "/" + seg;
  return out.empty() ? "/" : out;
}

std::string url_component(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      percent(out, c);
    }
  }
  return out;
}

std::optional<std::string> repository_key(std::string_view text) {
  auto url = http::parse_web_url(text);
  if (!url || url->scheme != "https" || url->host != registry_endpoints().github_host) return std::nullopt;
  const std::string full = url_path(*url);
  // A view into full, so full must stay alive until the key is copied out below. Slashes go before
  // ".git", which makes "owner/repo.git/" work, while "owner/repo/.git" ends as "owner/repo/" and
  // is refused.
  std::string_view path = full;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  while (path.ends_with(".git")) path.remove_suffix(4);
  std::size_t slash = path.find('/');
  // Exactly one slash with text on both sides may remain: "owner", "owner/" and "owner/repo/tree"
  // yield no key.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size() ||
      path.find('/', slash + 1) != std::string_view::npos)
    return std::nullopt;
  std::string key(path);
  for (char& c : key) c = lower(c);
  return key;
}

const RegistryNodeInfo* find_node_by_repository(const std::vector<RegistryNodeInfo>& nodes, std::size_t& next,
                                                const std::string& key) {
  while (next < nodes.size()) {
    // Moves next on before comparing, so after a match it already points behind it. The returned
    // pointer refers into nodes and lasts only as long as that vector is unchanged.
    const RegistryNodeInfo& node = nodes[next++];
    // A repository without a key compares as nullopt, which equals no string, so such nodes are
    // passed over.
    if (repository_key(node.repository) == key) return &node;
  }
  return nullptr;
}

}  // namespace tessarix::studio
