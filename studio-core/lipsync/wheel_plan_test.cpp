/*
 * Tests the wheel rules and the hand-off with pip against a loopback Python index, along with a
 * few text helpers of the same install. PythonIndexEndpoints comes first where addresses are
 * checked, since the accepted host is that index's own. The Handoff fixture plays pip's part: it
 * drops a request file into a scratch directory, the verifier is called with some pip output, and
 * the tests then look at the answer file, the wheel directory and the paths the index was asked
 * for.
 */
#include "studio-core/lipsync/wheel_plan.h"

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "studio-core/lipsync/pip_runner.h"
#include "studio-core/lipsync/python_deps.h"
#include "studio-core/testing/lipsync_testing.h"
#include "studio-core/testing/test_support.h"

namespace tessarix::studio {
namespace {

namespace fs = std::filesystem;
using testing::PythonIndexEndpoints;

TEST(LipsyncWheelPlan, OnlyPlainWheelsFromTheFileHost) {
  PythonIndexEndpoints p;
  const std::string host = p.index.file_host_url();
  const std::string ok = host + "/packages/soundfile-0.13.1-py3-none-any.whl";
  EXPECT_EQ(parse_wheel_url(ok)->file_name, "soundfile-0.13.1-py3-none-any.whl");
  EXPECT_TRUE(parse_wheel_url(ok + "?x=1").ok());
  auto port = http::parse_web_url(host)->port;
  // In order: another host, the next port, a user name, a fragment, a source archive, an escaped
  // space and an empty last segment. They parse as URLs, so the refusal comes from the wheel
  // rules.
  const std::string refused[] = {
      "https://files.example.org/packages/a-1-py3-none-any.whl",
      "http://127.0.0.1:" + std::to_string(*port + 1) + "/packages/a-1-py3-none-any.whl",
      "http://user@127.0.0.1:" + std::to_string(*port) + "/packages/a-1-py3-none-any.whl",
      ok + "#sha256=00",
      host + "/packages/a-1.tar.gz",
      host + "/packages/a%201-py3-none-any.whl",
      host + "/packages/",
  };
  for (const auto& url : refused) EXPECT_EQ(parse_wheel_url(url).error().text(), kTextWheelNotPypi) << url;
  // This is no URL at all, so parsing fails first and gives its own text.
  EXPECT_EQ(parse_wheel_url("::").error().text(), kTextWheelUrlInvalid);

  EXPECT_EQ(new_wheel_entry(ok, std::string(64, 'A'), 5)->sha256, std::string(64, 'a'));
  // One digit short, the right length with a letter outside hex, and empty.
  for (std::string bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string()})
    EXPECT_EQ(new_wheel_entry(ok, bad, 0).error().text(), kTextWheelNoDigest) << bad;
}

TEST(LipsyncWheelPlan, ReportsGiveTheirWheelsInOrder) {
  PythonIndexEndpoints p;
  auto item = [&](const std::string& file, const std::string& sha) {
    return R"({"download_info":{"url":")" + p.index.file_url(file) + R"(","archive_info":{"hashes":{"sha256":")" +
           sha + R"("}}},"metadata":{}})";
  };
  const std::string a = std::string(64, 'a'), b = std::string(64, 'b');
  // b is listed before a, so a plan sorted by name would fail. The members pip_version and
  // metadata show that names the records do not declare are accepted.
  auto plan = wheels_from_report(R"({"version":"1","pip_version":"23","install":[)" + item("b-1-py3-none-any.whl", b) +
                                 "," + item("a-2-py3-none-any.whl", a) + "]}");
  ASSERT_TRUE(plan.ok()) << plan.error().chain();
  ASSERT_EQ(plan->size(), 2u);
  EXPECT_EQ((*plan)[0].file_name, "b-1-py3-none-any.whl");
  EXPECT_EQ((*plan)[1].sha256, a);
  EXPECT_TRUE(wheels_from_report(R"({"version":"1","install":[]})")->empty());
  EXPECT_EQ(wheels_from_report(R"({"version":"2","install":[]})").error().text(), kTextPipReportVersion);
  // The version has to be the text 1; the number does not read as a string member.
  EXPECT_FALSE(wheels_from_report(R"({"version":1,"install":[]})").ok());
  EXPECT_FALSE(wheels_from_report(R"({"version":"1","install":[]} trailing)").ok());
  EXPECT_EQ(wheels_from_report(R"({"version":"1","install":[)" + item("c-1.tar.gz", a) + "]}").error().text(),
            kTextWheelNotPypi);
}

TEST(LipsyncWheelPlan, PipLinesTritonRangesAndNames) {
  struct Line {
    std::string text;
    std::optional<std::string> want;
  };
  // The last line that is a known step wins, so Downloading beats Collecting, while an unknown
  // later line changes nothing. A name of 200 characters is cut to 140.
  const Line lines[] = {
      {"Collecting numpy\r\n  Downloading numpy-1.whl (10 MB)\n", "下载 numpy-1.whl (10 MB)"},
      {"WARNING: Retrying (Retry(total=0)) after connection broken\n", "网络重试 (Retry(total=0)) after connection broken"},
      {"Installing collected packages: a, b", "安装 a, b"},
      {"Using cached x.whl\nsomething else\n", "使用缓存 x.whl"},
      {"Collecting " + std::string(200, 'x'), "检查 " + std::string(140, 'x')},
      {"nothing to say\n", std::nullopt},
  };
  for (const auto& l : lines) EXPECT_EQ(translate_pip_line(l.text), l.want) << l.text;

#ifdef _WIN32
  const std::string triton = "triton-windows";
#else
  const std::string triton = "triton";
#endif
  struct Range {
    const char* torch;
    std::optional<std::string> want;
  };
  // Minor versions count as numbers, so the bound after 3.9 is 3.10. A local suffix such as +cu128
  // is ignored, and versions outside the supported range or without a numeric minor part give
  // nothing.
  const Range ranges[] = {{"2.7.1+cu128", triton + ">=3.3,<3.4"}, {"2.10.0", triton + ">=3.6,<3.7"},
                          {"2.13.0", triton + ">=3.7,<3.8"},      {"2.15.0", triton + ">=3.9,<3.10"},
                          {"2.3.1", std::nullopt},                {"2.16.0", std::nullopt},
                          {"3.0.0", std::nullopt},                {"2.x", std::nullopt},
                          {"2", std::nullopt}};
  for (const auto& r : ranges) EXPECT_EQ(triton_requirement(r.torch), r.want) << r.torch;
  EXPECT_EQ(torch_version_of("numpy==1\r\ntorch==2.7.1\r\n").value(), "2.7.1");
  EXPECT_EQ(torch_version_of("numpy==1\n").error().text(), "读取不到当前 PyTorch 版本");

  EXPECT_EQ(normalize_package_name("Foo.Bar__baz-Q"), "foo-bar-baz-q");
}

// The serving side of the hand-off, against the loopback index.
struct Handoff {
  // Member order matters: ctx uses s and binds a reference to client, and verifier keeps a
  // reference to ctx. The progress lambda holds this, so a copied fixture would still write to the
  // first one's lines.
  testing::Scratch s;
  PythonIndexEndpoints p;
  http::Client client = *build_download_client(3, 1);
  std::vector<std::string> lines;
  WheelDownloads ctx{s / "cache", [] { return false; },
                     [this](const std::string& m, std::uint64_t, std::uint64_t, std::uint64_t) {
                       lines.push_back(m);
                       return Status();
                     },
                     DownloadSettings{}, client};
  PypiVerifier verifier{ctx, s / "handoff", s / "wheels"};
  Handoff() {
    fs::create_directories(s / "handoff");
    fs::create_directories(s / "wheels");
  }
  fs::path request(const std::string& url, const std::string& ticket = "t1") {
    fs::path r = s / "handoff" / (ticket + ".request");
    // serve() reads the file as one JSON string, so the address is written quoted rather than
    // bare.
    testing::write_file(r, json::write(json::Value(url)));
    return r;
  }
};

TEST(LipsyncWheelPlan, HandoffServesVerifiedWheelsByTheirNormalisedName) {
  Handoff h;
  std::string wheel = fakes::fake_wheel("Sound_File", "0.13.1", "soundfile", "");
  h.p.index.add_wheel("Sound_File", "0.13.1", wheel);
  const std::string file = fakes::wheel_file_name("Sound_File", "0.13.1");
  h.request(h.p.index.file_url(file));
  testing::write_file(h.s / "handoff" / "other.tmp", "left alone");
  ASSERT_TRUE(h.verifier("Collecting soundfile\n").ok());
  EXPECT_EQ(h.lines.front(), "检查 Python 依赖 · 检查 soundfile");
  EXPECT_FALSE(fs::exists(h.s / "handoff" / "t1.request"));
  std::string answer = testing::read_file(h.s / "handoff" / "t1.result");
  EXPECT_EQ(answer, "file://" + (fs::absolute(h.s / "wheels") / file).string());
  EXPECT_EQ(testing::read_file(h.s / "wheels" / file), wheel);
  EXPECT_TRUE(fs::exists(h.s / "handoff" / "other.tmp"));
  auto asked = h.p.index.index_paths();
  // The index is asked under the normalised name, Sound_File giving sound-file, while the wheel
  // keeps its own file name.
  EXPECT_EQ(asked.back(), "/pypi/sound-file/0.13.1/json");

  // Nothing pending: only the step is shown.
  EXPECT_TRUE(h.verifier("").ok());
}

TEST(LipsyncWheelPlan, HandoffRefusesWhatTheIndexDoesNotVouchFor) {
  Handoff h;
  h.p.index.add_wheel("a", "1", fakes::fake_wheel("a", "1", "a", ""));
  const std::string file = fakes::wheel_file_name("a", "1");
  // The index still lists the file name but under another address, so the address comparison is
  // what refuses it.
  h.p.index.misreport_address(file, h.p.index.file_host_url() + "/elsewhere/" + file);
  fs::path r = h.request(h.p.index.file_url(file));
  EXPECT_EQ(h.verifier("").error().text(), "PyPI 未发布可校验的 " + file);
  EXPECT_TRUE(fs::exists(r));  // left for pip's wait
  // A call goes through the pending requests until one fails, so a leftover t1 could fail first
  // and hide the error expected for t2.
  fs::remove(r);

  // Passes the address and name rules, and fails when serve() looks for the hyphen before the
  // version.
  h.request(h.p.index.file_host_url() + "/packages/nohyphen.whl", "t2");
  EXPECT_EQ(h.verifier("").error().text(), kTextWheelNoVersion);
  fs::remove(h.s / "handoff" / "t2.request");

  // An answer already there is never replaced.
  Handoff again;
  again.p.index.add_wheel("b", "1", fakes::fake_wheel("b", "1", "b", ""));
  const std::string b = fakes::wheel_file_name("b", "1");
  again.request(again.p.index.file_url(b));
  testing::write_file(again.s / "handoff" / "t1.result", "earlier");
  EXPECT_FALSE(again.verifier("").ok());
  EXPECT_EQ(testing::read_file(again.s / "handoff" / "t1.result"), "earlier");
}

}  // namespace
}  // namespace tessarix::studio
