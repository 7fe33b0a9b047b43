/*
 * Repoints stored absolute paths after the studio folder has moved. check_relocation compares the
 * remembered folder with the one now open and, when the old one is gone, hands the roots to
 * rewrite_record_paths. That function rewrites the records, roots and remembered folder in a
 * single transaction.
 */
#include "studio-core/store/path_rewrite.h"

#include <system_error>

#include "core/json/json.h"
#include "studio-core/files/paths.h"
#include "studio-core/store/roots.h"

namespace tessarix::studio {
namespace {

using Value = json::Value;

constexpr const char* kStudioFolderId = "studio-folder";

struct Rewriter {
  fs::path old_dir;
  std::string new_dir;
  std::vector<fs::path> kept;

  // With old_dir /a/studio and new_dir /b/studio, /a/studio/x/1.png leaves the rest x/1.png and
  // becomes /b/studio/x/1.png. Text that does not start with a slash, such as an ordinary override
  // value, stays as it is.
  void value(Value& v) const {
    if (!v.is_string()) return;
    const std::string& text = v.get_ref<const std::string&>();
    if (text.empty() || text[0] != '/') return;
    auto rest = path_relative_to(text, old_dir);
    if (!rest) return;
    // Folders in kept did not move with the studio, so paths inside them must still name the old
    // place.
    for (const auto& k : kept)
      if (path_relative_to(text, k)) return;
    std::string out = new_dir;
    // An empty rest means the path is old_dir itself, which gets no trailing slash.
    if (!rest->empty()) {
      if (out.empty() || out.back() != '/') out += '/';
      out += *rest;
    }
    v = out;
  }

  void member(Value& obj, const char* key) const {
    if (!obj.is_object()) return;
    auto it = obj.find(key);
    if (it != obj.end()) value(*it);
  }

  void list_member(Value& obj, const char* key) const {
    if (!obj.is_object()) return;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return;
    for (auto& e : *it) value(e);
  }

  // A run request: its input image, its frames and reference media, and the
  // values of its overrides.
  void request(Value& req) const {
    if (!req.is_object()) return;
    for (const char* key : {"image", "first_frame", "last_frame"}) member(req, key);
    for (const char* key : {"ref_images", "ref_videos", "ref_audios"}) list_member(req, key);
    auto it = req.find("overrides");
    if (it != req.end() && it->is_object())
      for (auto& [k, v] : it->items()) value(v);
  }

  void record(const std::string& kind, Value& doc) const {
    if (kind == "job") {
      if (!doc.is_object()) return;
      auto outs = doc.find("outputs");
      if (outs != doc.end() && outs->is_array())
        for (auto& o : *outs) member(o, "path");
      auto req = doc.find("request");
      if (req != doc.end()) request(*req);
    } else if (kind == "workflow-install-inputs") {
      request(doc);
    } else if (kind == "workflow-source") {
      value(doc);
    } else {
      // Every kind not named above ends here, so a kind added to the query below needs its own
      // branch if its paths sit under other keys.
      member(doc, "root");
      member(doc, "program");
    }
  }
};

}  // namespace

Status rewrite_record_paths(StudioStore& store, const fs::path& old_dir, const fs::path& new_dir,
                            Roots roots) {
  Rewriter rw{old_dir, new_dir.string(), {}};
  for (int i = 0; i < 3; ++i) {
    fs::path& root = root_of(roots, i);
    // An empty rest means the root is exactly its default folder under old_dir, so it follows the
    // move. Otherwise that default folder goes into kept.
    auto rest = path_relative_to(root, old_dir / kRootFolderNames[i]);
    if (rest && rest->empty())
      root = new_dir / kRootFolderNames[i];
    else
      rw.kept.push_back(old_dir / kRootFolderNames[i]);
  }

  TX_ASSIGN_OR_RETURN(PathSet previous, load_previous_model_roots(store));
  previous.erase(store.dir() / "models");
  std::error_code ec;
  if (fs::is_directory(old_dir / "models", ec)) previous.insert(old_dir / "models");
  // Erased last, so the models root in use is not also saved as a previous one.
  previous.erase(roots.models);

  // Paths and remembered folder must change together: if only the folder were saved, the next
  // check_relocation would see no move and leave the old paths in place.
  return store.transaction([&](Connection& conn) -> Status {
    TX_ASSIGN_OR_RETURN(
        auto rows,
        conn.query("SELECT kind,id,data FROM records WHERE kind IN ('job','runtime-comfy',"
                   "'runtime-llama','runtime-tela','runtime-active','workflow-source',"
                   "'workflow-install-inputs')"));
    for (auto& row : rows) {
      TX_ASSIGN_OR_RETURN(Value doc, json::parse(row[2], json::Duplicates::keep_last));
      rw.record(row[0], doc);
      TX_TRY(conn.exec("UPDATE records SET data=?1 WHERE kind=?2 AND id=?3",
                       {json::write(doc), row[0], row[1]}));
    }
    TX_TRY(save_roots(conn, roots));
    TX_TRY(save_previous_model_roots(conn, previous));
    TX_ASSIGN_OR_RETURN(std::string folder, write_path_record(new_dir));
    return conn.upsert("config", kStudioFolderId, folder);
  });
}

// Failures are dropped silently. After a failed rewrite the old folder is still the remembered
// one, so the next call tries again.
void check_relocation(StudioStore& store) {
  const fs::path& dir = store.dir();
  auto stored = get_record<std::string>(store, "config", kStudioFolderId, read_text_record);
  if (!stored.ok()) return;
  if (!stored->has_value()) {
    // A folder without Unicode text cannot be remembered; it is looked at
    // again at the next opening.
    auto folder = write_path_record(dir);
    if (folder.ok()) (void)store.put_text("config", kStudioFolderId, *folder);
    return;
  }
  fs::path old_dir = **stored;
  if (same_path(old_dir, dir)) return;
  // symlink_status does not follow links, so even a dangling link at the old place counts as
  // present and stops the rewrite.
  std::error_code ec;
  // A copy whose source is still in place keeps pointing at the source.
  if (fs::symlink_status(old_dir, ec).type() != fs::file_type::not_found) return;
  auto roots = load_roots(store);
  if (!roots.ok()) return;
  Roots old = *roots;
  // Roots at their defaults under the present folder are mapped back to old_dir, because
  // rewrite_record_paths recognises defaults only there. Left as /b/studio/..., such a root would
  // put its old folder in kept, and the paths in it would not be rewritten.
  for (int i = 0; i < 3; ++i) {
    fs::path& root = root_of(old, i);
    auto rest = path_relative_to(root, dir / kRootFolderNames[i]);
    if (rest && rest->empty()) root = old_dir / kRootFolderNames[i];
  }
  (void)rewrite_record_paths(store, old_dir, dir, old);
}

}  // namespace tessarix::studio
