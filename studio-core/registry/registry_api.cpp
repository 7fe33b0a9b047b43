#include "studio-core/registry/registry_api.h"

#include <cctype>
#include <mutex>

namespace tessarix::studio {

namespace {

std::mutex endpoints_lock;
std::optional<RegistryEndpoints> endpoints_override;

bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void percent(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

bool in_set(unsigned char c, std::string_view extra) {
  return c < 0x20 || c >= 0x7f || extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// The percent-encode sets of the URL standard, as the extra bytes beyond
// C0 controls and non-ASCII.
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kQuerySet = " \"#<>'";  // special-query set
constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";

std::string encode(std::string_view text, std::string_view set) {
  std::string out;
  for (unsigned char c : text) {
    if (in_set(c, set)) {
      percent(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
        hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_single_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }
bool is_double_dot(std::string_view seg) {
  std::string s;
  for (char c : seg) s += lower(c);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

Error bad_url(std::string_view why) { return Error("invalid URL").because(std::string(why)); }

}  // namespace

RegistryEndpoints registry_endpoints() {
  std::lock_guard lock(endpoints_lock);
  return endpoints_override.value_or(RegistryEndpoints{});
}

void set_registry_endpoints_override(std::optional<RegistryEndpoints> endpoints) {
  std::lock_guard lock(endpoints_lock);
  endpoints_override = std::move(endpoints);
}

const json::Record<RegistryPublisher>& registry_publisher_record() {
  static const auto r = json::Record<RegistryPublisher>("Publisher")
                            .required("id", &RegistryPublisher::id)
                            .required("status", &RegistryPublisher::status)
                            .keyed_only();
  return r;
}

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

Result<RegistryUrl> parse_registry_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines
  // anywhere are dropped.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  RegistryUrl url;
  std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(input[0])) return bad_url("no scheme");
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = input[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return bad_url("bad scheme");
    url.scheme += lower(static_cast<char>(c));
  }
  if (url.scheme != "http" && url.scheme != "https") return bad_url("not a web URL");
  std::size_t i = colon + 1;
  while (i < input.size() && (input[i] == '/' || input[i] == '\\')) ++i;
  std::size_t end = input.find_first_of("/\\?#", i);
  if (end == std::string::npos) end = input.size();
  std::string authority = input.substr(i, end - i);
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t pc = userinfo.find(':');
    url.username = encode(userinfo.substr(0, pc), kUserinfoSet);
    if (pc != std::string::npos) {
      std::string pass = encode(userinfo.substr(pc + 1), kUserinfoSet);
      if (!pass.empty()) url.password = pass;
    }
  }
  std::string host_text = authority;
  std::string port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return bad_url("bad IPv6 host");
    host_text = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return bad_url("bad host");
      has_port = true;
      port_text = authority.substr(close + 2);
    }
  } else if (std::size_t pc = authority.rfind(':'); pc != std::string::npos) {
    host_text = authority.substr(0, pc);
    port_text = authority.substr(pc + 1);
    has_port = true;
  }
  std::string host = percent_decode(host_text);
  if (host.empty()) return bad_url("no host");
  for (char& c : host) {
    unsigned char u = c;
    if (u < 0x21 || u >= 0x7f) return bad_url("host outside ASCII");
    if (std::string_view("#%/:<>?@\\^|").find(c) != std::string_view::npos &&
        !(host.front() == '[' && c == ':'))
      return bad_url("forbidden host character");
    c = lower(c);
  }
  url.host = host;
  if (has_port && !port_text.empty()) {
    unsigned long value = 0;
    for (char c : port_text) {
      if (!is_ascii_digit(c)) return bad_url("bad port");
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return bad_url("port out of range");
    }
    unsigned long def = url.scheme == "https" ? 443 : 80;
    if (value != def) url.port = static_cast<std::uint16_t>(value);
  }

  std::size_t qpos = input.find('?', end);
  std::size_t hpos = input.find('#', end);
  if (qpos != std::string::npos && hpos != std::string::npos && qpos > hpos) qpos = std::string::npos;
  std::size_t path_end = std::min(qpos, hpos);
  if (path_end == std::string::npos) path_end = input.size();
  std::string raw_path = input.substr(end, path_end - end);
  std::vector<std::string> segments;
  std::size_t p = 0;
  if (!raw_path.empty()) p = 1;  // skip the first separator
  bool trailing = false;
  while (true) {
    std::size_t sep = raw_path.find_first_of("/\\", p);
    std::string seg = raw_path.substr(p, sep == std::string::npos ? std::string::npos : sep - p);
    bool last = sep == std::string::npos;
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      trailing = true;
    } else if (is_single_dot(seg)) {
      trailing = true;
    } else {
      segments.push_back(encode(seg, kPathSet));
      trailing = false;
    }
    if (last) break;
    p = sep + 1;
  }
  url.path.clear();
  for (const auto& s : segments) url.path += "/" + s;
  if (trailing) url.path += "/";
  if (url.path.empty()) url.path = "/";
  if (qpos != std::string::npos) {
    std::size_t qend = hpos == std::string::npos ? input.size() : hpos;
    url.query = encode(std::string_view(input).substr(qpos + 1, qend - qpos - 1), kQuerySet);
  }
  if (hpos != std::string::npos) url.fragment = encode(std::string_view(input).substr(hpos + 1), kFragmentSet);
  return url;
}

std::string RegistryUrl::serialize() const {
  std::string out = scheme + "://";
  if (!username.empty() || password) {
    out += username;
    if (password) out += ":" + *password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto one = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        percent(out, c);
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    one(out, k);
    out += '=';
    one(out, v);
  }
  return out;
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
  auto url = parse_registry_url(text);
  if (!url.ok() || url->scheme != "https" || url->host != registry_endpoints().github_host) return std::nullopt;
  std::string_view path = url->path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  while (path.ends_with(".git")) path.remove_suffix(4);
  std::size_t slash = path.find('/');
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
    const RegistryNodeInfo& node = nodes[next++];
    if (repository_key(node.repository) == key) return &node;
  }
  return nullptr;
}

}  // namespace tessarix::studio
