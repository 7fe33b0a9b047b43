/*
 * Builds node packs and wheels as in-memory ZIPs and serves them through one catch-all HTTP
 * handler. Tests fill tables of packs, GitHub archives and wheels, and answer() looks each request
 * up in them, trying the registry API first, then the node map, pack archives, GitHub archives,
 * the wheel index and the wheel files, and ending in a 404. The setters and answer() share one
 * mutex, but a pack reference handed to a test is used outside it, so fill a pack in before
 * sending requests that read it.
 */
#include "tests/fakes/fake_registry.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace tessarix::fakes {

namespace {

using testkit::RecordedRequest;
using testkit::Reply;

// Returns the raw digest bytes, not hex: 16 for MD5, 32 for SHA-256. The string is built from the
// length EVP_Digest reports, so zero bytes inside the digest are kept.
std::string digest(const std::string& bytes, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string base64(const std::string& raw, bool url_safe_unpadded) {
  // EVP_EncodeBlock writes a NUL after the text, hence the extra byte, which the resize below
  // drops. A 16-byte MD5 gets 4 * 6 + 1 = 25 bytes and n comes back as 24.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  // A wheel's RECORD wants the URL-safe alphabet without padding, so a SHA-256 shrinks from 44
  // characters to 43. The MD5 header keeps the standard form.
  if (url_safe_unpadded) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// Undoes percent and plus encoding for path segments and query values alike: "a%20b" and "a+b"
// both give "a b". A "%" with fewer than two characters after it is kept as it stands.
std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}


// Cuts at the slashes before decoding, so an encoded slash stays inside its segment:
// "/nodes/a%2Fb" gives "nodes" and "a/b". A trailing slash adds an empty last segment, and an
// empty path gives no segments at all, which is why answer() checks the count before indexing.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t p = 1;
  while (p <= path.size()) {
    std::size_t s = path.find('/', p);
    if (s == std::string_view::npos) s = path.size();
    out.push_back(decode(path.substr(p, s - p)));
    p = s + 1;
  }
  return out;
}

Reply not_found() { return Reply::text(404, "not found"); }

}  // namespace

std::string python_project_key(const std::string& name) {
  std::string out;
  for (char c : name) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '_' || c == '.') c = '-';
    // Comparing with the last character written collapses mixed runs as well: "Foo_.Bar" becomes
    // "foo-bar".
    if (c == '-' && !out.empty() && out.back() == '-') continue;
    out += c;
  }
  return out;
}

std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no zero padding after the archive
  // libarchive hands over the archive in blocks, and the callback appends each to `out`. Returning
  // n reports the whole block as taken; a smaller number would mean a partial write.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    bool dir = name.ends_with('/');
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    // The size has to be on the entry before its header is written. Folders get size 0 and no
    // data, whatever content was passed for them.
    archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    if (!dir) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the ZIP's central directory through the callback, so `out` is a complete
  // archive only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Every listed class name maps to the same Python class N, so classes {"A", "B"} yield {'A': N,
// 'B': N, }. Names are pasted in unescaped and must not contain a quote. An empty `top` puts the
// files at the root of the archive.
std::string fake_pack_zip(const std::string& top, const std::vector<std::string>& classes,
                          const std::vector<std::string>& imports,
                          const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string init;
  for (const auto& m : imports) init += "import " + m + "\n";
  init += "class N:\n    @classmethod\n    def INPUT_TYPES(cls):\n        return {'required': {}}\n"
          "    RETURN_TYPES = ()\n\nNODE_CLASS_MAPPINGS = {";
  for (const auto& c : classes) init += "'" + c + "': N, ";
  init += "}\n";
  std::vector<std::pair<std::string, std::string>> entries;
  std::string prefix = top.empty() ? "" : top + "/";
  // The prefix ends in a slash, which is what makes zip_bytes() write it as a folder entry.
  if (!top.empty()) entries.emplace_back(prefix, "");
  entries.emplace_back(prefix + "__init__.py", init);
  for (const auto& [name, content] : extra) entries.emplace_back(prefix + name, content);
  return zip_bytes(entries);
}

// Hyphens separate the fields of a wheel's file name, so those in the project key become
// underscores: "Foo.Bar" at "1.0" gives "foo_bar-1.0-py3-none-any.whl". The version is used
// exactly as passed.
std::string wheel_file_name(const std::string& name, const std::string& version) {
  std::string n = python_project_key(name);
  std::replace(n.begin(), n.end(), '-', '_');
  return n + "-" + version + "-py3-none-any.whl";
}

std::string fake_wheel(const std::string& name, const std::string& version, const std::string& module,
                       const std::string& source, const std::vector<std::string>& requires_dist) {
  std::string n = python_project_key(name);
  std::replace(n.begin(), n.end(), '-', '_');
  const std::string info = n + "-" + version + ".dist-info/";
  // The metadata keeps the name as the caller wrote it; only the .dist-info folder uses the
  // normalised form, matching wheel_file_name().
  std::string metadata = "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n";
  for (const auto& r : requires_dist) metadata += "Requires-Dist: " + r + "\n";
  std::vector<std::pair<std::string, std::string>> files = {
      {module + "/__init__.py", source},
      {info + "METADATA", metadata},
      {info + "WHEEL", "Wheel-Version: 1.0\nGenerator: tessarix-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"},
  };
  // RECORD is made last because it lists the hash and size of each file above.
  std::string record;
  for (const auto& [path, content] : files) {
    record += path + ",sha256=" + base64(digest(content, EVP_sha256()), true) + "," +
              std::to_string(content.size()) + "\n";
  }
  // RECORD cannot hold its own hash, so its line leaves the hash and size fields empty.
  record += info + "RECORD,,\n";
  files.emplace_back(info + "RECORD", record);
  return zip_bytes(files);
}

std::string md5_base64(const std::string& bytes) { return base64(digest(bytes, EVP_md5()), false); }

std::string sha256_hex_of(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that the shift gives an index from 0 to 15; a negative char
  // would index before the table. Byte 0xAF becomes "af".
  for (unsigned char c : digest(bytes, EVP_sha256())) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

FakeRegistry::FakeRegistry() {
  // The handler captures `this` and reads the tables. http_ is declared last in the class, so it
  // is destroyed before them.
  http_.route("*", testkit::Match::prefix("/"), [this](const RecordedRequest& r) { return answer(r); });
}

FakeRegistryPack& FakeRegistry::add_pack(std::string id, std::string name, std::string repository) {
  std::lock_guard lock(mu_);
  FakeRegistryPack p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.repository = std::move(repository);
  packs_.push_back(std::move(p));
  // push_back on a deque does not move its elements, so this reference survives later add_pack()
  // calls. Tests add versions through it.
  return packs_.back();
}

FakeRegistryPack& FakeRegistry::pack(const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto& p : packs_) {
    if (p.id == id) return p;
  }
  // An unknown id throws, so a misspelt one in a test shows up at once.
  throw std::runtime_error("no fake pack " + id);
}

void FakeRegistry::set_node_map(std::optional<std::string> body) {
  std::lock_guard lock(mu_);
  node_map_ = std::move(body);
}

void FakeRegistry::add_github_archive(const std::string& repository, const std::string& revision,
                                      std::string bytes) {
  std::lock_guard lock(mu_);
  // The key has the shape of the request path, such as "/Owner/Foo/zip/main", and answer()
  // compares it with the path undecoded and case-sensitively.
  github_["/" + repository + "/zip/" + revision] = std::move(bytes);
}

void FakeRegistry::add_wheel(const std::string& name, const std::string& version, std::string bytes,
                             bool with_hash) {
  std::lock_guard lock(mu_);
  std::string file = wheel_file_name(name, version);
  // Adding the same name and version twice lists the file twice, while both links serve the newest
  // bytes, because the bytes are keyed by file name.
  wheels_[python_project_key(name)].emplace_back(file, with_hash);
  wheel_bytes_[file] = std::move(bytes);
}

// Gives an empty string for an unknown pack. The version is not checked, and a version's own
// download_url is ignored here.
std::string FakeRegistry::archive_url(const std::string& id, const std::string& version) {
  std::lock_guard lock(mu_);
  for (const auto& p : packs_) {
    if (p.id == id) return base_url() + "/" + p.publisher + "/" + id + "/" + version + "/node.zip";
  }
  return {};
}

std::vector<std::string> FakeRegistry::paths() const {
  std::vector<std::string> out;
  for (const auto& r : http_.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

json::Value FakeRegistry::node_json(const FakeRegistryPack& p) const {
  json::Value j = {{"id", p.id},
                   {"name", p.name},
                   {"repository", p.repository},
                   {"publisher", {{"id", p.publisher}, {"status", p.publisher_status}}}};
  // An empty status leaves the field out of the reply altogether.
  if (!p.status.empty()) j["status"] = p.status;
  return j;
}

Reply FakeRegistry::answer(const RecordedRequest& r) {
  // Held until the reply is built, since the lambdas below return pointers into the tables. The
  // mutex is not recursive, so nothing called from here may use pack(), archive_url() or another
  // method that locks it.
  std::lock_guard lock(mu_);
  const std::vector<std::string> parts = split(r.path);
  auto find_pack = [&](const std::string& id) -> FakeRegistryPack* {
    for (auto& p : packs_) {
      if (p.id == id) return &p;
    }
    return nullptr;
  };
  auto find_version = [](FakeRegistryPack& p, const std::string& v) -> FakeRegistryVersion* {
    for (auto& x : p.versions) {
      if (x.version == v) return &x;
    }
    return nullptr;
  };
  auto version_json = [&](const FakeRegistryPack& p, const FakeRegistryVersion& v) {
    json::Value j = {{"version", v.version}, {"status", v.status}, {"deprecated", v.deprecated}, {"node_id", p.id},
                     {"dependencies", v.dependencies}};
    // The default address has the form that the node.zip route below takes apart, so the two must
    // change together.
    if (!v.no_archive)
      j["downloadUrl"] =
          v.download_url.value_or(base_url() + "/" + p.publisher + "/" + p.id + "/" + v.version + "/node.zip");
    return j;
  };

  if (!parts.empty() && parts[0] == "nodes") {
    // Tested before the pack lookup, so "search" is never taken for a pack id here.
    if (parts.size() == 2 && parts[1] == "search") {
      std::string text = decode(r.query_param("search").value_or(""));
      std::transform(text.begin(), text.end(), text.begin(), ::tolower);
      json::Value nodes = json::Value::array();
      for (const auto& p : packs_) {
        std::string hay = p.id + " " + p.name + " " + p.repository;
        std::transform(hay.begin(), hay.end(), hay.begin(), ::tolower);
        // Loose like the real search: the text in the pack's fields, or the
        // pack's id in the text.
        if (hay.find(text) != std::string::npos || text.find(p.id) != std::string::npos) nodes.push_back(node_json(p));
      }
      return Reply::json(200, json::Value{{"nodes", nodes}}.dump());
    }
    FakeRegistryPack* p = parts.size() >= 2 ? find_pack(parts[1]) : nullptr;
    if (p == nullptr) return not_found();
    if (parts.size() == 2) return Reply::json(200, node_json(*p).dump());
    if (parts.size() == 3 && parts[2] == "versions") {
      json::Value list = json::Value::array();
      for (const auto& v : p->versions) list.push_back(version_json(*p, v));
      return Reply::json(200, list.dump());
    }
    if (parts.size() == 3 && parts[2] == "install") {
      // There is no fallback to a latest version: without the parameter the lookup is for an empty
      // version string.
      FakeRegistryVersion* v = find_version(*p, decode(r.query_param("version").value_or("")));
      if (v == nullptr) return not_found();
      return Reply::json(200, version_json(*p, *v).dump());
    }
    if (parts.size() == 5 && parts[2] == "versions" && parts[4] == "comfy-nodes") {
      FakeRegistryVersion* v = find_version(*p, parts[3]);
      if (v == nullptr || v->no_class_index) return not_found();
      json::Value list = json::Value::array();
      // Classes with an explicit policy come first, then node_classes as active. Both lists are
      // sent when both are filled.
      for (const auto& [c, policy] : v->classes) list.push_back({{"comfy_node_name", c}, {"policy", policy}});
      for (const auto& c : v->node_classes) list.push_back({{"comfy_node_name", c}, {"policy", "ComfyNodePolicyActive"}});
      return Reply::json(200, json::Value{{"comfy_nodes", list}}.dump());
    }
    return not_found();
  }
  if (r.path == "/Comfy-Org/ComfyUI-Manager/main/extension-node-map.json") {
    return node_map_ ? Reply::json(200, *node_map_) : not_found();
  }
  if (parts.size() == 4 && parts[3] == "node.zip") {
    FakeRegistryPack* p = find_pack(parts[1]);
    FakeRegistryVersion* v = p ? find_version(*p, parts[2]) : nullptr;
    // The publisher in the path must match the pack's current one, so changing it makes earlier
    // addresses answer 404.
    if (v == nullptr || p->publisher != parts[0]) return not_found();
    if (v->redirect_to) return Reply::empty(302).header("Location", *v->redirect_to);
    Reply reply = Reply::bytes(200, r.method == "HEAD" ? "" : v->archive, "application/zip");
    // A HEAD reply has no body, so the length is set by hand to tell the client the archive's real
    // size.
    if (r.method == "HEAD") reply.content_length = v->archive.size();
    // Sent for HEAD and GET alike. Setting wrong_md5 lets a test serve intact bytes under a
    // mismatching checksum.
    if (v->publish_md5) reply.header("x-goog-hash", "crc32c=AAAAAA==, md5=" + v->wrong_md5.value_or(md5_base64(v->archive)));
    return reply;
  }
  if (auto g = github_.find(r.path); g != github_.end()) {
    Reply reply = Reply::bytes(200, r.method == "HEAD" ? "" : g->second, "application/zip");
    if (r.method == "HEAD") reply.content_length = g->second.size();
    return reply;
  }
  // Accepts the address with or without its trailing slash, which adds an empty third segment. The
  // name is normalised again, so "/simple/Foo_Bar/" and "/simple/foo-bar/" give the same list.
  if (parts.size() >= 2 && parts[0] == "simple") {
    auto w = wheels_.find(python_project_key(parts[1]));
    if (w == wheels_.end()) return not_found();
    std::string html = "<!DOCTYPE html><html><body>\n";
    for (const auto& [file, hash] : w->second) {
      // The hash travels as the link's fragment and is computed from the stored bytes at request
      // time. A wheel added with with_hash false gets a bare link.
      html += "<a href=\"/wheels/" + file + (hash ? "#sha256=" + sha256_hex_of(wheel_bytes_[file]) : "") + "\">" +
              file + "</a><br/>\n";
    }
    html += "</body></html>\n";
    return Reply::bytes(200, html, "text/html");
  }
  if (parts.size() == 2 && parts[0] == "wheels") {
    auto b = wheel_bytes_.find(parts[1]);
    if (b == wheel_bytes_.end()) return not_found();
    return Reply::bytes(200, b->second, "application/octet-stream");
  }
  return not_found();
}

}  // namespace tessarix::fakes
