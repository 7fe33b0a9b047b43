// Model files on the two public hubs: the `Source` naming one file, how a
// link becomes one, where it is downloaded from, which publishers are
// trusted and where a model download may be redirected.
//
//   auto s = parse_model_url("https://huggingface.co/Qwen/Q/resolve/main/m.safetensors");
//   auto [url, provider] = source_download_url(*s);
//   if (source_path_matches(s->path, "checkpoints", "m.safetensors")) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.h"
#include "core/result.h"
#include "studio-core/records/records.h"

namespace tessarix::studio {

using ModelProvider = SourceProvider;

inline constexpr std::size_t kMaxModelLinkBytes = 4096;

// One model file at a hub. `revision` is the branch, tag or commit as the
// link gave it, not a pinned commit.
struct Source {
  ModelProvider provider = ModelProvider::hugging_face;
  std::string publisher;
  std::string repository;
  std::string revision;
  std::vector<std::string> path;
  bool operator==(const Source&) const = default;
};

const json::Record<Source>& source_record();

// The path components joined with "/".
std::string joined_path(const Source& source);

// A hub link to one .safetensors file, or nothing when it is refused.
std::optional<Source> parse_model_url(std::string_view link);

struct SourceUrl {
  std::string url;
  ModelProvider provider;
};
// The hub's origin, then `prefix`'s components, publisher and repository.
std::string provider_url(const Source& source, std::string_view prefix);
// .../resolve/REVISION/PATH on the source's hub.
SourceUrl source_download_url(const Source& source);

// Whether a file the workflow wants as `name` in `folder` is this path:
// the name alone, folder/name, or anything ending in /folder/name.
bool source_path_matches(const std::vector<std::string>& path, std::string_view folder, std::string_view name);

bool is_trusted_publisher(const Source& source);

// The redirect rule of model downloads: at most 5 redirects, https only,
// registered hosts only. `previous` holds every address requested so far.
Status check_model_redirect(std::string_view next, const std::vector<std::string>& previous);

}  // namespace tessarix::studio

namespace tessarix::json {
template <>
struct Codec<studio::Source> : RecordCodec<studio::Source, &studio::source_record> {};
}  // namespace tessarix::json
