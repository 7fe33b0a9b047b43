/*
 * Resolves an asset id to an output of a stored job whose file lies inside the current results
 * root, and writes new output files with their records. Lookup searches the outputs held in job
 * records, then compares canonical paths, so the place is judged on the real file. Recording works
 * in a fixed order: write, sync, check the format, digest, and store the record last.
 */
#include "studio-core/jobs/result_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/util/uuid.h"

#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/files/result_format.h"
#include "studio-core/jobs/job_status.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {

namespace {

// The pointer goes into job.outputs and is good only while that job lives, so callers copy the
// asset out before the job leaves scope.
const Asset* find_output(const Job& job, const std::string& id) {
  for (const auto& a : job.outputs)
    if (a.id == id) return &a;
  return nullptr;
}

}  // namespace

Result<Asset> resolve_job_asset(Studio& studio, const std::string& asset_id) {
  std::optional<Asset> found;
  // An id such as "job-7:0" names its job, so one record is loaded; without a colon, the outputs
  // of the listed jobs are searched until one matches.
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
  // canonical() needs an existing file and follows symbolic links, so a link under the root that
  // leads elsewhere fails the check below.
  fs::path real = fs::canonical(found->path, ec);
  if (ec) return Error("作品文件所在磁盘不可访问").because(system_error(ec, found->path));
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  fs::path root = fs::canonical(roots.results, ec);
  if (ec) return system_error(ec, roots.results);
  if (!path_within(real, root)) return Error("作品路径不在当前结果目录中");
  found->path = real;
  return std::move(*found);
}

Result<Asset> record_output_asset(Studio& studio, const std::string& job_id,
                                  const std::string& file_name, std::string_view bytes) {
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  // Both names become path components, so they are checked before anything is created.
  if (!plain_name(job_id) || !plain_name(file_name)) return Error("结果文件名无效");
  fs::path dir = roots.results / "assets" / job_id;
  TX_TRY(create_dirs(dir));
  fs::path file = dir / file_name;
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno_error(file);
    if (int err = tessarix::fs::write_fully(fd, bytes)) {
      ::close(fd);
      return errno_error(file, err);
    }
    // The descriptor is closed even when the sync failed, and either failure ends the call before
    // a record exists.
    bool synced = ::fsync(fd) == 0;
    if (::close(fd) != 0 || !synced) return errno_error(file);
    TX_TRY(sync_dir(dir));
  }
  TX_ASSIGN_OR_RETURN(ResultFormat format, verify_result_format(file, file_name));
  TX_ASSIGN_OR_RETURN(util::FileDigest digest, sha256_file(file));
  Asset asset{job_id + ":" + util::uuid_v4(), file_name, file, format.kind, bytes.size(),
              digest.hex, format.width, format.height, std::nullopt};
  TX_TRY(put_record(studio.store(), "asset", asset.id, asset, write_asset));
  return asset;
}

}  // namespace tessarix::studio
