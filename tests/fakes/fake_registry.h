// Loopback stand-ins for the node-pack peers: the Comfy Registry API with its
// archive host, ComfyUI-Manager's node map on the raw-file host, GitHub's
// archive host, and a PEP 503 simple index serving wheels built here. All
// live on one FakeHttpServer (their paths never collide); point the
// registry endpoints at base_url().
//
//   FakeRegistry reg;
//   auto& p = reg.add_pack("comfyui-foo", "Foo", "https://github.com/Owner/Foo");
//   p.versions.push_back({"1.0.0", fake_pack_zip("Foo", {"FooNode"})});
//   set_registry_endpoints_override(reg.endpoints());
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "tests/testkit/fake_http_server.h"

namespace tessarix::fakes {

// A ZIP of the given (name, content) entries; names ending in "/" are folders.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& entries);
// A node pack archive: `<top>/__init__.py` registering each class (with an
// `import <module>` at the top for every module named), plus `extra` files.
std::string fake_pack_zip(const std::string& top, const std::vector<std::string>& classes,
                          const std::vector<std::string>& imports = {},
                          const std::vector<std::pair<std::string, std::string>>& extra = {});
// A pure-Python wheel holding `<module>/__init__.py` with `source`.
std::string fake_wheel(const std::string& name, const std::string& version, const std::string& module,
                       const std::string& source, const std::vector<std::string>& requires_dist = {});
std::string wheel_file_name(const std::string& name, const std::string& version);
// A Python project's name as a simple index keys it: lower case, each run of
// "-", "_" and "." one "-".
std::string python_project_key(const std::string& name);
// Standard Base64 of the MD5 digest, as the archive host publishes it.
std::string md5_base64(const std::string& bytes);
std::string sha256_hex_of(const std::string& bytes);

struct FakeRegistryVersion {
  std::string version;
  std::string archive;  // node.zip bytes
  std::string status = "NodeVersionStatusActive";
  bool deprecated = false;
  std::vector<std::string> dependencies;
  std::vector<std::pair<std::string, std::string>> classes;  // (class, policy); empty: from `node_classes`
  std::vector<std::string> node_classes;                     // all active
  // Faults.
  bool no_archive = false;          // the install reply has no downloadUrl
  bool no_class_index = false;      // comfy-nodes answers 404
  bool publish_md5 = true;          // x-goog-hash md5 on the archive host
  std::optional<std::string> wrong_md5;  // publish this instead of the real one
  std::optional<std::string> download_url;  // replaces the official address
  std::optional<std::string> redirect_to;   // the archive host answers 302 there
};

struct FakeRegistryPack {
  std::string id;
  std::string name;
  std::string repository;
  std::string publisher = "pub";
  std::string status = "NodeStatusActive";
  std::string publisher_status = "PublisherStatusActive";
  std::vector<FakeRegistryVersion> versions;  // in the registry's order
};

class FakeRegistry {
 public:
  FakeRegistry();
  FakeRegistryPack& add_pack(std::string id, std::string name, std::string repository);
  FakeRegistryPack& pack(const std::string& id);
  // Replaces the raw-file host's extension-node-map.json (nullopt: 404).
  void set_node_map(std::optional<std::string> body);
  // A GitHub archive of `repository` at `revision`.
  void add_github_archive(const std::string& repository, const std::string& revision, std::string bytes);
  // A wheel on the simple index (its name normalised for the listing).
  void add_wheel(const std::string& name, const std::string& version, std::string bytes, bool with_hash = true);

  std::string base_url() const { return http_.base_url(); }
  // The official download address of a version.
  std::string archive_url(const std::string& id, const std::string& version);
  testkit::FakeHttpServer& http() { return http_; }
  // Paths requested so far, in order.
  std::vector<std::string> paths() const;

 private:
  testkit::Reply answer(const testkit::RecordedRequest& r);
  json::Value node_json(const FakeRegistryPack& p) const;
  std::mutex mu_;
  std::deque<FakeRegistryPack> packs_;  // references stay valid
  std::optional<std::string> node_map_;
  std::map<std::string, std::string> github_;  // path -> bytes
  std::map<std::string, std::vector<std::pair<std::string, bool>>> wheels_;  // name -> (file, hash)
  std::map<std::string, std::string> wheel_bytes_;  // file -> bytes
  testkit::FakeHttpServer http_;
};

}  // namespace tessarix::fakes
