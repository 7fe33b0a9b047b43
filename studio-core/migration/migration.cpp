/*
 * Moves the models, results or runtimes folder to a new place and points the stored records at it.
 * migrate_data_root checks the request, takes the locks, refuses while work is running, stops both
 * engines and hands over to the routine for that role. Each routine copies and checks the files
 * first and changes the stored root last, in one transaction with the records that depend on it,
 * so an error while copying leaves the records on the old folder. Partly downloaded weights are
 * carried along so that their downloads can resume.
 */
#include "studio-core/migration/migration.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "core/text/text.h"
#include "core/util/uuid.h"
#include "studio-core/studio/actions.h"
#include "studio-core/files/file_io.h"
#include "studio-core/model_library/model_library.h"
#include "studio-core/store/roots.h"
#include "studio-core/downloads/segment_cache.h"
#include "studio-core/store/studio_records.h"

namespace tessarix::studio {
namespace {

// Creates the target with its parents and resolves it to its final path.
Result<fs::path> prepare_target(const std::string& path) {
  // The folder has to exist before the next step, because canonical fails on a missing path.
  TX_TRY(create_dirs(path));
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  if (ec) return system_error(ec, path);
  return c;
}

Result<fs::path> canonical_or_error(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return system_error(ec, p);
  return c;
}

// True when either folder lies inside the other, as with /data/a and /data/a/b, where a copy could
// run into its own source.
bool overlap(const fs::path& a, const fs::path& b) { return path_within(a, b) || path_within(b, a); }

// ---- results ----

struct MovedOutput {
  std::string asset_id;
  fs::path from;
  fs::path to;
};

Result<Roots> migrate_results(Studio& studio, Roots roots, const fs::path& target) {
  TX_ASSIGN_OR_RETURN(auto jobs, list_records<Job>(studio.store(), "job", read_job));
  std::map<std::string, std::vector<MovedOutput>> moved;
  std::vector<VerifiedCopy> copies;
  for (const auto& job : jobs) {
    for (const auto& asset : job.outputs) {
      fs::path dest;
      // An output below the old root keeps its relative place: with roots /old and /new,
      // /old/assets/j1/a.mp4 becomes /new/assets/j1/a.mp4.
      auto rest = path_rest(asset.path, roots.results);
      if (rest && plain_relative(*rest)) {
        dest = target / *rest;
      } else {
        // Files from elsewhere keep to their own job's folder, by a plain name.
        if (!plain_name(asset.name) || !plain_name(job.id))
          return Error("结果文件名无效").because(asset.name);
        dest = target / "assets" / job.id / asset.name;
      }
      copies.push_back({asset.path, dest, asset.sha});
      moved[job.id].push_back({asset.id, asset.path, dest});
    }
  }
  // All files are in place before the transaction starts, so no record is changed to a path whose
  // copy failed.
  TX_TRY(copy_files_verified(copies, target));
  roots.results = target;
  TX_TRY(studio.store().transaction([&](Connection& conn) -> Status {
    TX_TRY(save_roots(conn, roots));
    // Each job is read again here, so what the runner wrote meanwhile stays.
    for (const auto& [job_id, outputs] : moved) {
      TX_ASSIGN_OR_RETURN(auto rows,
                          conn.query("SELECT data FROM records WHERE kind='job' AND id=?1", {job_id}));
      // The job was deleted while its files were being copied; there is nothing left to update.
      if (rows.empty()) continue;
      TX_ASSIGN_OR_RETURN(Job job, read_job(rows[0][0]));
      // Both the id and the old path must match, so an output that was given another path in the
      // meantime keeps it.
      for (auto& asset : job.outputs)
        for (const auto& m : outputs)
          if (asset.id == m.asset_id && asset.path == m.from) asset.path = m.to;
      TX_ASSIGN_OR_RETURN(std::string text, write_job(job));
      TX_TRY(conn.exec("UPDATE records SET data=?1 WHERE kind='job' AND id=?2", {text, job_id}));
    }
    return {};
  }));
  return roots;
}

// ---- runtimes ----

Result<RuntimeSpec> relocate_runtime(Studio& studio, const std::string& name,
                                     const RuntimeSpec& spec, const fs::path& target) {
  // Copies one installed runtime below the target, checks that the copy works and returns a spec
  // for the new place. It stores nothing; migrate_runtimes does that once every runtime has
  // passed.
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  TX_ASSIGN_OR_RETURN(fs::path current, canonical_or_error(roots.runtimes));
  TX_ASSIGN_OR_RETURN(fs::path root, canonical_or_error(spec.root));
  auto rel = path_rest(root, current);
  if (!rel) return Error("运行时位于其他盘，请先将其设为当前版本");
  fs::path source = current;
  // An installation is the folder three levels below the runtimes root: name, version, id. With
  // root /r and spec.root /r/comfy/1.0/x/app, the source is /r/comfy/1.0/x, and the rest, app, is
  // appended to the new folder later.
  int taken = 0;
  for (const auto& c : path_components(*rel))
    if (taken++ < 3) source /= c;
  // Copied under a temporary name and renamed when whole, so a run killed
  // half-way leaves a folder that the next attempt clears.
  fs::path parent = target / name / spec.version;
  TX_TRY(create_dirs(parent));
  clear_interrupted_copies(parent);
  // The copy gets a fresh id, so it does not land on an installation already present for the same
  // version.
  const std::string id = util::uuid_v4();
  TempFile staging(parent / ("." + id + ".part"));
  TX_TRY(copy_runtime_tree(source, staging.path()));
  fs::path dest = parent / id;
  TX_TRY(commit_file(staging.path(), dest));
  // Released only after the rename has succeeded; until then every early return leaves the staging
  // folder to the guard.
  staging.release();
  auto& services = studio.services();
  if (name == "llama") {
    TX_ASSIGN_OR_RETURN(fs::path program, canonical_or_error(spec.program));
    auto rel_program = path_rest(program, source);
    if (!rel_program) return Error("prefix not found");
    TX_ASSIGN_OR_RETURN(RuntimeSpec moved,
                        services.validate_llama_server_program(dest / *rel_program, true));
    // Validation alone is not enough: the copied program must also start from its new place and
    // exit with 0.
    TX_ASSIGN_OR_RETURN(int code, services.run_version(moved.program));
    if (code != 0) return Error("目标盘 llama-server 无法运行");
    return moved;
  }
  auto rel_root = path_rest(root, source);
  if (!rel_root) return Error("prefix not found");
  TX_ASSIGN_OR_RETURN(RuntimeSpec moved, services.validate_comfyui_dir(dest / *rel_root, true));
  // A missing ffmpeg does not stop the move by itself; the self-check is then run without one.
  auto ffmpeg = services.ensure_ffmpeg();
  TX_TRY(services.selfcheck_comfyui(moved, ffmpeg.ok() ? *ffmpeg : std::nullopt));
  return moved;
}

Result<Roots> migrate_runtimes(Studio& studio, Roots roots, const fs::path& target) {
  // If the old folder cannot be resolved, for instance because it is gone, the stored path is used
  // as it stands.
  fs::path old = canonical_path(roots.runtimes).value_or(roots.runtimes);
  // Tested before the overlap check so that choosing the current folder again succeeds without
  // doing anything.
  if (same_path(old, target)) return roots;
  if (overlap(old, target)) return Error("源运行库与目标目录不可重叠");
  std::vector<std::pair<std::string, RuntimeSpec>> moved;
  for (const char* name : {"comfy", "llama"}) {
    TX_ASSIGN_OR_RETURN(auto spec, get_record<RuntimeSpec>(studio.store(), "runtime-active", name,
                                                           read_runtime_spec));
    // A runtime that is not managed stays where it is, and its record is left alone.
    if (!spec || !spec->managed) continue;
    TX_ASSIGN_OR_RETURN(RuntimeSpec next, relocate_runtime(studio, name, *spec, target));
    moved.emplace_back(name, std::move(next));
  }
  roots.runtimes = target;
  // Both runtimes are ready by now. If the second one fails to relocate, the first one's active
  // record still names the old copy.
  TX_TRY(studio.store().transaction([&](Connection& conn) -> Status {
    TX_TRY(save_roots(conn, roots));
    for (const auto& [name, spec] : moved) {
      TX_ASSIGN_OR_RETURN(std::string text, write_runtime_spec(spec));
      // The same text goes to the list of installations and to the active slot, so the two agree
      // about the moved runtime.
      TX_TRY(conn.upsert("runtime-" + name, spec.id, text));
      TX_TRY(conn.upsert("runtime-active", name, text));
    }
    return {};
  }));
  return roots;
}

// ---- models ----

Error weight_error(const char* format, const Weight& w, const Error& cause) {
  std::string text = format;
  // The format must contain "{}": without it find returns npos and replace throws.
  text.replace(text.find("{}"), 2, w.name);
  return Error(text).because(cause);
}

// Copies an unfinished single-file download under a temporary name and renames it once its length
// has been confirmed.
Status copy_partial(const fs::path& from, const fs::path& to, std::uint64_t length) {
  fs::path dir = to.parent_path();
  TX_TRY(create_dirs(dir));
  TX_ASSIGN_OR_RETURN(std::uint64_t available, free_space(dir));
  if (available < length) return Error("目标盘空间不足，无法迁移下载断点");
  clear_interrupted_copies(dir);
  TempFile temp(copy_temp_path(dir));
  TX_ASSIGN_OR_RETURN(util::FileDigest copied, copy_hashing(from, temp.path()));
  // The length was measured before the copy; a difference means that the file changed in between.
  if (copied.size != length) return Error("复制下载断点时文件大小发生变化");
  TX_TRY(commit_file(temp.path(), to));
  temp.release();
  return {};
}

// Rebuilds a segmented download in a staging folder, copying just the bytes that the markers
// report as completed. The folder takes its final name at the end, so a half-built cache is not
// picked up as a checkpoint.
Status copy_segments(const fs::path& from, const fs::path& to, const SegmentCache& cache) {
  // MiB to bytes: 8 becomes 8388608. With a total of 20 MiB the segments start at 0, 8 and 16 MiB,
  // and the last one is cut off at 20. The value must be above zero for the loop to advance.
  const std::uint64_t seg = cache.segment_mib << 20;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;  // start, completed
  for (std::uint64_t start = 0; start < cache.total; start += seg) {
    std::uint64_t done = read_segment_marker(from, start, std::min(start + seg, cache.total));
    if (done > 0) kept.emplace_back(start, done);
  }
  // No segment has any completed bytes, so there is nothing to resume and no folder is created.
  if (kept.empty()) return {};
  fs::path dir = to.parent_path();
  TX_TRY(create_dirs(dir));
  TX_ASSIGN_OR_RETURN(std::uint64_t available, free_space(dir));
  // The full download size is required, not just the completed part, since the data file is
  // extended to that size below.
  if (available < cache.total) return Error("目标盘空间不足，无法迁移分段下载断点");
  clear_interrupted_copies(dir);
  TempFile guard(dir / (".segments-" + util::uuid_v4()));
  const fs::path& temp = guard.path();
  TX_TRY(create_dirs(temp));
  TX_TRY(write_file_durably(temp / "segment-mib", std::to_string(cache.segment_mib)));
  int in = ::open((from / "data").c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno_error(from / "data");
  int out = ::open((temp / "data").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto close_both = [&] {
    ::close(in);
    if (out >= 0) ::close(out);
  };
  // Extending the file first lets each segment be written at its own offset; the gaps between them
  // read as zeros.
  if (out < 0 || ::ftruncate(out, static_cast<off_t>(cache.total)) != 0) {
    Error e = errno_error(temp / "data");
    close_both();
    return e;
  }
  char buf[8192];
  for (const auto& [start, count] : kept) {
    std::uint64_t done = 0;
    while (done < count) {
      size_t want = static_cast<size_t>(std::min<std::uint64_t>(sizeof buf, count - done));
      ssize_t n = ::pread(in, buf, want, static_cast<off_t>(start + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes here means the data file ends before the point its marker claims, so the
      // checkpoint cannot be trusted to be whole.
      if (n <= 0) {
        close_both();
        return Error("复制分段下载断点时文件大小发生变化");
      }
      if (::pwrite(out, buf, static_cast<size_t>(n), static_cast<off_t>(start + done)) != n) {
        Error e = errno_error(temp / "data");
        close_both();
        return e;
      }
      done += static_cast<std::uint64_t>(n);
    }
    Status marker = write_segment_marker(temp, start, count);
    if (!marker.ok()) {
      close_both();
      return marker;
    }
  }
  // The markers are already written, but they count only once the folder is renamed, and that
  // waits until the data has reached the disk.
  bool synced = ::fsync(out) == 0;
  close_both();
  if (!synced) return errno_error(temp / "data");
  TX_TRY(commit_file(temp, to));
  guard.release();
  return {};
}

// Carries over whatever a later download can resume from. A checkpoint already at the new place
// wins over the old one, and at the old place a usable single partial file is preferred to
// segments. Finding neither is a success.
Status move_checkpoint(const fs::path& old_target, const fs::path& new_target, const Weight& w) {
  if (is_plain_file(partial_file(new_target))) return {};
  TX_ASSIGN_OR_RETURN(auto present, check_segment_cache(segments_folder(new_target), w.size));
  if (present) return {};
  if (!new_target.has_parent_path()) return Error("缓存目录无效");
  fs::path part = partial_file(old_target);
  if (is_plain_file(part)) {
    std::error_code ec;
    std::uint64_t length = fs::file_size(part, ec);
    if (ec) return system_error(ec, part);
    // An empty partial file, or one longer than the weight, is passed over and the segments are
    // tried instead.
    if (length >= 1 && length <= w.size) return copy_partial(part, partial_file(new_target), length);
  }
  TX_ASSIGN_OR_RETURN(auto cache, check_segment_cache(segments_folder(old_target), w.size));
  if (!cache) return {};
  return copy_segments(segments_folder(old_target), segments_folder(new_target), *cache);
}

Status move_weight(const fs::path& old_root, const fs::path& new_root, const Weight& w) {
  // The name and path are joined into file paths below, so they are checked before anything is
  // built from them.
  if (!weight_paths_safe(w))
    return weight_error("迁移 {} 失败", w, Error("权重文件路径无效"));
  fs::path old_bundle = old_root / "workflow-bundles" / kLipsyncProfile;
  fs::path new_bundle = new_root / "workflow-bundles" / kLipsyncProfile;
  std::string key = w.sha256 + "-" + w.name;
  fs::path old_target = old_bundle / "downloads" / key;
  fs::path placed = new_bundle / w.path;
  // The installed file is tried first, then a finished one still in the downloads folder. The
  // first that exists decides: if its verified copy fails, the error is returned and the second is
  // not tried.
  for (const fs::path& from : {old_bundle / w.path, old_target}) {
    if (!is_plain_file(from)) continue;
    Status st = copy_file_verified(from, placed, w.sha256);
    if (!st.ok()) return weight_error("迁移 {} 失败", w, st.error());
    return {};
  }
  std::error_code ec;
  // With no complete source left, a file of the right size at the new place counts as done.
  if (is_plain_file(placed) && fs::file_size(placed, ec) == w.size && !ec) return {};
  Status st = move_checkpoint(old_target, new_bundle / "downloads" / key, w);
  if (!st.ok()) return weight_error("迁移 {} 的下载断点失败", w, st.error());
  return {};
}

Status copy_library(const fs::path& old_root, const fs::path& new_root,
                    const std::vector<Model>& models) {
  std::uint64_t needed = 0;
  std::set<std::string> counted;
  std::error_code ec;
  for (const auto& m : models) {
    // Models can share one object under different roles, so each hash is counted once: two models
    // on the same 4 GB file need 4 GB, not 8. Objects already at the target add nothing.
    if (!counted.insert(m.sha).second) continue;
    if (fs::symlink_status(model_object_path(new_root, m.sha), ec).type() == fs::file_type::not_found)
      needed += m.bytes;
  }
  TX_ASSIGN_OR_RETURN(std::uint64_t available, free_space(new_root));
  if (available < needed) return Error("目标盘空间不足");
  for (const auto& m : models) {
    TX_TRY(copy_file_verified(model_object_path(old_root, m.sha), model_object_path(new_root, m.sha),
                              m.sha));
    if (m.role != "gguf") {
      auto view = link_model_view(new_root, m);
      if (!view.ok()) return std::move(view).error();
    }
    // Written after the object and its view, so an index entry from this loop refers to a file
    // that is already there.
    TX_TRY(write_model_index(new_root, m));
  }
  return {};
}

// Takes over the models that a target folder already describes, for a studio with none of its own.
// One bad entry fails the whole call rather than being skipped, and nothing is recorded here; the
// caller stores the list.
Result<std::vector<Model>> adopt_index(const fs::path& new_root) {
  std::vector<Model> adopted;
  fs::path index = new_root / "index";
  std::error_code ec;
  // No index folder means there is nothing to adopt, which is a success with an empty list. The
  // status does not follow links, so a linked folder counts as none.
  if (fs::symlink_status(index, ec).type() != fs::file_type::directory) return adopted;
  fs::directory_iterator it(index, ec);
  if (ec) return system_error(ec, index);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return system_error(ec, index);
    const fs::path& entry = it->path();
    if (!is_plain_file(entry) || entry.extension() != ".json") continue;
    auto size = fs::file_size(entry, ec);
    if (ec) return system_error(ec, entry);
    // Checked before the buffer is allocated, so its size is bounded.
    if (size > 65536) return Error("模型索引条目过大");
    int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_error(entry);
    std::string text(size, '\0');
    ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (n < 0) return errno_error(entry);
    text.resize(static_cast<size_t>(n));
    TX_ASSIGN_OR_RETURN(Model m, read_model(text));
    bool paired = (m.extension == "gguf" && m.role == "gguf") ||
                  (m.extension == "safetensors" && is_comfy_model_folder(m.role));
    if (!paired) return Error("请选择与分类匹配的 GGUF 或 safetensors 文件");
    // The id and the file name must both follow from role and hash: role gguf with hash H needs
    // the id gguf:H and the file gguf-H.json.
    if (!text::is_sha256_hex(m.sha) || m.id != m.role + ":" + m.sha ||
        entry.filename() != m.role + "-" + m.sha + ".json")
      return Error("模型索引标识无效");
    // Hashed only when a regular file: an object that is a FIFO is refused
    // at once rather than holding the migration's locks for ever.
    auto d = sha256_file(model_object_path(new_root, m.sha));
    if (!d.ok()) return Error("模型盘文件校验失败：" + m.name).because(d.error());
    if (d->hex != m.sha || d->size != m.bytes) return Error("模型盘文件校验失败：" + m.name);
    if (m.role != "gguf") {
      auto view = link_model_view(new_root, m);
      if (!view.ok()) return std::move(view).error();
    }
    adopted.push_back(std::move(m));
  }
  return adopted;
}

}  // namespace

// Copies a folder recursively, with each file checked against a hash taken from its source. Links
// are not followed: a link, like any other entry that is neither a folder nor a regular file, ends
// the copy with an error.
Status copy_runtime_tree(const fs::path& source, const fs::path& target) {
  TX_TRY(create_dirs(target));
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return system_error(ec, source);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return system_error(ec, source);
    const fs::path& entry = it->path();
    auto type = fs::symlink_status(entry, ec).type();
    fs::path dest = target / entry.filename();
    if (type == fs::file_type::directory) {
      TX_TRY(copy_runtime_tree(entry, dest));
    } else if (type == fs::file_type::regular) {
      TX_ASSIGN_OR_RETURN(util::FileDigest d, sha256_file(entry));
      TX_TRY(copy_file_verified(entry, dest, d.hex));
    } else {
      return Error("运行库含重定位时无法保留的特殊文件");
    }
  }
  return {};
}

Status switch_model_roots(Studio& studio, const Roots& roots, const fs::path& old_root,
                          const std::vector<Model>& adopt) {
  TX_ASSIGN_OR_RETURN(PathSet previous, load_previous_model_roots(studio.store()));
  // The old root is remembered and the new one is taken off the list, so a root is not both
  // current and previous. Moving from A to B and back to A leaves just B.
  previous.insert(old_root);
  previous.erase(roots.models);
  return studio.store().transaction([&](Connection& conn) -> Status {
    TX_TRY(save_roots(conn, roots));
    TX_TRY(save_previous_model_roots(conn, previous));
    // A plain insert is enough, because models are adopted only when none were recorded; an id
    // that occurs twice makes the statement fail.
    for (const auto& m : adopt)
      TX_TRY(conn.exec("INSERT INTO records(kind,id,data) VALUES ('model',?1,?2)",
                       {m.id, write_model(m)}));
    return {};
  });
}

// Runs with the operation and task locks already held by migrate_data_root and adds the import
// lock, so the list of models read here is not changed by an import that takes the same lock.
Result<Roots> migrate_model_library(Studio& studio, const std::string& path) {
  std::lock_guard imports(studio.import_lock);
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  TX_ASSIGN_OR_RETURN(fs::path target, prepare_target(path));
  TX_ASSIGN_OR_RETURN(auto models, list_records<Model>(studio.store(), "model", read_model));
  std::error_code ec;
  fs::path old = fs::canonical(roots.models, ec);
  if (ec) {
    // A missing old folder is acceptable only while no models are recorded. Any other failure
    // stops the move, since recorded files could not be copied.
    if (!models.empty() || ec != std::errc::no_such_file_or_directory)
      return Error("当前模型库不可用").because(system_error(ec, roots.models));
    old = roots.models;
  }
  if (same_path(old, target)) return roots;
  if (overlap(old, target)) return Error("源模型库与目标目录不可重叠");
  TX_ASSIGN_OR_RETURN(auto profile, get_lipsync_profile(studio.store(), kLipsyncProfile));
  if (profile)
    for (const auto& w : profile->models) TX_TRY(move_weight(old, target, w));
  std::vector<Model> adopt;
  // A library with models is copied to the target; an empty one adopts what the target already
  // holds. The two are not merged.
  if (!models.empty()) {
    TX_TRY(copy_library(old, target, models));
  } else {
    TX_ASSIGN_OR_RETURN(adopt, adopt_index(target));
  }
  Roots next = roots;
  next.models = target;
  TX_TRY(switch_model_roots(studio, next, old, adopt));
  return next;
}

Result<Roots> migrate_data_root(Studio& studio, const std::string& role, const std::string& path) {
  // A refused request stops nothing and creates nothing: a relative path
  // would land beside the program's working folder, and a NUL byte would
  // cut the path short.
  if (role != "models" && role != "results" && role != "runtimes") return Error("未知数据目录");
  if (path.find('\0') != std::string::npos || !valid_utf8(path)) return Error(kTextMigrationPathInvalid);
  if (!fs::path(path).is_absolute()) return Error(kTextMigrationPathRelative).because(path);
  std::lock_guard engine(studio.operation_lock);
  // Held while the task list is inspected and the engines are stopped, so that no task can be
  // added under this lock in between.
  std::unique_lock tasks(studio.active_tasks.lock);
  // The move stops the engines: an uncertain job still needs its engine.
  TX_ASSIGN_OR_RETURN(bool busy, has_engine_bound_jobs(studio.store()));
  if (busy || !studio.active_tasks.tasks.empty()) return Error("请在任务和下载停止后迁移");
  studio.services().stop_comfy();
  studio.services().stop_llama();
  // The models branch returns with the task lock still held, so it covers the whole copy; the
  // other two roles release it first and keep just the operation lock.
  if (role == "models") return migrate_model_library(studio, path);
  tasks.unlock();
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  TX_ASSIGN_OR_RETURN(fs::path target, prepare_target(path));
  if (role == "results") return migrate_results(studio, roots, target);
  if (role == "runtimes") return migrate_runtimes(studio, roots, target);
  return Error("未知数据目录");
}

Result<json::Value> act_migrate(ActionCall& c) {
  TX_ASSIGN_OR_RETURN(std::string role, c.str("role"));
  TX_ASSIGN_OR_RETURN(std::string path, c.path("path"));
  TX_ASSIGN_OR_RETURN(Roots roots, migrate_data_root(c.studio, role, path));
  return roots_json(roots);
}

}  // namespace tessarix::studio
