#include "studio-core/jobs/result_files.h"

#include <system_error>

#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {

namespace {

const Asset* find_output(const Job& job, const std::string& id) {
  for (const auto& a : job.outputs)
    if (a.id == id) return &a;
  return nullptr;
}

}  // namespace

Result<Asset> resolve_job_asset(Studio& studio, const std::string& asset_id) {
  std::optional<Asset> found;
  if (auto colon = asset_id.find(':'); colon != std::string::npos) {
    TX_ASSIGN_OR_RETURN(Job job, load_job(studio, asset_id.substr(0, colon)));
    if (const Asset* a = find_output(job, asset_id)) found = *a;
  } else {
    TX_ASSIGN_OR_RETURN(std::vector<Job> jobs, list_records<Job>(studio.store(), "job", read_job));
    for (const auto& job : jobs)
      if (const Asset* a = find_output(job, asset_id)) {
        found = *a;
        break;
      }
  }
  if (!found) return Error("找不到作品");

  std::error_code ec;
  fs::path real = fs::canonical(found->path, ec);
  if (ec) return Error("作品文件所在磁盘不可访问").because(system_error(ec, found->path));
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  fs::path root = fs::canonical(roots.results, ec);
  if (ec) return system_error(ec, roots.results);
  if (!path_within(real, root)) return Error("作品路径不在当前结果目录中");
  found->path = real;
  return std::move(*found);
}

}  // namespace tessarix::studio
