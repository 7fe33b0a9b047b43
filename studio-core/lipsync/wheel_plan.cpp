/*
 * Decides which Python wheel addresses may be downloaded and answers pip's requests for wheels
 * during its dry run. Addresses from pip's report and from request files alike pass through
 * parse_wheel_url and new_wheel_entry, so a WheelEntry made here has a checked host, a plain file
 * name and a well-formed digest. A request goes one step further: PypiVerifier takes digest and
 * size from the index's JSON API before download_wheel fetches the file, and then writes its local
 * address back to the hand-off directory.
 */
#include "studio-core/lipsync/wheel_plan.h"

#include <algorithm>
#include <system_error>

#include "core/errors/system_error.h"
#include "core/text/text.h"
#include "studio-core/workflows/workflow_store.h"
#include "core/json/json.h"
#include "studio-core/downloads/wheel_fetch.h"
#include "studio-core/files/file_io.h"
#include "studio-core/files/paths.h"
#include "studio-core/lipsync/pip_runner.h"
#include "studio-core/lipsync/staging.h"

namespace tessarix::studio {

namespace {

namespace fs = std::filesystem;

// Shared by both JSON inputs: the report holds it as archive_info.hashes, the index reply as
// digests.
struct Hashes {
  std::string sha256;
  bool operator==(const Hashes&) const = default;
};
struct ArchiveInfo {
  Hashes hashes;
  bool operator==(const ArchiveInfo&) const = default;
};
struct WheelSource {
  std::string url;
  ArchiveInfo archive_info;
  bool operator==(const WheelSource&) const = default;
};
struct InstallItem {
  WheelSource download_info;
  bool operator==(const InstallItem&) const = default;
};
struct PipReport {
  std::string version;
  std::vector<InstallItem> install;
  bool operator==(const PipReport&) const = default;
};
struct PypiArtifact {
  std::string url;
  std::string filename;
  Hashes digests;
  std::uint64_t size = 0;
  bool operator==(const PypiArtifact&) const = default;
};
struct PypiRelease {
  std::vector<PypiArtifact> urls;
  bool operator==(const PypiRelease&) const = default;
};

template <class T>
using Decl = json::Record<T>;
// Defined ahead of the codecs because its one member is a plain string; the other records nest
// record types and wait for their codecs. The static is built on the first call, so the returned
// reference stays valid.
const Decl<Hashes>& hashes_record() {
  static const auto d = Decl<Hashes>("Hashes").required("sha256", &Hashes::sha256);
  return d;
}
const Decl<ArchiveInfo>& archive_info_record();
const Decl<WheelSource>& wheel_source_record();
const Decl<InstallItem>& install_item_record();
const Decl<PipReport>& pip_report_record();
const Decl<PypiArtifact>& pypi_artifact_record();
const Decl<PypiRelease>& pypi_release_record();

}  // namespace
}  // namespace tessarix::studio

namespace tessarix::json {
// A specialisation must be declared before anything instantiates Codec for its type, and in the
// template's own namespace. A new record needs a declaration above, a line here and a definition
// below.
#define TX_PLAN_RECORD(T, decl) \
  template <>                   \
  struct Codec<studio::T> : RecordCodec<studio::T, &studio::decl> {}
TX_PLAN_RECORD(Hashes, hashes_record);
TX_PLAN_RECORD(ArchiveInfo, archive_info_record);
TX_PLAN_RECORD(WheelSource, wheel_source_record);
TX_PLAN_RECORD(InstallItem, install_item_record);
TX_PLAN_RECORD(PipReport, pip_report_record);
TX_PLAN_RECORD(PypiArtifact, pypi_artifact_record);
TX_PLAN_RECORD(PypiRelease, pypi_release_record);
#undef TX_PLAN_RECORD
}  // namespace tessarix::json

namespace tessarix::studio {
namespace {

const Decl<ArchiveInfo>& archive_info_record() {
  static const auto d = Decl<ArchiveInfo>("ArchiveInfo").required("hashes", &ArchiveInfo::hashes);
  return d;
}
const Decl<WheelSource>& wheel_source_record() {
  static const auto d = Decl<WheelSource>("WheelSource")
                            .required("url", &WheelSource::url)
                            .required("archive_info", &WheelSource::archive_info);
  return d;
}
const Decl<InstallItem>& install_item_record() {
  static const auto d = Decl<InstallItem>("InstallItem").required("download_info", &InstallItem::download_info);
  return d;
}
const Decl<PipReport>& pip_report_record() {
  static const auto d =
      Decl<PipReport>("PipReport").required("version", &PipReport::version).required("install", &PipReport::install);
  return d;
}
const Decl<PypiArtifact>& pypi_artifact_record() {
  static const auto d = Decl<PypiArtifact>("PypiArtifact")
                            .required("url", &PypiArtifact::url)
                            .required("filename", &PypiArtifact::filename)
                            .required("digests", &PypiArtifact::digests)
                            .required("size", &PypiArtifact::size);
  return d;
}
const Decl<PypiRelease>& pypi_release_record() {
  static const auto d = Decl<PypiRelease>("PypiRelease").required("urls", &PypiRelease::urls);
  return d;
}

}  // namespace
}  // namespace tessarix::studio

namespace tessarix::studio {

namespace {

// A slash, percent sign, space or non-ASCII byte fails, so an accepted name is a single path
// component. An empty name passes here and is refused by the caller's length check.
bool wheel_name_chars(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '_';
  });
}

// The configured file host as scheme, host and port.
bool on_file_host(const http::WebUrl& u) {
  // If the configured host does not parse, no address is accepted.
  auto host = http::parse_web_url(download_endpoints().python_file_host);
  return host && u.scheme == host->scheme && u.host == host->host && u.port == host->port;
}

}  // namespace

// run remembers that the last character was a separator, so a run adds its hyphen once:
// Foo.Bar__baz-Q gives foo-bar-baz-q.
std::string normalize_package_name(std::string_view name) {
  std::string out;
  bool run = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!run) out += '-';
      run = true;
      continue;
    }
    run = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

Result<WheelUrl> parse_wheel_url(std::string_view text) {
  auto parsed = http::read_web_url(text);
  if (!parsed.ok()) return Error(kTextWheelUrlInvalid).because(parsed.error().chain());
  WheelUrl out{std::move(*parsed), {}};
  // Decoded before the checks, so an escape cannot hide a character: a%201-py3-none-any.whl
  // becomes a name with a space and is refused. An empty path leaves the name empty, which fails
  // below.
  if (!out.url.path.empty()) out.file_name = http::percent_decode(out.url.path.back());
  // A query is let through, but a user name, password or fragment is not. The size test refuses a
  // bare .whl with nothing before it.
  bool ok = valid_utf8(out.file_name) && on_file_host(out.url) && out.url.username.empty() && !out.url.password &&
            !out.url.fragment && out.file_name.size() > 4 && out.file_name.ends_with(".whl") &&
            wheel_name_chars(out.file_name);
  if (!ok) return Error(kTextWheelNotPypi);
  return out;
}

Result<WheelEntry> new_wheel_entry(std::string_view url, std::string_view sha256, std::uint64_t size) {
  TX_ASSIGN_OR_RETURN(WheelUrl w, parse_wheel_url(url));
  // A SHA-256 is 32 bytes, so 64 hex digits; either case is taken and lowered below so that equal
  // digests are equal as text.
  if (sha256.size() != 64 || !text::is_hex(sha256, text::HexLetters::any)) return Error(kTextWheelNoDigest);
  std::string lower(sha256);
  for (char& c : lower)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return WheelEntry{std::move(w.url), std::move(w.file_name), std::move(lower), size};
}

Result<std::vector<WheelEntry>> wheels_from_report(std::string_view text) {
  TX_ASSIGN_OR_RETURN(PipReport report, json::read_text<PipReport>(text));
  if (report.version != "1") return Error(kTextPipReportVersion);
  std::vector<WheelEntry> out;
  for (const InstallItem& item : report.install) {
    // One bad item fails the whole plan, so callers get no partial list. The size is 0 because
    // InstallItem reads none from the report.
    TX_ASSIGN_OR_RETURN(WheelEntry e, new_wheel_entry(item.download_info.url,
                                                      item.download_info.archive_info.hashes.sha256, 0));
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::string> download_wheel(const WheelDownloads& ctx, const WheelEntry& entry, const fs::path& destination,
                                   const std::string& label) {
  if (ctx.stop()) return Error(kTextPaused);
  WheelRecord record{entry.address(), entry.file_name, entry.sha256, entry.size};
  auto got = fetch_python_wheel(ctx.cache, record, destination, label, ctx.client, ctx.settings, ctx.stop,
                                [&](const std::string& line, std::uint64_t done, std::uint64_t total,
                                    std::uint64_t rate) { return ctx.progress(line, done, total, rate); });
  if (!got.ok()) return Error("下载 Python 依赖 " + entry.file_name + " 失败").because(got.error().chain());
  return got;
}

// Progress comes first, and its error returns before any request is looked at. The hand-off
// directory must exist, or the iterator's error is returned.
Status PypiVerifier::operator()(std::string_view output) {
  if (auto line = translate_pip_line(output)) TX_TRY(ctx_.progress("检查 Python 依赖 · " + *line, 0, 0, 0));
  // Paths are gathered before serving because serve() adds and removes files in this same
  // directory, and whether a running iterator sees such changes is unspecified.
  std::vector<fs::path> requests;
  std::error_code ec;
  for (fs::directory_iterator it(handoff_, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".request") requests.push_back(it->path());
  if (ec) return system_error(ec, handoff_);
  for (const auto& r : requests) TX_TRY(serve(r));
  return {};
}

// A failure before the request is removed leaves the request file in place and writes no answer.
Status PypiVerifier::serve(const fs::path& request) {
  TX_ASSIGN_OR_RETURN(std::string text, read_file_capped(request, 64 * 1024));
  TX_ASSIGN_OR_RETURN(std::string address, json::read_text<std::string>(text));
  TX_ASSIGN_OR_RETURN(WheelUrl wheel, parse_wheel_url(address));
  std::size_t dash = wheel.file_name.find('-');
  if (dash == std::string::npos) return Error(kTextWheelNoVersion);
  std::string name = normalize_package_name(wheel.file_name.substr(0, dash));
  // For soundfile-0.13.1-py3-none-any.whl the hyphens are at 9 and 16, so 16 - 9 - 1 = 6
  // characters from position 10 give 0.13.1.
  std::string version = wheel.file_name.substr(dash + 1, wheel.file_name.find('-', dash + 1) - dash - 1);

  std::string api = download_endpoints().python_json_api;
  while (!api.empty() && api.back() == '/') api.pop_back();
  http::Request req;
  req.url = api + "/pypi/" + http::percent_encode_segment(name) + "/" + http::percent_encode_segment(version) + "/json";
  req.max_body_bytes = kMaxIndexReply;
  TX_ASSIGN_OR_RETURN(http::Response reply, ctx_.client.send(req));
  TX_ASSIGN_OR_RETURN(PypiRelease release, json::read_text<PypiRelease>(reply.body));
  // Both addresses are compared in serialised form, so spellings that parsing normalises do not
  // matter. Address and file name must match the same artifact, or its digest would describe
  // another file.
  const std::string wanted = wheel.url.serialize();
  const PypiArtifact* found = nullptr;
  for (const auto& a : release.urls) {
    auto u = http::parse_web_url(a.url);
    if (u && u->serialize() == wanted && a.filename == wheel.file_name) {
      found = &a;
      break;
    }
  }
  if (!found) return Error("PyPI 未发布可校验的 " + wheel.file_name);
  TX_ASSIGN_OR_RETURN(WheelEntry entry, new_wheel_entry(address, found->digests.sha256, found->size));
  TX_ASSIGN_OR_RETURN(std::string local, download_wheel(ctx_, entry, wheels_, "下载 Python 依赖"));

  // The answer appears whole: written aside, then moved to a name that must
  // not exist yet.
  fs::path tmp = handoff_ / staging_name();
  // The temporary file lies beside the result because a hard link cannot cross file systems.
  TX_TRY(write_file_durably(tmp, local));
  std::error_code ec;
  // A request that cannot be removed gets no result: the link is made only when ec is clear.
  fs::remove(request, ec);
  fs::path result = request;
  result.replace_extension(".result");
  if (!ec) {
    fs::create_hard_link(tmp, result, ec);  // fails when the name exists: no replacing move
  }
  std::error_code ignored;
  fs::remove(tmp, ignored);
  if (ec) return system_error(ec, result);
  return {};
}

}  // namespace tessarix::studio
