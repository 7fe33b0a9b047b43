// Checks a result file's leading bytes against its extension and learns its
// media kind and, for images, its pixel size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace tessarix::studio {

struct ResultFormat {
  std::string kind;  // "image", "video" or "audio"
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

// Fails with "结果格式未得到验证" for content that does not match.
Result<ResultFormat> verify_result_format(const std::filesystem::path& path,
                                          const std::string& file_name);

}  // namespace tessarix::studio
