#include "studio-core/model_library/model_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <cstring>
#include <system_error>

#include "core/errors/owner_text.h"
#include "core/errors/system_error.h"
#include "core/fs/read_file.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/gguf.h"
#include "studio-core/files/paths.h"
#include "studio-core/files/safetensors.h"
#include "studio-core/store/roots.h"
#include "studio-core/store/scratch_paths.h"

namespace tessarix::studio {
namespace {

constexpr std::array<std::string_view, 9> kComfyFolders = {
    "checkpoints",      "loras",       "vae",        "vae_approx",     "text_encoders",
    "diffusion_models", "clip_vision", "controlnet", "upscale_models"};

constexpr const char* kPairing = "请选择与分类匹配的 GGUF 或 safetensors 文件";

// The stem by the same rule as the extension.
std::string name_stem(const std::string& file) {
  auto ext = name_extension(file);
  if (!ext) return file;
  return file.substr(0, file.size() - ext->size() - 1);
}

bool object_healthy(const fs::path& object, const Model& model) {
  std::error_code ec;
  if (!is_plain_file(object)) return false;
  auto size = fs::file_size(object, ec);
  return !ec && size == model.bytes;
}

}  // namespace

bool is_comfy_model_folder(std::string_view role) {
  for (auto f : kComfyFolders)
    if (f == role) return true;
  return false;
}

std::vector<std::string_view> importable_model_roles() {
  std::vector<std::string_view> out{"gguf"};
  out.insert(out.end(), kComfyFolders.begin(), kComfyFolders.end());
  return out;
}

Result<util::FileDigest> sha256_file(const fs::path& path) { return util::sha256_file(path); }

fs::path model_object_path(const fs::path& models_root, std::string_view sha) {
  return models_root / "objects" / "sha256" / std::string(sha.substr(0, 2)) / std::string(sha);
}

std::string comfy_view_name(const Model& model) {
  std::string stem = name_stem(final_component(model.name));
  if (stem.empty() || !valid_utf8(stem)) stem = "model";
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < stem.size() && count < 65; ++count) {
    size_t n = utf8_length(stem, i);
    char c = stem[i];
    bool keep = n == 1 && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    out += keep ? c : '-';
    i += n;
  }
  return out + "--" + model.sha + "." + model.extension;
}

fs::path comfy_view_path(const fs::path& models_root, const Model& model) {
  return models_root / "views" / "comfyui" / model.role / comfy_view_name(model);
}

fs::path model_index_path(const fs::path& models_root, const Model& model) {
  return models_root / "index" / (model.role + "-" + model.sha + ".json");
}

Result<fs::path> link_model_view(const fs::path& models_root, const Model& model) {
  fs::path view = comfy_view_path(models_root, model);
  std::error_code ec;
  if (fs::symlink_status(view, ec).type() != fs::file_type::not_found && !ec) return view;
  if (!view.has_parent_path()) return Error("模型视图路径无效");
  TX_TRY(create_dirs(view.parent_path()));
  fs::create_hard_link(model_object_path(models_root, model.sha), view, ec);
  if (ec) return Error("模型库须支持同卷硬链接（Windows 建议 NTFS）").because(tessarix::system_error(ec));
  return view;
}

Status write_model_index(const fs::path& models_root, const Model& model) {
  TX_TRY(create_dirs(models_root / "index"));
  fs::path file = model_index_path(models_root, model);
  if (is_plain_file(file)) return {};
  return write_file_durably(file, write_model_pretty(model));
}

namespace {

// Whether `target` already holds the file: true when it is there with that
// digest, an error when it is there with other content.
Result<bool> target_holds(const fs::path& target, std::string_view sha) {
  std::error_code ec;
  const auto type = fs::symlink_status(target, ec).type();
  if (type == fs::file_type::not_found || ec) return false;
  // Never opened unless a regular file: a FIFO there would hang the copy
  // while the import lock is held.
  if (type != fs::file_type::regular) return Error(kTextOccupiedBySpecialFile).because(target.string());
  auto digest = sha256_file(target);
  if (!digest.ok()) return Error(kTextOccupiedBySpecialFile).because(digest.error());
  const util::FileDigest& have = *digest;
  if (have.hex == sha) return true;
  return Error("已存在的文件哈希不匹配");
}

// A folder that takes no files at all (a read-only or virtual file system,
// one the user may not write) reports no free space either: the reason it
// gives for refusing a new file is the one the owner is told.
Status check_takes_files(const fs::path& dir) {
  const fs::path probe = copy_temp_path(dir);
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error("目标文件夹无法写入文件").because(tessarix::system_error(errno)).because(dir.string());
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

Status check_room(const fs::path& dir, const fs::path& source) {
  TX_ASSIGN_OR_RETURN(std::uint64_t available, free_space(dir));
  std::error_code ec;
  auto size = fs::file_size(source, ec);
  if (ec) return system_error(ec, source);
  if (available < size) {
    TX_TRY(check_takes_files(dir));
    return Error("磁盘空间不足");
  }
  return {};
}

// Puts a flushed copy with digest `sha` at `target`, unless the target holds
// it already; content already there is never replaced.
Status place_copy(TempFile& copy, const fs::path& target, std::string_view sha) {
  TX_ASSIGN_OR_RETURN(bool there, target_holds(target, sha));
  if (there) return {};
  if (!target.has_parent_path()) return Error("目标路径无效");
  TX_TRY(create_dirs(target.parent_path()));
  TX_TRY(commit_file(copy.path(), target));
  copy.release();
  return {};
}

// Whether the library may hold a file of this size already: only then is
// the source hashed before it is copied. An unreadable record may.
bool size_in_library(StudioStore& store, std::uint64_t size) {
  bool known = false;
  Status listed = store.list("model", [&](std::string_view text) -> Status {
    auto m = read_model(text);
    if (!m.ok() || m->bytes == size) known = true;
    return {};
  });
  return known || !listed.ok();
}

// The copy step of both: through a temporary file beside the target, which
// one rename puts in place (over a file already there). With `remember`,
// the temporary file is recorded there before it is written, so one that
// a kill left in a folder of the owner's is swept at the next open.
Status copy_into_place(const fs::path& source, const fs::path& target, std::string_view expected_sha,
                       StudioStore* remember = nullptr) {
  if (!target.has_parent_path() || target.filename().empty()) return Error("目标路径无效");
  fs::path parent = target.parent_path();
  TX_TRY(create_dirs(parent));
  TX_TRY(check_room(parent, source));
  // A copy killed earlier left its temporary file here; a retry clears it.
  clear_interrupted_copies(parent);
  const fs::path temp_path = copy_temp_path(parent);
  std::optional<ForgetScratchWhenGone> forget;
  if (remember) {
    TX_TRY(remember_scratch_path(*remember, temp_path, ScratchKind::file));
    forget.emplace(*remember, temp_path);
  }
  TempFile temp(temp_path);
  TX_ASSIGN_OR_RETURN(util::FileDigest got, copy_hashing(source, temp.path()));
  if (got.hex != expected_sha) return Error("复制期间文件内容发生变化");
  TX_TRY(commit_file(temp.path(), target));
  temp.release();
  return {};
}

}  // namespace

Status copy_file_verified(const fs::path& source, const fs::path& target,
                          std::string_view expected_sha) {
  TX_ASSIGN_OR_RETURN(bool there, target_holds(target, expected_sha));
  if (there) return {};
  return copy_into_place(source, target, expected_sha);
}

Status copy_files_verified(const std::vector<VerifiedCopy>& copies, const fs::path& volume) {
  FileDescriptor volume_fd(::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (volume_fd.get() < 0) return errno_error(volume);
  struct stat volume_st {};
  if (::fstat(volume_fd.get(), &volume_st) != 0) return errno_error(volume);
  struct Staged {
    std::unique_ptr<TempFile> temp;
    const VerifiedCopy* copy;
  };
  std::vector<Staged> staged;
  std::map<fs::path, std::string_view> claimed;  // target -> digest, for a target named twice
  FolderFlush folders;  // made unflushed: the file system's flush below covers them
  for (const VerifiedCopy& c : copies) {
    if (auto [it, fresh] = claimed.emplace(c.target, c.sha); !fresh) {
      if (it->second != c.sha) return Error("已存在的文件哈希不匹配").because(c.target.string());
      continue;
    }
    TX_ASSIGN_OR_RETURN(bool there, target_holds(c.target, c.sha));
    if (there) continue;
    if (!c.target.has_parent_path() || c.target.filename().empty()) return Error("目标路径无效");
    const fs::path parent = c.target.parent_path();
    TX_TRY(folders.create_dirs(parent));
    // A folder on another file system (mounted inside) is not covered by
    // this one's flush: its file is copied and flushed on its own.
    struct stat parent_st {};
    if (::stat(parent.c_str(), &parent_st) != 0) return errno_error(parent);
    if (parent_st.st_dev != volume_st.st_dev) {
      TX_TRY(copy_into_place(c.source, c.target, c.sha));
      continue;
    }
    TX_TRY(check_room(parent, c.source));
    clear_interrupted_copies(parent);
    auto temp = std::make_unique<TempFile>(copy_temp_path(parent));
    TX_ASSIGN_OR_RETURN(util::FileDigest got, copy_hashing(c.source, temp->path(), CopyFlush::unflushed));
    if (got.hex != c.sha) return Error("复制期间文件内容发生变化").because(c.source.string());
    staged.push_back({std::move(temp), &c});
  }
  if (staged.empty()) return {};
  // Every copy's bytes reach the disk before any of them takes its name.
  if (::syncfs(volume_fd.get()) != 0) return errno_error(volume);
  for (Staged& s : staged) {
    std::error_code ec;
    fs::rename(s.temp->path(), s.copy->target, ec);
    if (ec) return system_error(ec, s.copy->target);
    s.temp->release();
  }
  if (::syncfs(volume_fd.get()) != 0) return errno_error(volume);
  return {};
}

Status copy_file_replacing(StudioStore& store, const fs::path& source, const fs::path& target,
                           std::string_view expected_sha) {
  // Looked at, never opened: a FIFO or device there would block the read.
  std::error_code ec;
  const auto type = fs::symlink_status(target, ec).type();
  if (ec && type != fs::file_type::not_found) return system_error(ec, target);
  if (type != fs::file_type::not_found && type != fs::file_type::regular) return Error(kTextTargetNotAFile);
  return copy_into_place(source, target, expected_sha, &store);
}

Result<fs::path> model_file_path(Studio& studio, const Model& model) {
  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  fs::path object = model_object_path(roots.models, model.sha);
  if (!object_healthy(object, model)) return Error("模型文件所在磁盘不可用或文件缺失");
  return object;
}

Result<Model> import_model_file(Studio& studio, const fs::path& source, std::string_view role,
                                const ImportOptions& options) {
  std::lock_guard lock(studio.import_lock);

  std::string name = options.name ? *options.name : final_component(source.native());
  if (final_component(name).empty() || !valid_utf8(name)) return Error("无法读取模型文件名");
  auto ext = name_extension(name);
  if (!ext || !valid_utf8(*ext)) return Error(kPairing);
  std::string extension = *ext;
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool gguf = extension == "gguf" && role == "gguf";
  if (!gguf && !(extension == "safetensors" && is_comfy_model_folder(role))) return Error(kPairing);

  TX_ASSIGN_OR_RETURN(Roots roots, load_roots(studio.store()));
  const fs::path& root = roots.models;
  clear_interrupted_imports(root);

  {
    // Opened without blocking and refused unless a regular file: a FIFO
    // would hang here while the import lock is held.
    int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Error("无法打开模型文件").because(owner_error("", tessarix::system_error(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return Error("无法打开模型文件").because(owner_error("", tessarix::system_error(err)));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error("无法打开模型文件").because(kTextNotAModelFile);
    }
    char head[8];
    const tessarix::fs::ReadAt read = tessarix::fs::read_fully_at(fd, head, sizeof head, 0);
    ::close(fd);
    if (read.err != 0) return Error("模型文件不完整").because(owner_error("", tessarix::system_error(read.err)));
    if (read.got < sizeof head) return Error("模型文件不完整").because("unexpected end of file");
    if (gguf && std::memcmp(head, "GGUF", 4) != 0) return Error("文件头与模型格式不匹配");
  }
  // The header is read whole: a magic or a length alone lets any file in,
  // and the engine only finds out when it loads the model.
  if (Status whole = gguf ? check_gguf_file(source) : check_safetensors_file(source); !whole.ok())
    return Error("文件头与模型格式不匹配").because(whole.error());

  // A file of a size the library holds may be there already: it is hashed
  // before anything is written and comes back as it is, without a copy. Any
  // other file is copied beside the objects while it is hashed, one read of
  // the source, and placed once its digest is known.
  std::error_code size_ec;
  const std::uint64_t size = fs::file_size(source, size_ec);
  if (size_ec) return Error("无法打开模型文件").because(tessarix::system_error(size_ec));
  std::optional<TempFile> copy;
  util::FileDigest digest;
  if (!options.link_source && !size_in_library(studio.store(), size)) {
    fs::path objects = root / "objects" / "sha256";
    TX_TRY(create_dirs(objects));
    TX_TRY(check_room(objects, source));
    copy.emplace(copy_temp_path(objects));
    TX_ASSIGN_OR_RETURN(digest, copy_hashing(source, copy->path()));
  } else {
    TX_ASSIGN_OR_RETURN(digest, sha256_file(source));
  }
  if (options.expected_sha && *options.expected_sha != digest.hex)
    return Error("模型 SHA-256 不匹配");

  std::string id = std::string(role) + ":" + digest.hex;
  TX_ASSIGN_OR_RETURN(std::optional<Model> existing,
                      get_record<Model>(studio.store(), "model", id, read_model));
  fs::path target = model_object_path(root, digest.hex);
  if (existing && object_healthy(target, *existing)) {
    if (!gguf) {
      auto view = link_model_view(root, *existing);
      if (!view.ok()) return std::move(view).error();
    }
    TX_TRY(write_model_index(root, *existing));
    return *existing;
  }

  bool placed = false;
  std::error_code ec;
  if (options.link_source && fs::symlink_status(target, ec).type() == fs::file_type::not_found) {
    if (!target.has_parent_path()) return Error("模型库路径无效");
    TX_TRY(create_dirs(target.parent_path()));
    fs::create_hard_link(source, target, ec);
    if (!ec) {
      placed = true;
      // Later writes to the staging name must not reach the library.
      fs::remove(source, ec);
    }
  }
  if (!placed && copy) TX_TRY(place_copy(*copy, target, digest.hex));
  if (!placed && !copy) TX_TRY(copy_file_verified(source, target, digest.hex));

  Model model{id, digest.hex, name, std::string(role), extension, digest.size};
  if (!gguf) {
    auto view = link_model_view(root, model);
    if (!view.ok()) return std::move(view).error();
  }
  TX_TRY(write_model_index(root, model));
  TX_TRY(put_record(studio.store(), "model", model.id, model,
                    [](const Model& m) -> Result<std::string> { return write_model(m); }));
  return model;
}

Result<Model> import_model(Studio& studio, const fs::path& source, std::string_view role) {
  TX_ASSIGN_OR_RETURN(bool busy, has_active_jobs(studio.store()));
  if (busy) return Error("请等待任务结束后再导入模型");
  return import_model_file(studio, source, role);
}

}  // namespace tessarix::studio
