// The Comfy Registry's replies as records, the hosts the node-pack code
// talks to, the small URL parser the registry checks rely on, and the
// repository key that makes two spellings of one GitHub repository equal.
//
//   auto node = read_registry_reply<RegistryNodeInfo>(body);  // strict reader
//   auto key = repository_key("https://github.com/Owner/Pack.git");  // "owner/pack"
#pragma once

#include "core/http/web_url.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/result.h"

namespace tessarix::studio {

// Where the registry, its archive host, GitHub and the Python index live:
// deployment settings, swapped by tests for loopback fakes.
struct RegistryEndpoints {
  std::string api_origin = "https://api.comfy.org";
  // Origin of the registry's archive host; a version's download address must
  // lie on exactly this scheme, host and port.
  std::string download_origin = "https://cdn.comfy.org";
  // GitHub's web host: the only host a repository key is taken from.
  std::string github_host = "github.com";
  // Origins of GitHub's raw-file host and its archive download host.
  std::string github_raw_origin = "https://raw.githubusercontent.com";
  std::string github_archive_origin = "https://codeload.github.com";
  // The Python package index pip and uv install from (a PEP 503 simple index).
  std::string python_index = "https://pypi.org/simple";
};
RegistryEndpoints registry_endpoints();
// Tests only; nullopt restores the built-in endpoints.
void set_registry_endpoints_override(std::optional<RegistryEndpoints> endpoints);

struct RegistryPublisher {
  std::string id;
  std::string status;
  bool operator==(const RegistryPublisher&) const = default;
};

// One pack of the registry.
struct RegistryNodeInfo {
  std::string id;
  std::string name;
  std::string repository;
  RegistryPublisher publisher;
  std::string status;
  bool operator==(const RegistryNodeInfo&) const = default;
};

struct RegistrySearchResults {
  std::vector<RegistryNodeInfo> nodes;
  bool operator==(const RegistrySearchResults&) const = default;
};

struct RegistryVersion {
  std::string version;
  std::string status;
  bool deprecated = false;
  std::string node_id;
  std::string download_url;
  std::vector<std::string> dependencies;
  bool operator==(const RegistryVersion&) const = default;
};

struct RegistryNodeClass {
  std::string comfy_node_name;
  std::string policy;
  bool operator==(const RegistryNodeClass&) const = default;
};

struct RegistryNodeClasses {
  std::vector<RegistryNodeClass> comfy_nodes;
  bool operator==(const RegistryNodeClasses&) const = default;
};

inline constexpr const char* kNodeStatusActive = "NodeStatusActive";
inline constexpr const char* kPublisherStatusActive = "PublisherStatusActive";
inline constexpr const char* kVersionStatusActive = "NodeVersionStatusActive";
inline constexpr const char* kNodePolicyActive = "ComfyNodePolicyActive";

const json::Record<RegistryPublisher>& registry_publisher_record();
const json::Record<RegistryNodeInfo>& registry_node_record();
const json::Record<RegistrySearchResults>& registry_search_record();
const json::Record<RegistryVersion>& registry_version_record();
const json::Record<RegistryNodeClass>& registry_node_class_record();
const json::Record<RegistryNodeClasses>& registry_node_classes_record();

// Every byte but the unreserved ones percent-encoded: a text that becomes
// one path segment or one query value and nothing more.
std::string url_component(std::string_view text);
// "/seg/seg": the path of an address as one text.
std::string url_path(const http::WebUrl& url);

// "owner/repo" in ASCII lower case for a plain https URL of a repository on
// GitHub's web host, else nothing.
std::optional<std::string> repository_key(std::string_view url);
// The first node from `next` onwards whose repository has `key`; `next`
// moves past it (or to the end), so a second call finds the next match.
const RegistryNodeInfo* find_node_by_repository(const std::vector<RegistryNodeInfo>& nodes, std::size_t& next,
                                                const std::string& key);

}  // namespace tessarix::studio

namespace tessarix::json {
template <>
struct Codec<studio::RegistryPublisher>
    : RecordCodec<studio::RegistryPublisher, &studio::registry_publisher_record> {};
template <>
struct Codec<studio::RegistryNodeInfo> : RecordCodec<studio::RegistryNodeInfo, &studio::registry_node_record> {};
template <>
struct Codec<studio::RegistrySearchResults>
    : RecordCodec<studio::RegistrySearchResults, &studio::registry_search_record> {};
template <>
struct Codec<studio::RegistryVersion> : RecordCodec<studio::RegistryVersion, &studio::registry_version_record> {};
template <>
struct Codec<studio::RegistryNodeClass>
    : RecordCodec<studio::RegistryNodeClass, &studio::registry_node_class_record> {};
template <>
struct Codec<studio::RegistryNodeClasses>
    : RecordCodec<studio::RegistryNodeClasses, &studio::registry_node_classes_record> {};
}  // namespace tessarix::json
