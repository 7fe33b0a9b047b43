/*
 * Turns a bundle archive on disk into a stored workflow plus the model digests it expects. The
 * import reads the manifest and the workflow document, then hands both to the ComfyUI or the Tela
 * check, which returns a CheckedBundle: the annotated document, the entries to unpack and the pins
 * to record. Unpacking goes to a staging folder while the archive's own digest is computed; that
 * digest gives the workflow its id and revision. The order matters: content checks, pack digests
 * and the pin conflict check come before the staged folder is moved into place, and the pins are
 * written last, so a refused bundle changes no digest.
 */
#include "studio-core/workflows/bundle_import.h"

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <system_error>

#include "core/json/json.h"
#include "core/text/text.h"
#include "core/util/sha256.h"
#include "studio-core/registry/node_packs.h"
#include "studio-core/workflows/pin_conflict.h"
#include "core/util/uuid.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/downloads/model_source.h"
#include "studio-core/workflows/canvas.h"
#include "studio-core/files/text.h"
#include "studio-core/workflows/api_graph.h"
#include "studio-core/workflows/lipsync_import.h"
#include "studio-core/workflows/run_fields.h"

namespace tessarix::studio {

namespace {

// The store kind under which pins are kept; the conflict check reads it and the import writes it,
// so both must use the same name.
constexpr std::string_view kModelSha = "workflow-model-sha";

// The built-in SDXS checkpoint's own repository (the publisher of the
// catalogue's "sdxs" item), at the revision the studio pins, names the file
// by its published name. The pinned revision is release data, filled in when
// a build is cut; until then no link matches it.
constexpr std::string_view kSdxsPublisher = "IDKiro";
constexpr std::string_view kSdxsRepository = "sdxs-512";
constexpr std::string_view kSdxsRevision = "0000000000000000000000000000000000000000";

// A model's `sha256` when, trimmed and lower-cased, it is a digest.
std::optional<std::string> usable_sha(std::string_view sha) {
  // The test manifest's 64 capital A's with spaces around them become 64 lower-case a's here. The
  // later comparison of pins is by exact text, so this form has to be reached before a pin is
  // made.
  std::string s = ascii_lower(trim_text(sha));
  if (!text::is_sha256_hex(s)) return std::nullopt;
  return s;
}

bool valid_pack_id(std::string_view id) {
  // The id becomes a file name in "nodes/<id>.zip", so it is held to 1 to 100 characters without
  // dots or slashes. "my-pack" passes, "My-pack" fails on its first character.
  if (id.empty() || id.size() > 100) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id[0])) return false;
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return lower_or_digit(c) || c == '-' || c == '_'; });
}

// The host of a direct download address the link check built.
std::string url_host(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of("/?#", start);
  return ascii_lower(url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Each link checked for the model; no two on one host.
Status check_model_links(const BundleModel& model, std::string_view kind) {
  std::set<std::string> hosts;
  for (const auto& link : model.urls) {
    // The host is taken from the address built out of the parsed link, not from the text in the
    // manifest, so the spelling of the link does not decide whether two links share a host.
    TX_ASSIGN_OR_RETURN(std::string direct, check_bundle_model_link(kind, model.name, link));
    if (!hosts.insert(url_host(direct)).second) return Error("模型清单包含多个同源版本：" + model.name);
  }
  return {};
}

void add_pin(const BundleModel& model, std::vector<ModelPin>& pins) {
  // A missing or malformed digest is no error: the model is accepted and simply brings no pin.
  if (auto sha = usable_sha(model.sha256)) pins.push_back({model.kind, model.name, *sha});
}

// The graph inside a bundle's document: its `prompt` when that is a graph.
json::Value& graph_of(json::Value& doc) {
  if (doc.is_object()) {
    auto prompt = doc.find("prompt");
    // A `prompt` that holds `class_type` is itself a node that happens to have the id "prompt", so
    // the whole document is then the graph. The result refers into `doc`, and changes made through
    // it are changes to the document.
    if (prompt != doc.end() && prompt->is_object() && !prompt->contains("class_type")) return *prompt;
  }
  return doc;
}

bool text_is(const json::Value& v, std::string_view s) {
  return v.is_string() && v.get_ref<const std::string&>() == s;
}

// Moves the unpacked folder into place; an earlier import's stays.
Status move_bundle_into_place(const fs::path& staged, const fs::path& target) {
  std::error_code ec;
  // The staged folder holds at least bundle.json and inputs/, so an existing filled folder of the
  // same revision makes the rename fail instead of being overwritten. That failure counts as
  // success when the target is a real directory; symlink_status does not follow a link, so a link
  // to a directory still gives the error.
  fs::rename(staged, target, ec);
  if (!ec) return {};
  std::error_code ec2;
  if (fs::is_directory(fs::symlink_status(target, ec2))) return {};
  return system_error(ec, target);
}

// Removes the staging folder whatever happens.
struct StagingFolder {
  fs::path path;
  ~StagingFolder() {
    // The error_code form keeps remove_all from throwing, since an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Gives for example "checkpoints/m.safetensors", the key used for reading and writing a pin and
// the text shown in a conflict.
std::string pin_id(const ModelPin& pin) { return pin.kind + "/" + pin.name; }

}  // namespace

Result<std::string> check_bundle_model_link(std::string_view kind, std::string_view name,
                                            std::string_view link) {
  Error not_direct("工作流包需要 Hugging Face 或 ModelScope 的 .safetensors 直链");
  // The length is checked before parsing; a link of exactly kMaxModelLinkBytes still passes.
  if (link.size() > kMaxModelLinkBytes) return not_direct;
  std::optional<Source> source = parse_model_url(link);
  if (!source) return not_direct;
  // The name comes from the manifest, so it must be a safe relative path before the link's file is
  // compared with it.
  bool matches = is_safe_relative_path(name) && source_path_matches(source->path, kind, name);
  // Reached when the ordinary comparison failed: here the file name in the repository differs from
  // the name the workflow uses, so publisher, repository, revision and a path of one segment must
  // all agree.
  if (!matches && kind == "checkpoints" && name == "sdxs_512.safetensors" &&
      source->provider == ModelProvider::hugging_face && source->publisher == kSdxsPublisher &&
      source->repository == kSdxsRepository && source->revision == kSdxsRevision &&
      source->path.size() == 1 && is_safe_relative_path(name)) {
    matches = source->path[0] == "sdxs.safetensors";
  }
  if (!matches) return Error("模型下载链接的文件与工作流不一致：" + std::string(name));
  return source_download_url(*source).url;
}

bool pinned_bundle_pack(std::string_view pack, std::string_view version, std::string_view sha256) {
  for (const auto& p : pinned_node_packs()) {
    // The entry with this name decides alone: both revision and digest must be equal. A pack that
    // is not in the table gives false, so callers must first know whether the pack is pinned.
    if (p.name == pack) return version == p.revision && sha256 == p.sha256;
  }
  return false;
}

Result<json::Value*> node_meta_object(json::Value& node) {
  if (!node.is_object()) return Error("API 节点无效");
  auto meta = node.find("_meta");
  // The pointer returned below leads into the node, so what callers write through it lands in the
  // document. A `_meta` of another type is refused rather than overwritten.
  if (meta == node.end()) meta = node.emplace("_meta", json::Value::object()).first;
  if (!meta->is_object()) return Error("API 节点元数据无效");
  return &*meta;
}

Result<CheckedBundle> check_comfy_bundle(const BundleManifest& manifest, json::Value document,
                                         const std::set<std::string>& files) {
  CheckedBundle out;
  // `graph` refers into `document`, which is why the document is moved into the result only at the
  // very end.
  json::Value& graph = graph_of(document);
  TX_ASSIGN_OR_RETURN(ApiGraph validated, validate_api_graph(graph));
  std::vector<Field> fields = workflow_fields(validated);
  std::set<std::string> expected{"bundle.json", "workflow.api.json"};

  std::map<std::string, const Field*> model_fields;  // model key -> its field
  for (const auto& model : manifest.models) {
    // A manifest entry must name an existing field by key, agree with its kind and carry exactly
    // the file name the workflow uses. For key "1.ckpt_name" that is the `ckpt_name` value of node
    // "1".
    auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) {
      return f.key == model.key && f.kind == model.kind && comfy_model_folders(f.kind) &&
             text_is(f.value, model.name);
    });
    if (field == fields.end()) return Error("模型清单与工作流输入不一致：" + model.key);
    // The count check keeps a second entry for one field out; one or two links are allowed, and
    // the host check below keeps them on different hosts.
    if (model_fields.count(model.key) || model.urls.empty() || model.urls.size() > 2) {
      return Error("模型清单重复或缺少下载链接：" + model.key);
    }
    TX_TRY(check_model_links(model, field->kind));
    // Holds a pointer into `fields`, so that vector must not grow or be reassigned while
    // `model_fields` is in use.
    model_fields.emplace(model.key, &*field);
  }

  std::set<std::string> inputs;
  for (const auto& f : fields) {
    if (!f.value.is_string()) continue;
    const std::string& value = f.value.get_ref<const std::string&>();
    if (value.empty() || value == "None") continue;
    if (comfy_model_folders(f.kind)) {
      // The other direction of the match above: a model the workflow loads must have a manifest
      // entry, or its file could not be fetched.
      if (!model_fields.count(f.key)) return Error("缺少模型下载清单：" + value);
    } else if (f.kind == "image" || f.kind == "video" || f.kind == "audio") {
      // The value becomes part of a path when the entry is unpacked, so "../in.png" is refused
      // here before any file is written.
      if (!is_safe_entry_name(value) || !files.count("inputs/" + value)) {
        return Error("工作流包缺少试跑素材：" + value);
      }
      expected.insert("inputs/" + value);
      inputs.insert(value);
    }
  }
  if (!graph.is_object()) return Error("缺少 API 工作流节点");

  for (auto& [id, node] : graph.items()) {
    if (!node.is_object()) continue;
    auto meta = node.find("_meta");
    // Lists that came with the document are dropped from all nodes first, so that afterwards
    // `models` holds just the links checked above.
    if (meta != node.end() && meta->is_object()) meta->erase("models");
  }
  for (const auto& model : manifest.models) {
    const Field& field = *model_fields.at(model.key);
    auto node = graph.find(field.node);
    if (node == graph.end()) return Error("API 节点无效");
    TX_ASSIGN_OR_RETURN(json::Value* meta, node_meta_object(*node));
    json::Value& list = (*meta)["models"];
    // The first model of a node finds a null here and starts the array; a second model on the same
    // node appends to it.
    if (!list.is_array()) list = json::Value::array();
    for (const auto& link : model.urls) {
      list.push_back(json::Value{{"directory", model.kind}, {"name", model.name}, {"url", link}});
    }
    add_pin(model, out.pins);
  }

  std::set<std::string> classes_seen;
  for (const auto& [id, pack] : manifest.nodes) {
    const auto& table = pinned_node_packs();
    bool pinned = std::any_of(table.begin(), table.end(), [&](const PinnedNodePack& p) { return p.name == id; });
    // A pinned pack has to match the studio's revision and digest; another pack needs a numeric
    // version such as "1.2.3".
    bool version_ok = pinned ? pinned_bundle_pack(id, pack.version, pack.sha256)
                             : is_numeric_version(pack.version);
    if (!version_ok || !valid_pack_id(id) || pack.classes.empty() || !text::is_sha256_hex(pack.sha256)) {
      return Error("工作流包的节点版本或校验值无效：" + id);
    }
    expected.insert("nodes/" + id + ".zip");
    out.packs.push_back(id);
    for (const auto& cls : pack.classes) {
      bool used = std::any_of(validated.begin(), validated.end(),
                              [&](const auto& n) { return n.second.class_type == cls; });
      // `classes_seen` spans all packs, so a class belongs to one pack and a node's `cnr_id` and
      // `ver` are not overwritten by another.
      if (!classes_seen.insert(cls).second || !used) return Error("工作流包的节点类重复或未使用：" + cls);
      for (auto& [node_id, node] : graph.items()) {
        auto type = node.is_object() ? node.find("class_type") : node.end();
        if (type == node.end() || !text_is(*type, cls)) continue;
        TX_ASSIGN_OR_RETURN(json::Value* meta, node_meta_object(node));
        (*meta)["cnr_id"] = id;
        (*meta)["ver"] = pack.version;
      }
    }
  }
  // Equality refuses both a missing file and an extra one. The tests' default bundle must hold
  // exactly bundle.json, workflow.api.json, inputs/in.png and nodes/my-pack.zip.
  if (files != expected) return Error("工作流包的文件与清单不一致");
  out.inputs.assign(inputs.begin(), inputs.end());
  out.document = std::move(document);
  return out;
}

Result<CheckedBundle> check_tela_bundle(const BundleManifest& manifest, json::Value document,
                                        const std::set<std::string>& files) {
  if (files != std::set<std::string>{"bundle.json", "workflow.api.json"}) {
    return Error("Tela 工作流包的文件与清单不一致");
  }
  CheckedBundle out;
  std::set<std::string> keys;
  for (const auto& model : manifest.models) {
    // There are no workflow fields to match here, so the kind is checked on its own and a repeated
    // key is caught by the set.
    if (!comfy_model_folders(model.kind) || !keys.insert(model.key).second || model.urls.empty() ||
        model.urls.size() > 2) {
      return Error("模型清单重复、类型无效或缺少下载链接：" + model.key);
    }
    TX_TRY(check_model_links(model, model.kind));
    add_pin(model, out.pins);
  }
  out.document = std::move(document);
  return out;
}

Result<std::vector<std::pair<ModelPin, std::string>>> conflicting_model_pins(
    StudioStore& store, const std::vector<ModelPin>& pins, std::string_view own_id) {
  std::vector<std::pair<ModelPin, std::string>> out;
  std::optional<std::vector<Workflow>> workflows;  // read once, when a pin changes
  for (const auto& pin : pins) {
    TX_ASSIGN_OR_RETURN(std::optional<std::string> stored, store.get(kModelSha, pin_id(pin)));
    if (!stored) continue;
    auto old = read_text_record(*stored);
    // An equal digest is no change. A stored record that cannot be read is treated like a
    // different one and goes on to the search.
    if (old.ok() && ascii_lower(trim_text(*old)) == pin.sha256) continue;
    if (!workflows) {
      TX_ASSIGN_OR_RETURN(workflows, list_records<Workflow>(store, "workflow", read_workflow));
    }
    for (const auto& w : *workflows) {
      if (w.id == own_id) continue;
      auto uses = workflow_model_files(store, w);
      bool relies = std::any_of(uses.begin(), uses.end(), [&](const WorkflowModelFile& f) {
        // A workflow that carries its own digest for the file does not depend on the stored pin,
        // so it does not count.
        return f.sha256.empty() && f.kind == pin.kind && f.name == pin.name;
      });
      if (relies) {
        out.emplace_back(pin, w.name);
        // One workflow is enough to report the pin, so a pin appears at most once in the result.
        break;
      }
    }
  }
  return out;
}

Result<Workflow> import_workflow_bundle(Studio& studio, const fs::path& path,
                                        const WorkflowImportOptions& options) {
  TX_ASSIGN_OR_RETURN(BundleArchive archive, BundleArchive::open(path));
  TX_ASSIGN_OR_RETURN(json::Value manifest_json, archive.read_json("bundle.json"));
  if (manifest_json.is_object()) {
    auto format = manifest_json.find("format");
    // This hand-over must come before check_entries and read_manifest, because a lipsync package
    // follows other rules and may hold entries those would refuse.
    if (format != manifest_json.end() && text_is(*format, kLipsyncBundleFormat)) {
      return import_lipsync_bundle(studio, path);
    }
  }
  TX_ASSIGN_OR_RETURN(std::set<std::string> files, archive.check_entries());
  TX_ASSIGN_OR_RETURN(BundleManifest manifest, read_manifest(manifest_json));
  TX_TRY(check_manifest(manifest));
  TX_ASSIGN_OR_RETURN(json::Value document, archive.read_json("workflow.api.json"));
  bool tela = false;
  if (document.is_object()) {
    auto engine = document.find("engine");
    tela = engine != document.end() && text_is(*engine, "tela");
  }
  TX_ASSIGN_OR_RETURN(CheckedBundle checked,
                      tela ? check_tela_bundle(manifest, std::move(document), files)
                           : check_comfy_bundle(manifest, std::move(document), files));

  // The archive's digest names the revision; it is computed while the
  // entries are unpacked into a staging folder beside the workflows.
  std::future<Result<util::FileDigest>> hashing;
  try {
    // The future of std::async waits in its destructor, so an early return below still lets the
    // hashing finish. The path is captured by copy.
    hashing = std::async(std::launch::async, [path] { return util::sha256_file(path); });
  } catch (const std::system_error&) {
    // When no thread can be started the same work is deferred and runs inside hashing.get().
    hashing = std::async(std::launch::deferred, [path] { return util::sha256_file(path); });
  }
  fs::path user = studio.data_dir() / "workflows" / "user";
  TX_TRY(create_dirs(user));
  // Made inside the data folder because a rename cannot cross file systems. The random name keeps
  // parallel imports apart, and from here on any return removes the folder.
  StagingFolder staging{user / (".bundle-" + util::uuid_v4())};
  fs::path bundle = staging.path / "bundle";
  // Created even without inputs, since the path of this folder is handed to import_workflow_graph.
  TX_TRY(create_dirs(bundle / "inputs"));
  for (const auto& input : checked.inputs) {
    TX_TRY(archive.extract("inputs/" + input, bundle / "inputs" / fs::path(input), kMaxBundleInput));
  }
  for (const auto& pack : checked.packs) {
    fs::path target = bundle / "nodes" / (pack + ".zip");
    TX_TRY(archive.extract("nodes/" + pack + ".zip", target, kMaxBundlePack));
    TX_ASSIGN_OR_RETURN(util::FileDigest got, util::sha256_file(target));
    // Compares the bytes as unpacked. The manifest's digest was already held to the lower-case
    // form that this exact comparison needs.
    if (got.hex != manifest.nodes.at(pack).sha256) return Error("节点包校验失败：" + pack);
  }
  TX_TRY(archive.extract("bundle.json", bundle / "bundle.json", kMaxBundleJson));

  TX_ASSIGN_OR_RETURN(util::FileDigest digest, hashing.get());
  const std::string& revision = digest.hex;
  // Derived from the archive alone, so importing the same file again gives the same id.
  std::string id = "local-" + revision.substr(0, 20);
  TX_ASSIGN_OR_RETURN(auto conflicts, conflicting_model_pins(studio.store(), checked.pins, id));
  // Returns before anything leaves the staging folder. Just the first conflict is reported, and
  // the owner's choice to replace skips the refusal for all of them.
  if (!conflicts.empty() && !options.replace_model_pins) {
    const auto& [pin, used_by] = conflicts.front();
    return model_pin_conflict_error({used_by, pin_id(pin)});
  }
  fs::path folder = user_workflow_path(studio.data_dir(), id, revision);
  TX_TRY(create_dirs(folder));
  TX_TRY(move_bundle_into_place(bundle, folder / "bundle"));

  // Writes the document with the annotations the check added, not the bytes found in the archive.
  std::string bytes = json::write(checked.document);
  TX_ASSIGN_OR_RETURN(Workflow workflow,
                      import_workflow_graph(studio, bytes, trim_text(manifest.name), revision,
                                            folder / "bundle" / "inputs"));
  // Only now, with the whole bundle accepted and stored; a digest that is
  // not written leaves the model unpinned, which a repeated import mends.
  for (const auto& pin : checked.pins) {
    (void)studio.store().put_text(kModelSha, pin_id(pin), write_text_record(pin.sha256));
  }
  return workflow;
}

}  // namespace tessarix::studio
