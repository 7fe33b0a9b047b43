// Reading a finished task's reply: the result links it holds and the
// extension each downloaded result is kept under.
#include "src/cloud_studio/result_links.h"

#include <algorithm>

#include "core/json/members.h"
#include "src/wire/url.h"
#include "studio-core/files/text.h"

namespace tessarix::cloud_studio {
using OV = json::OrderedValue;

namespace {

// Deeper replies are not searched for links (the reader caps nesting too).
constexpr int kMaxLinkDepth = 64;

// The order here is the search order, and so the order in which links are returned. Moving a key
// changes which result comes first.
constexpr std::string_view kLinkKeys[] = {
    "results", "result", "video_url", "video_urls", "video", "videos", "url", "urls",
    "image_url", "image_urls", "image", "images", "output", "outputs", "download_url", "file_url",
    "oss_url", "cdn_url", "data", "items", "files", "media", "assets", "content"};
// These members hold what was sent or shown around the task rather than its results: an input
// picture, for instance, must not be downloaded as an output.
constexpr std::string_view kNeverSearched[] = {"icon", "input", "avatar", "webhook", "callback_url",
                                               "request_params"};

template <std::size_t N>
bool one_of(std::string_view key, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), key) != std::end(list);
}

// Walks the value depth first and appends links as they are met, repeats included; the caller
// removes those. In an object the listed keys go first, then the others by name, so the outcome
// does not depend on the order the cloud wrote them in.
void extract(const OV& value, std::vector<std::string>& out, int depth) {
  if (depth > kMaxLinkDepth) return;
  if (value.is_string()) {
    std::string_view t = wire::trim_space(value.get_ref<const std::string&>());
    if (t.starts_with("http://") || t.starts_with("https://")) out.emplace_back(t);
  } else if (value.is_array()) {
    for (const auto& e : value) extract(e, out, depth + 1);
  } else if (value.is_object()) {
    for (std::string_view key : kLinkKeys)
      if (auto it = value.find(std::string(key)); it != value.end()) extract(*it, out, depth + 1);
    // Holds views and pointers into `value` instead of copies; they stay valid because the search
    // never changes it.
    std::vector<std::pair<std::string_view, const OV*>> rest;
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!one_of(it.key(), kLinkKeys) && !one_of(it.key(), kNeverSearched)) rest.emplace_back(it.key(), &*it);
    std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, v] : rest) extract(*v, out, depth + 1);
  }
}

}  // namespace

using json::member;

std::vector<std::string> collect_result_urls(const OV& reply) {
  const OV* start = &reply;
  // A `result` member confines the search to itself: links beside it, such as those under `data`,
  // are left out.
  if (const OV* result = member(reply, "result")) start = result;
  std::vector<std::string> found;
  extract(*start, found, 0);
  std::vector<std::string> out;
  // Keeps the first of equal links. A linear search is enough for the handful a reply holds.
  for (auto& link : found)
    if (std::find(out.begin(), out.end(), link) == out.end()) out.push_back(std::move(link));
  return out;
}

std::string result_extension(std::optional<std::string_view> content_type, std::string_view link,
                             std::string_view mode) {
  if (content_type) {
    std::string ct = studio::ascii_lower(*content_type);
    // Matching anywhere in the text lets parameters follow: `Video/MP4; charset=x` is lowered and
    // still gives mp4.
    if (ct.find("video/mp4") != std::string::npos) return "mp4";
    if (ct.find("video/webm") != std::string::npos) return "webm";
    if (ct.find("image/png") != std::string::npos) return "png";
    if (ct.find("image/jpeg") != std::string::npos || ct.find("image/jpg") != std::string::npos) return "jpg";
    if (ct.find("image/webp") != std::string::npos) return "webp";
  }
  // Everything from the first `?` is cut, so a file name inside the query cannot pass for the
  // extension.
  std::string_view path = link.substr(0, link.find('?'));
  std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (last != "..") {
    auto dot = last.rfind('.');
    // A dot in first place marks a hidden name without an extension: `.png` alone falls through to
    // the mode.
    if (dot != std::string_view::npos && dot != 0) {
      std::string ext = studio::ascii_lower(last.substr(dot + 1));
      for (std::string_view known : {"png", "jpg", "jpeg", "webp", "gif", "mp4", "webm", "mov"})
        if (ext == known) return ext;
    }
  }
  // Only the exact mode "video" gives mp4; any other mode gives png.
  return mode == "video" ? "mp4" : "png";
}

}  // namespace tessarix::cloud_studio
