// A loopback Python package index as pip and the studio meet it: a PEP 503
// simple index and the JSON API on one server, the wheel files on another
// (the index's file host). Wheels are built by the tests (fake_wheel).
//
//   FakePythonIndex index;
//   index.add_wheel("soundfile", "0.13.1", fake_wheel("soundfile", "0.13.1", "soundfile", ""));
//   endpoints.python_simple_index = index.simple_url();
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/testkit/fake_http_server.h"

namespace tessarix::fakes {

class FakePythonIndex {
 public:
  FakePythonIndex();
  // `name` as the project calls itself; the listing is under its PEP 503 name.
  void add_wheel(const std::string& name, const std::string& version, std::string bytes);
  // The JSON API names this address for the file instead of its own.
  void misreport_address(const std::string& file, std::string url);

  std::string simple_url() const { return index_.base_url() + "/simple"; }
  std::string json_api_url() const { return index_.base_url(); }
  std::string file_host_url() const { return files_.base_url(); }
  std::string file_url(const std::string& file) const { return files_.base_url() + "/packages/" + file; }
  // Paths asked of the index (listings and JSON), in order.
  std::vector<std::string> index_paths() const;
  std::size_t file_downloads() const;

 private:
  testkit::Reply answer(const testkit::RecordedRequest& r);
  struct Wheel {
    std::string name, version, file, bytes;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Wheel>> by_project_;  // normalised name -> wheels
  std::map<std::string, std::string> misreported_;
  std::vector<std::string> paths_;
  std::size_t downloads_ = 0;
  testkit::FakeHttpServer files_;
  testkit::FakeHttpServer index_;
};

}  // namespace tessarix::fakes
