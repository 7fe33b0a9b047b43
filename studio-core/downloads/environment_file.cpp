/*
 * Downloads one environment file and keeps the install record current while it runs. The file name
 * and hash are checked before they form a path, the folder and client are made, and then
 * segmented_download does the transfer, calling back for progress and for the stop check. Either
 * of the two stop flags ends it.
 */
#include "studio-core/downloads/environment_file.h"

#include <chrono>
#include <optional>

#include "studio-core/downloads/download_client.h"
#include "studio-core/downloads/extract.h"
#include "studio-core/downloads/segmented_download.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"

namespace tessarix::studio {

Result<fs::path> download_environment_file(StudioStore& store, const Transfer& item, const EnvironmentFile& file,
                                           const fs::path& dir, const DownloadSettings& settings,
                                           const std::atomic<bool>& stop, const std::atomic<bool>& studio_stop) {
  // Puts the file's label before the described failure and keeps the original error as its cause.
  auto fail = [&](const Error& e) { return Error(file.label + "：" + describe_download_failure(e)).because(e); };
  TX_TRY(report_install_progress(store, item, "正在下载 " + file.label, 0, file.size, 0));
  // The publisher's file name becomes a path part only as a plain name.
  if (!plain_name(file.file_name) || file.file_name.size() > 200 || !plain_name(file.sha256))
    return fail(Error("下载文件名无效").because(file.file_name));
  if (auto s = create_dirs(dir); !s.ok()) return fail(s.error());
  auto client = build_download_client(settings.connect_timeout_secs, settings.single_timeout_minutes);
  if (!client) return fail(client.error());

  using Clock = std::chrono::steady_clock;
  std::optional<std::pair<Clock::time_point, std::uint64_t>> last;
  auto progress = [&](std::uint64_t done, std::uint64_t total) {
    auto now = Clock::now();
    // Reaching the total switches the text to verifying and skips the throttle below.
    if (total > 0 && done >= total) {
      (void)report_install_progress(store, item, "正在校验 " + file.label, done, total, 0);
      last = {now, done};
      return;
    }
    std::uint64_t rate = 0;
    if (last) {
      // Writes at most one record per 750 ms, unless the count has dropped, which is shown at once
      // with rate 0.
      if (now - last->first < std::chrono::milliseconds(750) && done >= last->second) return;
      double secs = std::chrono::duration<double>(now - last->first).count();
      // For example, 3,000,000 new bytes over 1.5 s give 2,000,000 bytes per second.
      rate = done > last->second && secs > 0 ? static_cast<std::uint64_t>((done - last->second) / secs) : 0;
    }
    last = {now, done};
    (void)report_install_progress(store, item, "正在下载 " + file.label, done, total, rate);
  };
  auto got = segmented_download(*client, file.urls, dir / (file.sha256 + "-" + file.file_name), file.sha256,
                                file.size, settings, [&] { return stop.load() || studio_stop.load(); }, progress);
  if (!got) return fail(got.error());
  return *got;
}

}  // namespace tessarix::studio
