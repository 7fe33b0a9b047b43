/*
 * Brings reference images and audio into a staging folder and returns the paths of the staged
 * files. Remote items go through fetch_until, which follows redirects under one deadline and
 * connects to addresses it has checked; local audio is read only from the media-inputs folder.
 * Images are recognised by their leading bytes and fully decoded before they are written. Audio is
 * written first, then a Python child process checks it and converts it to WAV. Limits and hooks
 * come from one shared settings object, and failures come back as issues that the staging
 * functions tie to a request field where one applies.
 */
#include "src/local_api/media/reference_media.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "core/http/address_rule.h"
#include "core/http/client.h"
#include "core/image/image.h"
#include "core/text/text.h"
#include "core/util/test_switches.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "src/local_api/media/field_checks.h"
#include "src/local_api/media/media_request.h"
#include "studio-core/files/paths.h"
#include "studio-core/runtimes/resolve.h"
#include "studio-core/runtimes/runtime_spec.h"

namespace tessarix::local_api {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One mutable instance serves the whole process. Code here reads it at the time of use, so a
// changed limit or hook applies to the next download or probe.
ReferenceMediaSettings& reference_media_settings() {
  static ReferenceMediaSettings settings;
  return settings;
}

std::optional<ReferenceTestPeer> reference_test_peer() {
  auto value = util::test_switch("TESSARIX_MEDIA_TEST_HTTPS");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  // The value splits at the first colon, so the path may hold colons itself: "8443:/tmp/ca.pem"
  // gives port 8443 and that CA file.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned port = 0;
  for (char c : text.substr(0, colon)) {
    // Testing the port before the multiplication keeps it from overflowing, however many digits
    // follow. An empty port stays 0 and is refused below.
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return ReferenceTestPeer{static_cast<std::uint16_t>(port), fs::path(text.substr(colon + 1))};
}

namespace {

Issue download_failed(const char* message, bool retryable) {
  return job_issue("MEDIA_DOWNLOAD_FAILED", message, retryable);
}

Issue too_large() { return job_issue("MEDIA_INVALID", "参考素材最多 32 MiB"); }

// Lists each IPv4 and IPv6 address of the host once, as text. The socket type hint keeps
// getaddrinfo from repeating an address for every protocol, and the search before emplace_back
// drops repeats that remain.
Result<std::vector<std::string>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = getaddrinfo(host.c_str(), "443", &hints, &list); rc != 0) return Error(gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (!inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(list);
  return out;
}

// inet_pton accepts only complete address text, so a host name gives false. IPv6 text must arrive
// without its URL brackets.
bool is_ip_literal(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

using text::ascii_lower;

// Carries one of three outcomes: a body, an issue, or timed_out with both optionals empty. The
// timeout is kept apart so that each caller can word it for its own kind of media; callers test it
// and the issue before they touch the body.
struct Fetched {
  std::optional<std::string> body;
  std::optional<Issue> issue;
  bool timed_out = false;
};

bool location_bytes_ok(std::string_view location) {
  // Bytes are read as unsigned so that values from 0x80 up fail the upper bound instead of turning
  // negative. Tab is the one control character let through.
  for (unsigned char c : location)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// One download under a deadline; each hop resolves, checks and pins anew.
Fetched fetch_until(const std::string& url_text, Clock::time_point deadline) {
  auto checked = check_public_https_url(url_text);
  if (!checked.ok()) return {std::nullopt, checked.issue()};
  ::tessarix::http::WebUrl url = std::move(*checked);
  const auto peer = reference_test_peer();
  const ReferenceMediaSettings& settings = reference_media_settings();
  int redirects = 0;
  for (;;) {
    // An IPv6 host may be written "[::1]" in a URL. Without its brackets it can be recognised as a
    // literal and compared as an address.
    std::string host = url.host;
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(host.begin());
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
    const bool literal = is_ip_literal(host);
    // A literal needs no lookup but still goes through the address check below. The settings hook,
    // when set, replaces the system resolver.
    Result<std::vector<std::string>> addresses =
        literal ? Result<std::vector<std::string>>(std::vector<std::string>{host})
                : settings.resolve ? settings.resolve(host) : system_resolve(host);
    if (!addresses.ok()) return {std::nullopt, download_failed("无法解析素材地址", true)};
    // One address outside the public range refuses the whole host, since the client may connect to
    // any address in the list. An empty list is refused too. Loopback passes only while a test
    // peer is configured.
    bool allowed = !addresses->empty();
    for (const std::string& a : *addresses)
      if (!::tessarix::http::public_address(a) && !(peer && ::tessarix::http::loopback_address(a))) allowed = false;
    if (!allowed) return {std::nullopt, download_failed("素材地址不在允许的公网范围", false)};

    ::tessarix::http::ClientOptions options;
    // The options, and the client built from them, belong to a single hop, so a pin made for one
    // host never carries over to the next.
    options.connect_timeout = settings.connect_timeout;
    options.max_body_bytes = kMaxReferenceBytes;
    const std::string name = ascii_lower(host);
    std::uint16_t port = 443;
    // The URL keeps its own host name while the connection goes to the peer's port. The port
    // variable changes as well, because the pin below must match the port that is really dialled.
    if (peer) {
      port = peer->port;
      options.ca_file = peer->ca_file;
      options.connect_to = {name + ":443:" + name + ":" + std::to_string(port)};
    }
    if (!literal) {
      std::string pin = name + ":" + std::to_string(port) + ":";
      for (std::size_t i = 0; i < addresses->size(); ++i) {
        const std::string& a = (*addresses)[i];
        if (i) pin += ',';
        pin += a.find(':') != std::string::npos ? "[" + a + "]" : a;
      }
      options.resolve = {pin};
    }
    ::tessarix::http::Client client(options);
    ::tessarix::http::Request request;
    request.url = url.serialize();
    // The remaining time is measured after the lookup, so slow name resolution and earlier hops
    // use up the same allowance. The cast drops fractions, so less than one millisecond left
    // already counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {std::nullopt, std::nullopt, true};
    request.total_timeout = left;
    auto response = client.send(request);
    if (!response.ok()) {
      // The transfer's own limit ends it a moment before the deadline.
      if (Clock::now() + std::chrono::milliseconds(100) >= deadline) return {std::nullopt, std::nullopt, true};
      // Interrupted, connect and timeout errors are marked retryable because a later attempt may
      // succeed. A body over the size limit is a fault of the media itself and gets a different
      // issue code.
      switch (::tessarix::http::kind_of(response.error())) {
        case ::tessarix::http::ErrorKind::kTooLarge: return {std::nullopt, too_large()};
        case ::tessarix::http::ErrorKind::kInterrupted: return {std::nullopt, download_failed("素材传输中断", true)};
        case ::tessarix::http::ErrorKind::kConnect:
        case ::tessarix::http::ErrorKind::kTimeout: return {std::nullopt, download_failed("素材下载连接失败", true)};
        default: return {std::nullopt, download_failed("素材下载连接失败", false)};
      }
    }
    int status = response->status;
    // Every 3xx status is handled as a redirect, so one without a usable Location, such as 304,
    // ends as an invalid redirect.
    if (status >= 300 && status <= 399) {
      ++redirects;
      auto location = response->headers.get("Location");
      std::optional<std::string> next;
      // A relative Location is resolved against the URL of this hop, not the one first requested.
      if (location && location_bytes_ok(*location)) next = ::tessarix::http::resolve_url_reference(request.url, *location);
      // The count goes up before this test, so four redirects are followed and the fifth is
      // refused.
      if (!next || redirects >= 5) return {std::nullopt, download_failed("素材下载重定向无效", false)};
      // The target must pass the same URL check as the original address. The loop then resolves
      // and pins its host afresh.
      auto target = check_public_https_url(*next);
      if (!target.ok()) return {std::nullopt, download_failed("素材跳转到不支持的地址", false)};
      url = std::move(*target);
      continue;
    }
    // Only 429 and the 5xx range are marked retryable; a 404, for example, is final.
    if (status < 200 || status > 299)
      return {std::nullopt, download_failed("素材地址返回错误", status == 429 || (status >= 500 && status <= 599))};
    return {std::move(response->body), std::nullopt};
  }
}

// Uses the steady clock, so a change of the system time neither shortens nor extends a download.
Clock::time_point deadline_from_now() { return Clock::now() + reference_media_settings().item_limit; }

bool starts(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

// Leading bytes, with '?' for a byte that may be anything.
bool matches(std::string_view data, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != '?' && data[i] != pattern[i]) return false;
  return true;
}

// Download and format issues are created without knowing which request field they concern. The
// staging functions add it here, on a copy.
Issue with_field(Issue issue, std::string field) {
  issue.field = std::move(field);
  return issue;
}

Issue media_invalid_audio(const char* message) {
  return job_issue("MEDIA_INVALID", message, false, std::string("reference_audio"));
}

// Component-wise prefix of the path as given, where a "." still counts: a
// reference must name the inputs folder plainly before it is resolved.
bool lies_under(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    // This compares names only: a ".." after the folder prefix still passes, and the canonical
    // path check in read_local_reference has to catch it.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Closes the descriptor on every return path of the reader. A negative value means that open
// failed and nothing is owned.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr const char* kOutside = "本机参考音频须位于Tessarin state/media-inputs 目录";
constexpr const char* kUnreadable = "本机参考音频不可读";

// The local file, opened first and then checked: a link swapped in after
// the path was resolved cannot lead the read out of the folder.
Checked<std::string> read_local_reference(studio::Studio& studio, const std::string& reference) {
  const fs::path inputs = studio.data_dir() / "state" / "media-inputs";
  const fs::path given(reference);
  if (!lies_under(given, inputs)) return media_invalid_audio(kOutside);
  // The folder first: a missing folder says where the file belongs.
  std::error_code ec;
  // Both sides are made canonical before they are compared, so a data folder that is itself
  // reached through a link still matches its files.
  fs::path folder = fs::canonical(inputs, ec);
  if (ec) return media_invalid_audio("请先将本机音频放入Tessarin state/media-inputs 目录");
  fs::path canonical = fs::canonical(given, ec);
  if (ec) return media_invalid_audio(kUnreadable);
  if (!studio::path_within(canonical, folder)) return media_invalid_audio(kOutside);
  auto status = fs::symlink_status(canonical, ec);
  if (ec) return media_invalid_audio(kUnreadable);
  // file_size sets ec during this same expression, so ec has to be tested last.
  if (!fs::is_regular_file(status) || fs::file_size(canonical, ec) > kMaxReferenceBytes || ec)
    return media_invalid_audio("参考音频须为不超过 32 MiB 的文件");
  // Runs between the path checks and the open, the interval in which the file can change. The
  // checks on the descriptor below cover that interval.
  if (reference_media_settings().before_open) reference_media_settings().before_open();
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps the open from waiting if
  // a FIFO has taken the file's place. O_CLOEXEC keeps the descriptor out of child processes.
  Fd file{::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return media_invalid_audio(kUnreadable);
  struct stat st {};
  // O_NOFOLLOW says nothing about parent folders, so the path of the opened file is taken from the
  // descriptor and compared with the folder again.
  auto opened = platform::open_file_path(file.fd);
  if (::fstat(file.fd, &st) != 0 || !opened.ok()) return media_invalid_audio(kUnreadable);
  if (!studio::path_within(*opened, folder)) return media_invalid_audio(kOutside);
  // Type and size are tested again on the descriptor, because the earlier answers belong to
  // whatever the path named at that time.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxReferenceBytes)
    return media_invalid_audio("参考音频须为不超过 32 MiB 的文件");
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return media_invalid_audio(kUnreadable);
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file can grow after fstat, so the limit is also applied to the bytes really read. At
    // most one 64 KiB buffer is held beyond it.
    if (bytes.size() > kMaxReferenceBytes) return media_invalid_audio("参考音频最多 32 MiB");
  }
  return bytes;
}

bool write_whole_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the stream state must be read afterwards; a full disk may show
  // up only here. A failed open also ends as false.
  out.close();
  return static_cast<bool>(out);
}

// Reads the source with PyAV, checks it and writes 16-bit 48 kHz PCM of the
// source's channel count; any refusal is a non-zero exit.
constexpr const char* kProbeScript = R"PY(
import sys, wave
import av
src, dst = sys.argv[1], sys.argv[2]
with open(src, "rb") as f:
    head = f.read(16)
if head[0:4] == b"RIFF" and head[8:12] == b"WAVE":
    fmt = "wav"
elif head[0:4] == b"fLaC":
    fmt = "flac"
elif head[4:8] == b"ftyp":
    fmt = "mp4"
elif head[0:3] == b"ID3" or (len(head) > 1 and head[0] == 0xFF and head[1] & 0xE0 == 0xE0):
    fmt = "mp3"
else:
    sys.exit(2)
with av.open(src, format=fmt) as box:
    audio = [s for s in box.streams if s.type == "audio"]
    if len(audio) != 1:
        sys.exit(3)
    stream = audio[0]
    channels = stream.codec_context.channels
    rate = stream.codec_context.sample_rate
    if channels not in (1, 2) or not 8000 <= rate <= 192000:
        sys.exit(4)
    if fmt == "mp4" and (any(s.type == "video" for s in box.streams) or stream.codec_context.name != "aac"):
        sys.exit(5)
    layout = "mono" if channels == 1 else "stereo"
    resampler = av.AudioResampler(format="s16", layout=layout, rate=48000)
    frames = 0
    with wave.open(dst, "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(2)
        out.setframerate(48000)
        def put(chunks):
            global frames
            for chunk in chunks:
                frames += chunk.samples
                if frames > 30 * 48000:
                    sys.exit(6)
                out.writeframes(chunk.to_ndarray().tobytes())
        for frame in box.decode(stream):
            put(resampler.resample(frame))
        put(resampler.resample(None))
    if frames < 48000:
        sys.exit(7)
)PY";

}  // namespace

// Returns the bytes as received, with no check of their format. Its issues name no request field.
Checked<std::string> fetch_reference_media(const std::string& url) {
  Fetched f = fetch_until(url, deadline_from_now());
  if (f.timed_out) return download_failed("素材下载连接失败", true);
  if (f.issue) return *f.issue;
  return std::move(*f.body);
}

// Decides by leading bytes alone, so neither the URL's extension nor the Content-Type plays a
// part. The returned name serves both as the decoder's format and as the staged file's extension.
Checked<std::string> reference_image_format(std::string_view d) {
  if (starts(d, "\x89PNG\r\n\x1a\n")) return std::string("png");
  if (starts(d, "\xFF\xD8\xFF")) return std::string("jpg");
  if (matches(d, "RIFF????WEBP")) return std::string("webp");
  // These signatures only choose a clearer message: a known but unsupported format is told which
  // ones are accepted, anything else is called unrecognised. Entries with zero bytes give their
  // length explicitly, since a view built from a plain literal would stop at the first zero.
  static constexpr std::string_view kRefused[] = {
      "GIF89a", "GIF87a", std::string_view("MM\0*", 4), std::string_view("II*\0", 4), "DDS ", "BM",
      std::string_view("\0\0\1\0", 4), "#?RADIANCE", std::string_view("\0\0??ftypavif", 12), "v/1\x01", "qoif",
      "P1", "P2", "P3", "P4", "P5", "P6", "P7", "farbfeld"};
  for (std::string_view sig : kRefused)
    if (matches(d, sig)) return job_issue("MEDIA_INVALID", "参考图须为 PNG、JPEG 或 WebP");
  return job_issue("MEDIA_INVALID", "无法识别参考图格式");
}

Status decode_reference_image(std::string_view bytes, std::string_view format) {
  // Four bytes a pixel within 128 MiB, refused from the header.
  constexpr std::uint64_t kPixelBudget = (128ull << 20) / 4;
  TX_ASSIGN_OR_RETURN(image::ImageSize size, image::decode_image(bytes, format, kPixelBudget));
  // The pixel budget is 33,554,432, exactly 8192 by 4096, so it does not limit one side alone. A
  // 10000 by 100 image is far below the budget and is refused here.
  if (size.width > 8192 || size.height > 8192) return Error("image larger than 8192 pixels");
  return {};
}

// Fills all ten slots: downloaded images come first, in the order of the URLs, and the imported
// workflow's empty-slot picture takes the rest. The first failure ends the call, and files staged
// before it stay in the staging folder.
Checked<std::array<std::string, 10>> stage_reference_images(studio::Studio& studio,
                                                            const std::vector<std::string>& urls,
                                                            const fs::path& staging) {
  auto source = studio::get_record<std::string>(studio.store(), "workflow-source", media_workflow_id("ideogram-46-dev"),
                                                studio::read_text_record);
  if (!source.ok() || !*source) return job_issue("MODEL_NOT_READY", "找不到已导入的工作流素材");
  const std::string placeholder = (fs::path(**source) / "ideogram-empty-slot.png").string();
  std::array<std::string, 10> slots;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i >= urls.size()) {
      slots[i] = placeholder;
      continue;
    }
    const std::string field = "urls[" + std::to_string(i) + "]";
    // Each image gets a fresh deadline, so the total time can grow with the number of URLs.
    const auto deadline = deadline_from_now();
    const Issue timeout = job_issue("MEDIA_DOWNLOAD_FAILED", "参考图下载超时", true, field);
    Fetched f = fetch_until(urls[i], deadline);
    if (f.timed_out) return timeout;
    if (f.issue) return with_field(*f.issue, field);
    auto format = reference_image_format(*f.body);
    if (!format.ok()) return with_field(format.issue(), field);
    if (!decode_reference_image(*f.body, *format).ok())
      return job_issue("MEDIA_INVALID", "参考图无法完整解码或尺寸超过上限", false, field);
    // The decode ran after the transfer's own timeout had stopped counting, so the same deadline
    // is tested once more before anything is written.
    if (Clock::now() >= deadline) return timeout;
    fs::path staged = staging / ("reference-" + std::to_string(i) + "." + *format);
    if (!write_whole_file(staged, *f.body)) return job_issue("INTERNAL_ERROR", "无法暂存参考图", false, field);
    std::error_code ec;
    slots[i] = fs::absolute(staged, ec).string();
  }
  return slots;
}

// Success means that the script exited with zero and the destination holds the converted WAV.
// Length is counted in frames after resampling to 48 kHz: fewer than 48,000 (1 second) or more
// than 1,440,000 (30 seconds) gives a non-zero exit. A refusal for excess length comes while
// writing, so a partial destination can remain.
Status probe_reference_audio(const fs::path& program, const fs::path& root, const fs::path& source,
                             const fs::path& destination) {
  platform::ProcessOptions o;
  o.program = program;
  // With "-c" the script sees the source as sys.argv[1] and the destination as sys.argv[2].
  o.args = {"-c", kProbeScript, source.string(), destination.string()};
  o.cwd = root;
  // Keeps the user's own site packages and Python variables out, so that imports come from the
  // runtime's environment, and stops bytecode files from being written into it.
  o.env_set = {{"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTHONNOUSERSITE", "1"}};
  o.env_unset = {"PYTHONPATH", "PYTHONHOME"};
  platform::RunLimits limits;
  limits.timeout = reference_media_settings().probe_limit;
  limits.kill_grace = std::chrono::milliseconds(500);
  auto run = platform::run_process(o, limits);
  if (!run.ok()) return Error("无法启动参考音频校验");
  if (run->timed_out) return Error("参考音频校验超时");
  // A missing exit status counts as a refusal, just like a non-zero one.
  if (!run->status || !run->status->success()) return Error("参考音频格式或时长不受支持");
  return {};
}

// Returns the path of the converted WAV, not of the bytes received. Local and remote references
// differ only in how the bytes are obtained; both then pass through the same probe.
Checked<std::string> stage_reference_audio(studio::Studio& studio, const std::string& reference,
                                           const fs::path& staging) {
  std::string bytes;
  if (is_local_reference_path(reference)) {
    TX_MEDIA_ASSIGN(bytes, read_local_reference(studio, reference));
  } else {
    // This deadline covers the download alone; the probe runs under its own limit.
    Fetched f = fetch_until(reference, deadline_from_now());
    if (f.timed_out)
      return job_issue("MEDIA_DOWNLOAD_FAILED", "参考音频下载超时", true, std::string("reference_audio"));
    if (f.issue) return with_field(*f.issue, "reference_audio");
    bytes = std::move(*f.body);
  }
  // The name has no extension because the format is not known yet; the probe script works it out
  // from the first 16 bytes.
  const fs::path source = staging / "reference-source";
  if (!write_whole_file(source, bytes)) return job_issue("INTERNAL_ERROR", "无法暂存参考音频");
  auto runtime = studio::resolve_runtime(studio, studio::kEngineComfy);
  if (!runtime.ok() || !*runtime) return job_issue("MODEL_NOT_READY", "缺少参考音频处理所需的 ComfyUI 环境");
  std::error_code ec;
  const fs::path wav = fs::absolute(staging / "reference.wav", ec);
  // Start failure, timeout and refusal by the script all become this one issue, so the probe's
  // more specific error text does not reach the caller.
  if (!probe_reference_audio((*runtime)->program, (*runtime)->root, source, wav).ok())
    return media_invalid_audio("参考音频须为可解码的 WAV、FLAC、MP3 或 AAC/M4A，时长 1 至 30 秒");
  return wav.string();
}

}  // namespace tessarix::local_api
