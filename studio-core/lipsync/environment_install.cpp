/*
 * Brings the lip-sync runtime on this machine to completeness: a ComfyUI folder, an FFmpeg tool
 * folder and the Python dependencies. run_lipsync_environment_item returns at once when a runtime
 * is found; otherwise it checks the stored package, unpacks its own copy in a scratch runner
 * folder and hands that bundle to install_lipsync_environment. Downloaded parts go through
 * fetch_and_unpack into scratch space, are checked there and reach their targets through
 * replace_environment_folder. The sweep recognises leftovers purely by name, so the scratch
 * prefixes and the aside suffix must stay the same in the code that makes them and the code that
 * looks for them.
 */
#include "studio-core/lipsync/environment_install.h"

#include <map>
#include <system_error>

#include "core/errors/system_error.h"
#include "core/util/sha256.h"
#include "core/util/uuid.h"
#include "platform/machine/machine.h"
#include "studio-core/downloads/environment_file.h"
#include "studio-core/downloads/extract.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/lipsync/packages.h"
#include "studio-core/lipsync/python_deps.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/studio_records.h"
#include "studio-core/workflows/lipsync_import.h"
#include "studio-core/workflows/workflow_store.h"

namespace tessarix::studio {

namespace {

namespace fs = std::filesystem;

// Holds references only, so it must not outlive the install call whose arguments it wraps.
struct ItemRun {
  Studio& studio;
  const Transfer& item;
  const std::atomic<bool>& cancel;
  // Either flag ends the work: one belongs to this item, the other to the whole studio. The
  // install steps ask just before a replacement, the last point where giving up leaves the target
  // untouched.
  bool stopped() const { return cancel || studio.stopping; }
  Status report(const std::string& message, std::uint64_t bytes = 0, std::uint64_t total = 0, std::uint64_t rate = 0) {
    return report_install_progress(studio.store(), item, message, bytes, total, rate);
  }
};

// Settings are loaded for each fetch, so a change made between the two downloads applies to the
// second.
Result<fs::path> fetch_package(ItemRun& run, const LipsyncPackage& package, const fs::path& folder) {
  TX_ASSIGN_OR_RETURN(DownloadSettings settings, load_download_settings(run.studio.store()));
  TX_TRY(create_dirs(folder));
  return download_environment_file(run.studio.store(), run.item, package.file, folder, settings, run.cancel,
                                   run.studio.stopping);
}

// The package fetched into `folder`, then unpacked into `<scratch>/<inner>`
// beside it, where it is checked before it replaces anything.
Result<ScratchFolder> fetch_and_unpack(ItemRun& run, const LipsyncPackage& package, const fs::path& folder,
                                       const std::string& message, const std::string& inner) {
  TX_ASSIGN_OR_RETURN(fs::path archive, fetch_package(run, package, folder));
  TX_TRY(run.report(message));
  // The scratch folder lies in the same folder as the final target, because a rename cannot carry
  // a directory to another filesystem. Returning it passes on ownership: once the caller drops it,
  // whatever was not moved out is removed.
  TX_ASSIGN_OR_RETURN(ScratchFolder staging, make_scratch(folder));
  TX_TRY(extract_package(archive, package.file.file_name, staging.path() / inner));
  return staging;
}

Result<RuntimeSpec> install_comfy(ItemRun& run, const fs::path& runtimes) {
  const LipsyncPackage package = lipsync_comfy_package();
  // Asked before any folder is made, so an unavailable package leaves nothing on disk.
  if (!lipsync_package_available(package)) return Error(kTextLipsyncComfyNeeded);
  const fs::path folder = lipsync_comfy_folder(runtimes);
  TX_ASSIGN_OR_RETURN(ScratchFolder staging,
                      fetch_and_unpack(run, package, folder, "正在解压 ComfyUI CUDA 环境", "runtime"));
  TX_TRY(validate_lipsync_comfy_dir(staging.path() / "runtime"));
  if (run.stopped()) return Error(kTextEnvironmentPaused);
  const fs::path target = managed_lipsync_comfy(runtimes);
  TX_TRY(replace_environment_folder(staging.path() / "runtime", target));
  // Validated a second time because the spec handed back must describe the final location, not the
  // staging path that has just been moved away.
  return validate_lipsync_comfy_dir(target);
}

Result<fs::path> install_ffmpeg(ItemRun& run, const fs::path& runtimes) {
  const LipsyncPackage package = lipsync_ffmpeg_package();
  if (!lipsync_package_available(package)) return Error(kTextLipsyncFfmpegNeeded);
  const fs::path folder = lipsync_tools_folder(runtimes);
  TX_ASSIGN_OR_RETURN(ScratchFolder staging, fetch_and_unpack(run, package, folder, "正在解压 FFmpeg", "tools"));
  const auto& m = platform::machine();
  const fs::path bin = staging.path() / "tools" / kLipsyncFfmpegBuild / "bin";
  // Both programs must lie under tools/<build>/bin, in the platform's own file naming. An archive
  // with only one of them is refused while the present tools are still in place.
  if (!is_plain_file(bin / m.program_file_name("ffmpeg")) || !is_plain_file(bin / m.program_file_name("ffprobe")))
    return Error("FFmpeg 压缩包缺少视频封装程序");
  if (run.stopped()) return Error(kTextEnvironmentPaused);
  // The target is named by the archive's digest, so a package with another digest lands beside
  // this one instead of replacing it.
  TX_TRY(replace_environment_folder(staging.path() / "tools", folder / package.file.sha256));
  return managed_tool_folder(runtimes);
}

// Accepts a name ending in ".incomplete-" (12 characters) plus 36 more, the length of a UUID's
// text. For "comfy-047-nvidia" and such a suffix the size is 64 and the match starts at 16, so 64
// - 16 = 48 fits and the target is the first 16 characters. Only the length of the tail is
// checked, not its form.
bool has_incomplete_suffix(const std::string& name, std::string* target) {
  auto at = name.rfind(".incomplete-");
  if (at == std::string::npos || name.size() - at != 12 + 36) return false;
  *target = name.substr(0, at);
  // A name that is nothing but the suffix is refused, since an empty target would mean the scanned
  // folder itself.
  return !target->empty();
}

// A kill between the two renames of a replacement leaves the target absent
// and the old folder aside: the newest one aside is put back.
void restore_cut_replacements(const fs::path& folder) {
  std::error_code ec;
  std::map<std::string, std::pair<fs::file_time_type, fs::path>> newest;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string target;
    if (!has_incomplete_suffix(it->path().filename().string(), &target)) continue;
    std::error_code tec;
    auto when = fs::last_write_time(it->path(), tec);
    if (tec) continue;
    auto& slot = newest[target];
    // An empty path marks a slot just created by the lookup. The comparison is strict, so of two
    // folders with equal times the one met first stays.
    if (slot.second.empty() || when > slot.first) slot = {when, it->path()};
  }
  // Renaming waits until the scan is over, so the directory does not change under its iterator.
  for (const auto& [target, aside] : newest) {
    std::error_code sec;
    // Links are not followed, so even a dangling link at the target counts as present and is left
    // alone.
    auto st = fs::symlink_status(folder / target, sec);
    if (st.type() != fs::file_type::not_found) continue;  // present, or cannot tell
    fs::rename(aside.second, folder / target, sec);
  }
}

// Matches the prefix plus exactly six characters: ".tmpAbc123" is 4 + 6 = 10 long and goes, while
// a folder called "kept" stays. Matches are collected first and deleted after the scan; one that
// cannot be removed does not stop the rest.
void remove_staging_in(const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  std::vector<fs::path> gone;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) gone.push_back(it->path());
  }
  for (const auto& p : gone) fs::remove_all(p, ec);
}

}  // namespace

// Each name serves twice: "ComfyUI-KJNodes" is read from nodes/ComfyUI-KJNodes.zip and must then
// appear as custom_nodes/ComfyUI-KJNodes. The list is built on first use and the reference stays
// valid afterwards.
const std::vector<std::string>& lipsync_node_packs() {
  static const std::vector<std::string> packs = {"ComfyUI-Easy-Use",
                                                 "ComfyUI-H3-Progressive",
                                                 "ComfyUI-KJNodes",
                                                 "ComfyUI-legacy-workflow-compat",
                                                 "ComfyUI-sol-attn",
                                                 "minimax-h3-audio-T8"};
  return packs;
}

Result<ScratchFolder> create_runner_folder(const fs::path& data_dir) {
  std::error_code ec;
  // Made absolute so that paths into the runner folder do not depend on the working directory of
  // whoever uses them later.
  fs::path base = fs::absolute(data_dir / "state" / "lipsync", ec);
  if (ec) return system_error(ec, (data_dir / "state" / "lipsync"));
  TX_TRY(create_dirs(base));
  return make_scratch(base, "run-");
}

Status unpack_lipsync_nodes(const fs::path& package, const fs::path& bundle) {
  TX_TRY(extract_package(package, "lipsync.zip", bundle));
  for (const std::string& pack : lipsync_node_packs()) {
    TX_TRY(extract_package(bundle / "nodes" / (pack + ".zip"), "node.zip", bundle / "custom_nodes"));
    if (!is_plain_file(bundle / "custom_nodes" / pack / "__init__.py"))
      return Error("Lipsync 节点包缺少入口文件：" + pack);
  }
  // For this pack the entry file alone is not enough; this nested module must be there too.
  if (!is_plain_file(bundle / "custom_nodes" / "minimax-h3-audio-T8" / "h3_t8" / "nodes_audio_integrity_advanced.py"))
    return Error("Lipsync 节点包缺少文件：minimax-h3-audio-T8/h3_t8/nodes_audio_integrity_advanced.py");
  return {};
}

Result<fs::path> copy_verified_package(Studio& studio, const fs::path& folder) {
  TX_ASSIGN_OR_RETURN(std::optional<Workflow> workflow,
                      get_record<Workflow>(studio.store(), "workflow", kLipsyncProfile, read_workflow));
  if (!workflow) return Error(kTextImportLipsyncFirst);
  if (!is_lipsync_package_digest(workflow->revision)) return Error(kTextLipsyncPackageChanged);
  // The workflow's revision is both part of the storage path and the SHA-256 the package must
  // have, so one value locates the file and verifies it.
  const fs::path stored = user_workflow_path(studio.data_dir(), workflow->id, workflow->revision) / "lipsync.zip";
  const fs::path copy = folder / "lipsync.zip";
  TX_ASSIGN_OR_RETURN(util::FileDigest digest, copy_hashing(stored, copy));
  if (digest.hex != workflow->revision) return Error(kTextLipsyncPackageChanged);
  return copy;
}

Status replace_environment_folder(const fs::path& fresh, const fs::path& target) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec)) && !ec) {
    fs::path aside = target;
    // The fresh UUID keeps earlier asides from being overwritten, and its 36 characters are what
    // has_incomplete_suffix counts on.
    aside += ".incomplete-" + util::uuid_v4();
    fs::rename(target, aside, ec);
    if (ec) return Error("无法保留旧的环境目录").because(tessarix::system_error(ec));
  }
  // From the first rename until this one succeeds the target is absent. If this one fails, the old
  // folder stays aside until restore_cut_replacements puts it back.
  fs::rename(fresh, target, ec);
  if (ec) return Error("无法启用新环境目录").because(tessarix::system_error(ec));
  return {};
}

// The order matters: the tool lookup and the Python dependencies both need the ComfyUI spec
// settled first.
Result<LipsyncRuntime> install_lipsync_environment(Studio& studio, const fs::path& bundle,
                                                   const std::atomic<bool>& cancel, const Transfer& item) {
  ItemRun run{studio, item, cancel};
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  TX_ASSIGN_OR_RETURN(std::optional<RuntimeSpec> found, locate_lipsync_comfy(studio, roots.runtimes));
  RuntimeSpec env;
  if (found) {
    env = std::move(*found);
  } else {
    TX_ASSIGN_OR_RETURN(env, install_comfy(run, roots.runtimes));
  }

  // Read again because a ComfyUI install can take long; the remaining steps use the runtimes root
  // recorded now.
  TX_ASSIGN_OR_RETURN(roots, load_roots(studio.store()));
  fs::path tools;
  if (auto host = locate_host_tools(studio, roots.runtimes, env)) {
    tools = std::move(*host);
  } else {
    TX_ASSIGN_OR_RETURN(tools, install_ffmpeg(run, roots.runtimes));
  }

  InstallProgress progress = [&](const std::string& message, std::uint64_t bytes, std::uint64_t total,
                                 std::uint64_t rate) { return run.report(message, bytes, total, rate); };
  auto deps = install_lipsync_python_deps(studio, env, bundle, cancel, progress);
  if (!deps.ok()) return map_disk_full_error(roots.runtimes, deps.error());
  return LipsyncRuntime{std::move(env), std::move(*deps), std::move(tools)};
}

Status run_lipsync_environment_item(Studio& studio, const Transfer& item, const std::atomic<bool>& cancel) {
  TX_ASSIGN_OR_RETURN(std::optional<LipsyncRuntime> ready, find_lipsync_runtime(studio));
  if (ready) return {};
  TX_ASSIGN_OR_RETURN(std::optional<Workflow> workflow,
                      get_record<Workflow>(studio.store(), "workflow", kLipsyncProfile, read_workflow));
  if (!workflow) return Error(kTextImportLipsyncFirst);
  // The stored package is checked before any folder is made; the runner
  // folder then gets its own copy, checked again, and only that is unpacked.
  if (!is_lipsync_package_digest(workflow->revision)) return Error(kTextLipsyncPackageChanged);
  auto stored = util::sha256_file(user_workflow_path(studio.data_dir(), workflow->id, workflow->revision) / "lipsync.zip");
  if (!stored.ok()) return stored.error();
  if (stored->hex != workflow->revision) return Error(kTextLipsyncPackageChanged);
  TX_ASSIGN_OR_RETURN(ScratchFolder runner, create_runner_folder(studio.data_dir()));
  TX_ASSIGN_OR_RETURN(fs::path package, copy_verified_package(studio, runner.path()));
  TX_TRY(unpack_lipsync_nodes(package, runner.path() / "bundle"));
  // The returned runtime is not needed here, since find_lipsync_runtime looks the parts up again.
  // The runner folder goes when this function returns, on success and on failure alike.
  TX_TRY(install_lipsync_environment(studio, runner.path() / "bundle", cancel, item));
  return {};
}

// Must not run beside an install: a live scratch folder has the same kind of name as an abandoned
// one and would be deleted.
void sweep_lipsync_staging(const fs::path& data_dir, const fs::path& runtimes) {
  remove_staging_in(data_dir / "state" / "lipsync", "run-");
  for (const fs::path& folder : {lipsync_comfy_folder(runtimes), lipsync_tools_folder(runtimes), lipsync_deps_root(runtimes)}) {
    remove_staging_in(folder, ".tmp");
    restore_cut_replacements(folder);
  }
}

}  // namespace tessarix::studio
