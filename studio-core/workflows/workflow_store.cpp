/*
 * Imports workflow files into the data folder and the store, and finds the library models a
 * workflow needs. An import goes from import_workflow_file, which reads the file and hashes it, to
 * import_workflow_graph, which recognises the format, writes the files and then the records. Each
 * workflow has a folder named by id and revision, so files there can be written once and reused.
 * Later, workflow_model_files reads model names back from that folder or from the stored graph,
 * and collect_workflow_model_refs matches them to library models.
 */
#include "studio-core/workflows/workflow_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "core/fs/atomic_write.h"
#include "core/util/sha256.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/files/text.h"
#include "studio-core/workflows/api_graph.h"
#include "studio-core/workflows/bundle_import.h"
#include "studio-core/workflows/canvas.h"
#include "studio-core/workflows/run_fields.h"

namespace tessarix::studio {

namespace {

constexpr const char* kCanvasFile = "workflow.canvas.json";
constexpr const char* kCanvasUnusable = "画布文件不可用";

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

tessarix::fs::AtomicWriteOptions file_options() {
  tessarix::fs::AtomicWriteOptions options;
  options.mode = 0644;
  return options;
}

using ModelRef = WorkflowModelFile;

// A Tela workflow names its models in the bundle it came with.
std::vector<ModelRef> tela_refs(const fs::path& bundle_json) {
  // Any problem with the bundle, from an unreadable file to a missing `models` array, gives an
  // empty list instead of an error.
  std::vector<ModelRef> out;
  auto text = read_file_capped(bundle_json, kMaxWorkflowFile);
  if (!text.ok()) return out;
  auto doc = json::parse(*text, json::Duplicates::keep_last);
  if (!doc.ok() || !doc->is_object()) return out;
  auto models = doc->find("models");
  if (models == doc->end() || !models->is_array()) return out;
  auto text_of = [](const json::Value& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? trim_text(it->get_ref<const std::string&>())
                                            : std::string();
  };
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    ModelRef r{text_of(m, "kind"), text_of(m, "name"), ascii_lower(text_of(m, "sha256"))};
    // A digest of the wrong length is dropped but the entry stays, so it can still be matched by a
    // stored digest, an alias or its name.
    if (r.sha256.size() != 64) r.sha256.clear();
    if (r.kind.empty() || r.name.empty()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

void add_field_refs(const std::vector<Field>& fields, std::vector<ModelRef>& out) {
  for (const auto& f : fields) {
    // Only fields whose kind maps to a model folder name a model; prompts, seeds and sizes are
    // passed over.
    if (!comfy_model_folders(f.kind) || !f.value.is_string()) continue;
    std::string name = trim_text(f.value.get_ref<const std::string&>());
    // "None" is the loaders' entry for no model chosen.
    if (name.empty() || name == "None") continue;
    out.push_back(ModelRef{f.kind, std::move(name), {}});
  }
}

std::optional<std::string> stored_text(StudioStore& store, std::string_view kind,
                                       const std::string& key) {
  auto got = get_record<std::string>(store, kind, key, read_text_record);
  // A failed read and an absent record look alike to the caller: both mean there is no pin or
  // alias.
  if (!got.ok() || !*got) return std::nullopt;
  return std::move(**got);
}

void match_sha(const std::string& sha, const std::vector<Model>& models,
               std::set<std::string>& ids) {
  for (const auto& m : models) {
    // `sha` must already be in lower case, as only the model's side is lowered here. Several
    // models can share a digest, and all of them are added.
    if (m.sha.size() == sha.size() && ascii_lower(m.sha) == sha) ids.insert(m.id);
  }
}

}  // namespace

fs::path user_workflow_path(const fs::path& data_dir, std::string_view id, std::string_view leaf) {
  return data_dir / "workflows" / "user" / fs::path(std::string(id)) / fs::path(std::string(leaf));
}

// Leaves an existing regular file untouched and does not compare its bytes. This suits callers
// whose folder is named after the revision.
Status write_file_once(const fs::path& dir, std::string_view name, std::string_view bytes) {
  fs::path target = dir / fs::path(std::string(name));
  if (regular_file(target)) return {};
  TX_ASSIGN_OR_RETURN(bool created, tessarix::fs::create_file_atomic(target, bytes, file_options()));
  // Another writer may have won the race; its file serves as well as ours.
  if (created || regular_file(target)) return {};
  // Reached when something other than a regular file, such as a directory, holds the name.
  return system_error(std::make_error_code(std::errc::file_exists), target);
}

Result<std::string> read_file_capped(const fs::path& path, std::uint64_t cap) {
  // Opened without blocking and refused unless a regular file, so a FIFO
  // chosen by the owner cannot hang the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno_error(path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Taken before close(), which may overwrite errno.
    Error e = errno_error(path);
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(kTextNotARegularFile).because(path.string());
  }
  int flags = ::fcntl(fd, F_GETFL);
  // The descriptor is known to be a regular file by now, so the flag that guarded the open is no
  // longer needed.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::string out;
  char block[65536];
  // Stops at the cap without an error, so the result may be cut short. A caller that must notice
  // this asks for one byte more than it accepts.
  while (out.size() < cap) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, cap - out.size()));
    ssize_t n = ::read(fd, block, want);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = errno_error(path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<fs::path> read_workflow_canvas(StudioStore& store, std::string_view id) {
  TX_ASSIGN_OR_RETURN(std::optional<Workflow> workflow,
                      get_record<Workflow>(store, "workflow", id, read_workflow));
  if (!workflow) return Error("找不到工作流");
  if (!workflow->canvas) return Error("该工作流没有画布文件");
  std::error_code ec;
  fs::path root = store.dir() / "workflows" / "user";
  // Both sides are made canonical before they are compared. Otherwise a data folder reached
  // through a link would make its own files look as if they were outside.
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return system_error(ec, root);
  fs::path file = user_workflow_path(store.dir(), workflow->id, workflow->revision) / kCanvasFile;
  fs::path canonical_file = fs::canonical(file, ec);
  if (ec) return system_error(ec, file);
  if (!path_within(canonical_file, canonical_root)) return Error(kCanvasUnusable);
  // The entry itself, as named: canonical forms have no links left to see.
  fs::file_status status = fs::symlink_status(file, ec);
  if (ec || fs::is_symlink(status) || fs::is_directory(status)) return Error(kCanvasUnusable);
  return canonical_file;
}

Result<Workflow> import_workflow_file(Studio& studio, const fs::path& path,
                                      const WorkflowImportOptions& options) {
  std::string extension = path.filename().extension().string();
  // The extension is compared in lower case, so .ZIP counts as a bundle too.
  if (valid_utf8(extension) && ascii_lower(extension) == ".zip") {
    return import_workflow_bundle(studio, path, options);
  }
  // The extra byte tells a file of exactly the allowed size from a larger one, which the capped
  // read would otherwise cut silently.
  TX_ASSIGN_OR_RETURN(std::string bytes, read_file_capped(path, kMaxWorkflowFile + 1));
  if (bytes.size() > kMaxWorkflowFile) return Error("工作流文件过大");
  std::string name = path.filename().stem().string();
  if (name.empty() || !valid_utf8(name)) name = "导入工作流";
  // Hashing the content means that importing the same bytes again yields the same revision, id and
  // folder.
  std::string revision = util::sha256_hex(bytes);
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return system_error(ec, path);
  fs::path folder = canonical.parent_path();
  // The root directory is its own parent, so there is no enclosing folder to record.
  if (folder.empty() || folder == canonical) return Error("工作流目录不可用");
  return import_workflow_graph(studio, bytes, name, revision, folder);
}

Result<Workflow> import_workflow_graph(Studio& studio, std::string_view bytes,
                                       const std::string& name, const std::string& revision,
                                       const fs::path& source_folder) {
  if (bytes.size() > kMaxWorkflowFile) return Error("工作流文件过大");
  auto parsed = json::parse(bytes, json::Duplicates::keep_last);
  if (!parsed.ok()) return Error("文件不是有效的工作流 JSON").because(parsed.error());
  const json::Value& doc = *parsed;

  Workflow workflow;
  workflow.name = name;
  workflow.revision = revision;
  bool canvas_doc = false;
  auto engine = doc.is_object() ? doc.find("engine") : doc.end();
  if (doc.is_object() && engine != doc.end() && *engine == "tela") {
    // The settings may sit under a `tela` key or fill the document itself.
    const json::Value& spec = doc.contains("tela") ? doc["tela"] : doc;
    auto tela = json::read_json<TelaSpec>(spec);
    if (!tela.ok()) return Error("Tela 工作流配置无效").because(tela.error());
    workflow.engine = WorkflowEngine::tela;
    workflow.tela = std::move(tela).value();
  } else {
    TX_ASSIGN_OR_RETURN(std::optional<Canvas> canvas, canvas_registry_refs(doc));
    if (canvas) {
      canvas_doc = true;
      // A canvas that does not convert is still kept; the job loader tries
      // again with what it knows then.
      auto graph = canvas_to_api(doc, json::Value());
      // On failure the graph stays empty, and that later keeps the API graph and manifest from
      // being written.
      if (graph.ok()) workflow.graph = std::move(graph).value();
      workflow.canvas = std::move(canvas);
    } else {
      const json::Value* candidate = &doc;
      if (doc.is_object()) {
        auto prompt = doc.find("prompt");
        // Unwraps {"prompt": {...}}. If the inner object has a class_type, it is a node that
        // happens to have the id "prompt", and the document is already the graph.
        if (prompt != doc.end() && prompt->is_object() && !prompt->contains("class_type")) {
          candidate = &*prompt;
        }
      }
      TX_ASSIGN_OR_RETURN(workflow.graph, validate_api_graph(*candidate));
    }
  }
  // With a SHA-256 revision of 64 hex digits this keeps the first 20, giving an id of 26
  // characters. The folder still carries the full revision.
  workflow.id = "local-" + revision.substr(0, 20);

  const fs::path& data_dir = studio.store().dir();
  fs::path folder = user_workflow_path(data_dir, workflow.id, revision);
  TX_TRY(create_dirs(folder));
  if (workflow.engine == WorkflowEngine::tela) {
    // Unlike the files below, this one is replaced on every import.
    TX_TRY(tessarix::fs::write_atomic(folder / "workflow.tela.json", bytes, file_options()));
  } else {
    TX_TRY(write_file_once(folder, canvas_doc ? kCanvasFile : "workflow.source.json", bytes));
    if (!workflow.graph.empty()) {
      TX_TRY(write_file_once(folder, "workflow.api.json",
                             write_pretty(serialize_api_graph(workflow.graph))));
      TX_ASSIGN_OR_RETURN(json::Value bindings, serialize_fields(workflow_fields(workflow.graph)));
      json::Value manifest{{"bindings", std::move(bindings)},
                           {"engine", "comfyui"},
                           {"graph", "workflow.api.json"},
                           {"id", workflow.id},
                           {"outputs", result_node_ids(workflow.graph)},
                           {"revision", revision}};
      TX_TRY(write_file_once(folder, "workflow.manifest.json", write_pretty(manifest)));
    }
  }

  std::error_code ec;
  // Resolved before it is stored, so the record does not depend on the current directory or on
  // links.
  fs::path source = fs::canonical(source_folder, ec);
  if (ec) return system_error(ec, source_folder);
  if (!valid_utf8(source.native()))
    return Error("工作流所在文件夹的路径含有无法识别的字符，请移到名称只含常见字符的文件夹后重试")
        .because("path contains invalid UTF-8 characters");
  TX_TRY(studio.store().put_text("workflow-source", workflow.id, write_text_record(source.native())));
  TX_ASSIGN_OR_RETURN(std::string record, write_workflow(workflow));
  // Written last: a new import that fails earlier leaves no workflow record pointing at missing
  // files.
  TX_TRY(studio.store().put_text("workflow", workflow.id, record));
  return workflow;
}

// A canvas is preferred to the converted graph, because the conversion may have failed and left
// that graph empty. An unreadable canvas gives an empty list.
std::vector<WorkflowModelFile> workflow_model_files(StudioStore& store, const Workflow& workflow) {
  std::vector<ModelRef> refs;
  if (workflow.engine == WorkflowEngine::tela) {
    refs = tela_refs(user_workflow_path(store.dir(), workflow.id, workflow.revision) / "bundle" /
                     "bundle.json");
  } else if (!workflow.canvas) {
    add_field_refs(workflow_fields(workflow.graph), refs);
  } else if (auto path = read_workflow_canvas(store, workflow.id); path.ok()) {
    auto text = read_file_capped(*path, kMaxWorkflowFile);
    auto doc = text.ok() ? json::parse(*text, json::Duplicates::keep_last)
                         : Result<json::Value>(Error("unreadable"));
    if (doc.ok()) add_field_refs(canvas_model_fields(*doc), refs);
  }
  return refs;
}

// Collects the ids of library models that match by digest, by alias or by role and name. The three
// ways add up, so one reference can bring in several models.
std::vector<std::string> collect_workflow_model_refs(StudioStore& store, const Workflow& workflow,
                                                     const std::vector<Model>& models) {
  std::vector<ModelRef> refs = workflow_model_files(store, workflow);
  std::set<std::string> ids;
  for (const auto& ref : refs) {
    // Digest pins and aliases are both stored under kind and name, for example
    // "loras/l.safetensors".
    std::string key = ref.kind + "/" + ref.name;
    // The reference's own digest wins; the stored pin is looked up only when it has none.
    if (!ref.sha256.empty()) {
      match_sha(ref.sha256, models, ids);
    } else if (auto pinned = stored_text(store, "workflow-model-sha", key)) {
      std::string sha = ascii_lower(trim_text(*pinned));
      if (sha.size() == 64) match_sha(sha, models, ids);
    }
    if (auto alias = stored_text(store, "workflow-model-alias", key)) {
      for (const auto& m : models) {
        // An alias counts only while its model is still in the library.
        if (m.id == *alias) ids.insert(m.id);
      }
    }
    for (const auto& m : models) {
      if (m.role == ref.kind && m.name == ref.name) ids.insert(m.id);
    }
  }
  // The set leaves the ids sorted and without duplicates, even when several references lead to the
  // same model.
  return {ids.begin(), ids.end()};
}

}  // namespace tessarix::studio
