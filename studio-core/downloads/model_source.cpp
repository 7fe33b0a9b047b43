/*
 * Turns a link to a model file on either hub into a Source, builds download addresses back from
 * it, and decides which redirects a download may follow. A link is parsed as a web URL, matched by
 * host and by the shape of its path, and then handed to finish, which holds every accepted form to
 * the same name and path rules. Hosts, origins and redirect lists come from download_endpoints()
 * at each call, so a changed setting applies to the next call.
 */
#include "studio-core/downloads/model_source.h"

#include <algorithm>
#include <array>

#include "studio-core/downloads/download_client.h"
#include "core/http/web_url.h"
#include "core/json/value.h"
#include "core/text/text.h"
#include "studio-core/files/paths.h"

namespace tessarix::studio {
namespace {

using http::form_decode;
using http::parse_web_url;
using http::percent_decode;
using http::percent_encode_segment;

// Compared byte for byte, so "qwen" is not in the list.
constexpr std::array<std::string_view, 7> kTrustedPublishers = {
    "Qwen", "Wan-AI", "Comfy-Org", "Lightricks", "stabilityai", "Tencent-Hunyuan", "black-forest-labs"};

// Twelve bytes with the dot, the same figure as the length floor in finish. The match is
// case-sensitive, so m.SAFETENSORS is refused.
constexpr std::string_view kSuffix = ".safetensors";

// An empty string passes, as does "..", so callers need the path check in is_name_part as well.
bool is_name_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// The character set has no slash, so whatever passes is a single path component; the path check
// removes "" and "..".
bool is_name_part(std::string_view s) { return is_safe_relative_path(s) && is_name_text(s); }

// A query of a hub file link may only ask for the download itself.
bool download_query_ok(const std::optional<std::string>& query) {
  if (!query) return true;
  // A query that decodes to no pairs passes, and so does a repeated download=true. "?download" has
  // no value "true" and fails.
  for (const auto& [key, value] : form_decode(*query))
    if (key != "download" || value != "true") return false;
  return true;
}

// Copies the views into owned strings, so the result may outlive `joined`.
std::vector<std::string> split_path(std::string_view joined) {
  const std::vector<std::string_view> parts = text::split(joined, "/");
  return {parts.begin(), parts.end()};
}

// Percent-decoded file path segments of a link, or nothing when one of
// them is unsafe.
std::optional<std::string> decoded_path(const std::vector<std::string>& segments, std::size_t from) {
  std::string joined;
  // With no segments left the result is "", which finish then refuses for lack of the suffix.
  for (std::size_t i = from; i < segments.size(); ++i) {
    std::string part = percent_decode(segments[i]);
    // Runs after decoding, so an encoded separator is seen: "a%2Fm.safetensors" becomes
    // "a/m.safetensors" and is refused instead of turning into two components.
    if (!json::is_utf8(part) || part.find_first_of("/\\") != std::string::npos || !is_safe_relative_path(part))
      return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// Publisher and repository arrive still percent-encoded, as does a revision taken from the path.
// The percent sign is not a name character, so "Qw%65n" and "refs%2Fpr%2F1" fail here.
std::optional<Source> finish(ModelProvider provider, std::string_view publisher, std::string_view repository,
                             std::string_view revision, const std::string& path) {
  if (!is_name_part(publisher) || !is_name_part(repository) || !is_name_part(revision)) return std::nullopt;
  // The path is checked as a whole because the FilePath form comes here without passing through
  // decoded_path.
  if (!is_safe_relative_path(path) || path.size() < 12 || !path.ends_with(kSuffix)) return std::nullopt;
  return Source{provider, std::string(publisher), std::string(repository), std::string(revision), split_path(path)};
}

// Undoes split_path for non-empty components. Leading empty ones vanish: {"", "a"} gives "a".
std::string join_path(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

bool host_is(const std::string& host, const std::vector<std::string>& hosts) {
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

}  // namespace

const json::Record<Source>& source_record() {
  // Built on the first call and kept, so the returned reference stays valid. The order of the
  // fields is the order in which they are written.
  static const auto r = json::Record<Source>("Source")
                            .required("provider", &Source::provider)
                            .required("publisher", &Source::publisher)
                            .required("repository", &Source::repository)
                            .required("revision", &Source::revision)
                            .required("path", &Source::path);
  return r;
}

std::string joined_path(const Source& source) { return join_path(source.path); }

std::optional<Source> parse_model_url(std::string_view link) {
  auto url = parse_web_url(link);
  if (!url || url->scheme != "https" || url->port || !url->username.empty() || url->password || url->fragment)
    return std::nullopt;
  const DownloadEndpoints e = download_endpoints();
  const auto& seg = url->path;
  if (url->host == e.hugging_face_host) {
    // Segments are publisher, repository, blob or resolve, revision, then the file path from index
    // 4.
    if (seg.size() < 4 || (seg[2] != "blob" && seg[2] != "resolve") || !download_query_ok(url->query))
      return std::nullopt;
    auto path = decoded_path(seg, 4);
    if (!path) return std::nullopt;
    return finish(ModelProvider::hugging_face, seg[0], seg[1], seg[3], *path);
  }
  if (url->host != e.model_scope_host && url->host != "www." + e.model_scope_host) return std::nullopt;
  // Same layout shifted by the leading "models", so the file path starts at index 5. A link that
  // fails here also fails the API form below, which wants "api" first.
  if (seg.size() >= 5 && seg[0] == "models" && (seg[3] == "file" || seg[3] == "blob" || seg[3] == "resolve") &&
      download_query_ok(url->query)) {
    auto path = decoded_path(seg, 5);
    if (!path) return std::nullopt;
    return finish(ModelProvider::model_scope, seg[1], seg[2], seg[4], *path);
  }
  if (seg.size() != 6 || seg[0] != "api" || seg[1] != "v1" || seg[2] != "models" || seg[5] != "repo" || !url->query)
    return std::nullopt;
  std::optional<std::string> revision, file_path;
  // The two keys may come in either order, but each only once; a repeated or unknown key refuses
  // the link.
  for (auto& [key, value] : form_decode(*url->query)) {
    auto* slot = key == "Revision" ? &revision : key == "FilePath" ? &file_path : nullptr;
    if (!slot || *slot) return std::nullopt;
    *slot = std::move(value);
  }
  if (!revision || !file_path || !json::is_utf8(*file_path)) return std::nullopt;
  // FilePath was decoded with the query, so "dir%2FFILE.safetensors" does become two components
  // here, unlike an encoded slash in a path segment.
  return finish(ModelProvider::model_scope, seg[3], seg[4], *revision, *file_path);
}

std::string provider_url(const Source& source, std::string_view prefix) {
  const DownloadEndpoints e = download_endpoints();
  std::string out = source.provider == ModelProvider::hugging_face ? e.hugging_face_origin : e.model_scope_origin;
  while (!out.empty() && out.back() == '/') out.pop_back();
  // Empty and dot components are dropped, not encoded: the prefix "/api//v1/./" adds only
  // "/api/v1".
  auto append = [&](std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return;
    out += '/';
    out += percent_encode_segment(segment);
  };
  for (const auto& part : split_path(prefix)) append(part);
  append(source.publisher);
  append(source.repository);
  return out;
}

SourceUrl source_download_url(const Source& source) {
  const bool hf = source.provider == ModelProvider::hugging_face;
  // This is the "resolve" shape that parse_model_url accepts, with "models" in front for
  // ModelScope only.
  std::string url = provider_url(source, hf ? "" : "models") + "/resolve/" + percent_encode_segment(source.revision);
  for (const auto& part : source.path) url += "/" + percent_encode_segment(part);
  return {url, source.provider};
}

bool source_path_matches(const std::vector<std::string>& path, std::string_view folder, std::string_view name) {
  const std::string j = join_path(path);
  const std::string in_folder = std::string(folder) + "/" + std::string(name);
  // The slash before the folder forces a whole component: "xloras/M.safetensors" does not match
  // folder "loras". A bare file name matches whatever the folder is.
  return j == name || j == in_folder || j.ends_with("/" + in_folder);
}

bool is_trusted_publisher(const Source& source) {
  return source.provider == ModelProvider::hugging_face &&
         std::find(kTrustedPublishers.begin(), kTrustedPublishers.end(), source.publisher) !=
             kTrustedPublishers.end();
}

Status check_model_redirect(std::string_view next, const std::vector<std::string>& previous) {
  const Status refused = Status(Error(kTextRedirectRefused));
  // `previous` includes the first request, so five entries mean the fifth redirect is being asked
  // for, and six refuse.
  if (previous.size() > 5) return refused;
  auto url = parse_web_url(next);
  if (!url || !url->username.empty() || url->password) return refused;
  const DownloadEndpoints e = download_endpoints();
  // Loopback fakes are named by their whole origin.
  const std::string origin = url->scheme + "://" + url->host + (url->port ? ":" + std::to_string(*url->port) : "");
  if (host_is(origin, e.extra_model_origins)) return {};
  if (url->scheme != "https" || url->port || url->host.empty()) return refused;
  if (host_is(url->host, e.model_hosts)) return {};
  // Only real subdomains match: for the domain "hf.co", "x.hf.co" passes and "hf.co" itself does
  // not.
  for (const auto& domain : e.model_domains)
    if (url->host.size() > domain.size() + 1 && url->host.ends_with("." + domain)) return {};
  return refused;
}

}  // namespace tessarix::studio
