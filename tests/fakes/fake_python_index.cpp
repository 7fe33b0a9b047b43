/*
 * Answers Python package index requests from wheels held in memory. One server lists a project's
 * wheels, as a simple HTML page or as JSON for one version, and a second server hands out the
 * bytes under /packages/. Tests add wheels first, then read back the paths asked for and the
 * number of downloads. The request handlers and the test-facing methods share this state under one
 * mutex.
 */
#include "core/json/value.h"
#include "tests/fakes/fake_python_index.h"

#include "tests/fakes/fake_registry.h"

namespace tessarix::fakes {

namespace {

// Drops the query and empty segments, so "/simple/foo/?x=1" gives {"simple", "foo"} with or
// without the trailing slash.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path.substr(0, path.find('?'))) {
    if (c == '/') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

// Both handlers capture this, so the object must stay at its address while the servers run.
FakePythonIndex::FakePythonIndex() {
  index_.route("GET", testkit::Match::prefix("/"), [this](const testkit::RecordedRequest& r) { return answer(r); });
  files_.route("GET", testkit::Match::prefix("/packages/"), [this](const testkit::RecordedRequest& r) {
    std::string file = r.path.substr(std::string("/packages/").size());
    std::lock_guard lock(mu_);
    for (const auto& [project, wheels] : by_project_)
      for (const auto& w : wheels)
        if (w.file == file) {
          // Counts only files that were found; a 404 leaves the number unchanged.
          ++downloads_;
          return testkit::Reply::bytes(200, w.bytes, "application/octet-stream");
        }
    return testkit::Reply::text(404, "no such file");
  });
}

void FakePythonIndex::add_wheel(const std::string& name, const std::string& version, std::string bytes) {
  std::lock_guard lock(mu_);
  // Adding the same name and version twice keeps both entries: both are listed, but a download
  // gets the first one's bytes.
  by_project_[python_project_key(name)].push_back({name, version, wheel_file_name(name, version), std::move(bytes)});
}

// Changes the address in the JSON reply only; the simple page keeps the real one, and the digests
// and size still describe the real wheel.
void FakePythonIndex::misreport_address(const std::string& file, std::string url) {
  std::lock_guard lock(mu_);
  misreported_[file] = std::move(url);
}

std::vector<std::string> FakePythonIndex::index_paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

std::size_t FakePythonIndex::file_downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

testkit::Reply FakePythonIndex::answer(const testkit::RecordedRequest& r) {
  std::lock_guard lock(mu_);
  // Recorded before any matching, so requests that end in 404 appear in index_paths() too.
  paths_.push_back(r.path);
  auto parts = segments(r.path);
  if (parts.size() == 2 && parts[0] == "simple") {
    auto it = by_project_.find(parts[1]);
    if (it == by_project_.end()) return testkit::Reply::text(404, "not found");
    std::string html = "<!DOCTYPE html><html><body>\n";
    for (const auto& w : it->second)
      html += "<a href=\"" + file_url(w.file) + "#sha256=" + sha256_hex_of(w.bytes) + "\">" + w.file + "</a>\n";
    html += "</body></html>\n";
    return testkit::Reply::bytes(200, html, "text/html");
  }
  if (parts.size() == 4 && parts[0] == "pypi" && parts[3] == "json") {
    // The JSON API finds a project under its normalised name only.
    auto it = by_project_.find(parts[1]);
    if (it == by_project_.end()) return testkit::Reply::json(404, R"({"message":"Not Found"})");
    json::Value urls = json::Value::array();
    for (const auto& w : it->second) {
      // Versions are compared as text, so "1.0" does not match "1.0.0". A known project with no
      // matching version still gets a 200, with an empty urls list.
      if (w.version != parts[2]) continue;
      auto lie = misreported_.find(w.file);
      urls.push_back({{"url", lie != misreported_.end() ? lie->second : file_url(w.file)},
                      {"filename", w.file},
                      {"digests", {{"sha256", sha256_hex_of(w.bytes)}, {"md5", md5_base64(w.bytes)}}},
                      {"size", w.bytes.size()},
                      {"packagetype", "bdist_wheel"}});
    }
    return testkit::Reply::json(200, json::Value{{"info", {{"name", parts[1]}}}, {"urls", urls}}.dump());
  }
  return testkit::Reply::text(404, "not found");
}

}  // namespace tessarix::fakes
