// Loopback model hubs: a Hugging Face-style hub (model information with
// `sha` and `siblings`, `resolve/COMMIT/PATH` redirecting to a file host that
// serves ranges), usable as the hub or as its public mirror, and a
// ModelScope-style hub (recursive file listing, file by Revision/FilePath).
//
//   tessarix::fakes::FakeModelHub hf(FakeModelHub::Flavor::hugging_face);
//   std::string c = hf.commit("Qwen/Q", "main", {{"unet/m.safetensors", {.bytes = "..."}}});
//   hf.commit("Qwen/Q", "main", {...});          // the branch moves on; c still serves
//   hf.set_listing_fault(404);                   // every listing answers 404
//
// Faults: an unknown repository or revision answers 404; a file kept outside
// large-file storage (`lfs = false`) has no `lfs` member; `listed_sha256`
// and `listed_size` make the listing disagree with the bytes served.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tests/testkit/fake_http_server.h"

namespace tessarix::fakes {

class FakeModelHub {
 public:
  enum class Flavor { hugging_face, model_scope };
  struct File {
    std::string bytes;
    bool lfs = true;
    std::optional<std::string> listed_sha256 = std::nullopt;
    std::optional<std::uint64_t> listed_size = std::nullopt;
  };

  explicit FakeModelHub(Flavor flavor);
  FakeModelHub(const FakeModelHub&) = delete;
  FakeModelHub& operator=(const FakeModelHub&) = delete;

  // The hub itself and the host its downloads are redirected to.
  std::string base_url() const { return hub_.base_url(); }
  std::string file_host_url() const { return files_.base_url(); }

  // A new commit of `repo` ("publisher/name") holding `files`, with `ref`
  // (a branch or tag) moved to it. Returns its 40-digit id.
  std::string commit(const std::string& repo, const std::string& ref, std::map<std::string, File> files);
  // Every listing answers this status (0: none).
  void set_listing_fault(int status);
  // File bodies are written `chunk` bytes at a time with a pause between.
  void set_pacing(std::chrono::milliseconds pause, std::size_t chunk);

  // Listing requests and file bodies served so far.
  std::size_t listings() const;
  std::size_t downloads() const;
  testkit::FakeHttpServer& http() { return hub_; }
  testkit::FakeHttpServer& file_host() { return files_; }
  void stop();

 private:
  struct Commit {
    std::map<std::string, File> files;
  };
  struct Repo {
    std::map<std::string, std::string> refs;
    std::map<std::string, Commit> commits;
  };
  testkit::Reply listing(const std::string& repo, const std::string& revision);
  testkit::Reply download(const std::string& repo, const std::string& revision, const std::string& path,
                          const testkit::RecordedRequest& request, const std::string& raw_path);
  std::optional<File> find(const std::string& repo, const std::string& revision, const std::string& path,
                           std::string* commit_id);

  Flavor flavor_;
  mutable std::mutex mu_;
  std::map<std::string, Repo> repos_;
  int listing_fault_ = 0;
  std::chrono::milliseconds pause_{0};
  std::size_t chunk_ = 16 * 1024;
  std::size_t listings_ = 0;
  std::size_t downloads_ = 0;
  int commits_made_ = 0;
  testkit::FakeHttpServer files_;
  testkit::FakeHttpServer hub_;
};

}  // namespace tessarix::fakes
