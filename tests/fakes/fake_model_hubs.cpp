/*
 * Serves model listings and file bodies over loopback in two styles, both backed by the same
 * in-memory repositories of refs and commits. A listing resolves a branch, tag or commit id
 * through find() and builds its JSON from the stored files. In the Hugging Face style a download
 * answers with a redirect to the second server, which sends the bytes; in the ModelScope style the
 * hub sends them itself. mu_ guards the repositories, counters and settings, and because find()
 * locks it, callers must not hold it when they call find().
 */
#include "tests/fakes/fake_model_hubs.h"

#include "core/http/web_url.h"
#include "core/json/value.h"
#include "core/util/sha256.h"

namespace tessarix::fakes {
namespace {

using testkit::Match;
using testkit::RecordedRequest;
using testkit::Reply;

// Segments stay percent-encoded, so an escaped slash inside a name does not split it. One leading
// slash is dropped and empty segments are kept: "/a//b" gives "a", "" and "b".
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The decoded form is the key find() looks up, while the raw form goes into a redirect with its
// escapes intact. A `from` past the end gives an empty string, which download() answers with 404.
std::string join(const std::vector<std::string>& parts, std::size_t from, bool decoded) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '/';
    out += decoded ? http::percent_decode(parts[i]) : parts[i];
  }
  return out;
}

std::string query_value(const RecordedRequest& r, const char* key) {
  for (const auto& [k, v] : http::form_decode(r.query))
    if (k == key) return v;
  return {};
}

Reply not_found() { return Reply::json(404, R"({"error":"Repository not found"})"); }

// The bytes, or the range the request asks for as a 206.
Reply serve(const std::string& bytes, const RecordedRequest& request) {
  auto range = request.header("Range");
  if (!range || !range->starts_with("bytes=")) return Reply::bytes(200, bytes, "application/octet-stream");
  std::string spec = range->substr(6);
  // For a 10-byte file "bytes=2-5" gives first 2 and last 5, so 4 bytes; the open-ended "bytes=2-"
  // runs to byte 9.
  auto dash = spec.find('-');
  std::uint64_t first = std::stoull(spec.substr(0, dash));
  std::uint64_t last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : bytes.size() - 1;
  // This also catches an empty file, for which size() - 1 wraps around, so it has to stay ahead of
  // the clamp below.
  if (first >= bytes.size()) return Reply::empty(416);
  last = std::min<std::uint64_t>(last, bytes.size() - 1);
  Reply r = Reply::bytes(206, bytes.substr(first, last - first + 1), "application/octet-stream");
  r.header("Content-Range",
           "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(bytes.size()));
  return r;
}

}  // namespace

FakeModelHub::FakeModelHub(Flavor flavor) : flavor_(flavor) {
  // The file host: /f/PUBLISHER/NAME/COMMIT/PATH...
  files_.route("GET", Match::prefix("/f/"), [this](const RecordedRequest& r) {
    auto p = split(r.path.substr(2));
    if (p.size() < 4) return not_found();
    std::string commit = p[2];
    // `commit` is both the revision passed in and the place the resolved id is written to. That
    // works because find() copies the revision before it writes the id.
    auto file = find(p[0] + "/" + p[1], commit, join(p, 3, true), &commit);
    if (!file) return not_found();
    std::lock_guard lock(mu_);
    // Raised before serve() looks at the range, so each partial request counts, even one answered
    // 416.
    ++downloads_;
    Reply reply = serve(file->bytes, r);
    reply.write_interval = pause_;
    reply.write_size = chunk_;
    return reply;
  });
  if (flavor_ == Flavor::hugging_face) {
    hub_.route("GET", Match::prefix("/api/models/"), [this](const RecordedRequest& r) {
      auto p = split(r.path);  // api models P R revision REV
      if (p.size() != 6 || p[4] != "revision") return not_found();
      return listing(p[2] + "/" + p[3], http::percent_decode(p[5]));
    });
    hub_.route("GET", Match::regex("/[^/]+/[^/]+/resolve/.+"), [this](const RecordedRequest& r) {
      auto p = split(r.path);
      return download(p[0] + "/" + p[1], http::percent_decode(p[3]), join(p, 4, true), r, join(p, 4, false));
    });
  } else {
    hub_.route("GET", Match::prefix("/api/v1/models/"), [this](const RecordedRequest& r) {
      auto p = split(r.path);  // api v1 models P R repo [files]
      if (p.size() == 7 && p[5] == "repo" && p[6] == "files") {
        if (query_value(r, "Recursive") != "true") return Reply::json(400, R"({"Message":"not recursive"})");
        return listing(p[3] + "/" + p[4], query_value(r, "Revision"));
      }
      if (p.size() == 6 && p[5] == "repo")
        return download(p[3] + "/" + p[4], query_value(r, "Revision"), query_value(r, "FilePath"), r, "");
      return not_found();
    });
  }
}

std::string FakeModelHub::commit(const std::string& repo, const std::string& ref, std::map<std::string, File> files) {
  std::lock_guard lock(mu_);
  // The running count is part of the hashed text, so committing the same files to the same ref
  // twice still gives two ids. The earlier commit stays stored and can be fetched by its id after
  // the ref has moved.
  std::string id = util::sha256_hex(repo + "/" + ref + "/" + std::to_string(++commits_made_)).substr(0, 40);
  repos_[repo].refs[ref] = id;
  repos_[repo].commits[id] = Commit{std::move(files)};
  return id;
}

void FakeModelHub::set_listing_fault(int status) {
  std::lock_guard lock(mu_);
  listing_fault_ = status;
}

void FakeModelHub::set_pacing(std::chrono::milliseconds pause, std::size_t chunk) {
  std::lock_guard lock(mu_);
  pause_ = pause;
  chunk_ = chunk;
}

std::size_t FakeModelHub::listings() const {
  std::lock_guard lock(mu_);
  return listings_;
}

std::size_t FakeModelHub::downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

void FakeModelHub::stop() {
  hub_.stop();
  files_.stop();
}

std::optional<FakeModelHub::File> FakeModelHub::find(const std::string& repo, const std::string& revision,
                                                     const std::string& path, std::string* commit_id) {
  std::lock_guard lock(mu_);
  auto r = repos_.find(repo);
  if (r == repos_.end()) return std::nullopt;
  std::string commit = revision;
  if (auto ref = r->second.refs.find(revision); ref != r->second.refs.end()) commit = ref->second;
  auto c = r->second.commits.find(commit);
  if (c == r->second.commits.end()) return std::nullopt;
  *commit_id = commit;
  // An empty path asks only whether the revision exists. listing() takes the empty File as a yes,
  // and download() turns an empty path down itself.
  if (path.empty()) return File{};
  auto f = c->second.files.find(path);
  if (f == c->second.files.end()) return std::nullopt;
  return f->second;
}

Reply FakeModelHub::listing(const std::string& repo, const std::string& revision) {
  std::map<std::string, File> files;
  std::string commit;
  {
    std::lock_guard lock(mu_);
    // Counted before the fault is applied, so failed listings show up in listings() too. The lock
    // ends with this block because find() takes it again.
    ++listings_;
    if (listing_fault_) return Reply::json(listing_fault_, R"({"error":"fault"})");
  }
  if (!find(repo, revision, "", &commit)) return not_found();
  {
    std::lock_guard lock(mu_);
    // Copied out so the JSON is built without the lock. find() has just confirmed both keys, and
    // commits are not removed, so the [] lookups insert nothing.
    files = repos_[repo].commits[commit].files;
  }
  json::OrderedValue list = json::OrderedValue::array();
  for (const auto& [path, f] : files) {
    const std::string sha = f.listed_sha256.value_or(util::sha256_hex(f.bytes));
    const std::uint64_t size = f.listed_size.value_or(f.bytes.size());
    if (flavor_ == Flavor::hugging_face) {
      json::OrderedValue e = {{"rfilename", path}, {"blobId", commit.substr(0, 20)}};
      if (f.lfs) e["lfs"] = {{"sha256", sha}, {"size", size}, {"pointerSize", 134}};
      list.push_back(e);
    } else {
      // Without a slash rfind() gives npos, and adding 1 wraps to 0, so "a.txt" is its own name
      // while "unet/m.safetensors" becomes "m.safetensors".
      list.push_back({{"Name", path.substr(path.rfind('/') + 1)}, {"Path", path}, {"Revision", commit},
                      {"Sha256", sha}, {"Size", size}, {"Type", "blob"}});
    }
  }
  json::OrderedValue body;
  if (flavor_ == Flavor::hugging_face)
    body = {{"_id", "x"}, {"id", repo}, {"sha", commit}, {"siblings", list}};
  else
    body = {{"Code", 200}, {"Data", {{"Files", list}}}, {"Success", true}};
  return Reply::json(200, body.dump());
}

Reply FakeModelHub::download(const std::string& repo, const std::string& revision, const std::string& path,
                             const RecordedRequest& request, const std::string& raw_path) {
  std::string commit;
  auto file = find(repo, revision, path, &commit);
  if (!file || path.empty()) return not_found();
  if (flavor_ == Flavor::model_scope) {
    std::lock_guard lock(mu_);
    ++downloads_;
    return serve(file->bytes, request);
  }
  // The redirect names the resolved commit, not the ref, so a branch that moves before the client
  // follows it does not change the bytes.
  const std::string target = files_.base_url() + "/f/" + repo + "/" + commit + "/" + raw_path;
  return Reply::empty(302).header("Location", target);
}

}  // namespace tessarix::fakes
