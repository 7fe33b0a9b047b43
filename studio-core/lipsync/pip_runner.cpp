/*
 * Builds the command that runs pip inside a small Python wrapper, and turns pip's output into
 * progress lines. The wrapper replaces PipSession.request: with the offline variable set, a web
 * request raises an error; with the hand-off variable set, a wheel's URL goes into a ticket file
 * and pip waits for the answer, a local address. That wait has no limit of its own. The ticket is
 * written as .tmp and then renamed, so a reader of .request files finds it complete.
 */
#include "studio-core/lipsync/pip_runner.h"

#include <array>

#include "studio-core/downloads/download_client.h"
#include "studio-core/files/paths.h"
#include "studio-core/files/text.h"
#include "studio-core/processes/command_runner.h"

namespace tessarix::studio {

namespace {

// Runs pip unchanged but for its session's request method. Without a pip of
// its own the Python uses the pip wheel its ensurepip carries: one in
// ensurepip's _bundled folder, else the wheel ensurepip itself would install
// (a distribution's own wheel folder, or the context newer Pythons offer).
constexpr std::string_view kWrapper = R"PY(
import glob, importlib.util, json, os, sys, tempfile, time, urllib.parse, uuid
os.environ['PIP_CONFIG_FILE'] = os.devnull
tempfile.tempdir = os.environ.get('TEMP') or None

def _handoff(folder, url):
    ticket = uuid.uuid4().hex
    tmp = os.path.join(folder, ticket + '.tmp')
    with open(tmp, 'w', encoding='utf-8') as f:
        json.dump(url, f)
    os.replace(tmp, os.path.join(folder, ticket + '.request'))
    result = os.path.join(folder, ticket + '.result')
    while not os.path.isfile(result):
        time.sleep(0.1)
    with open(result, encoding='utf-8') as f:
        local = f.read()
    os.remove(result)
    return local

def _run():
    from pip._internal.network.session import PipSession
    previous = PipSession.request
    def request(self, method, url, *args, **kwargs):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme.lower() in ('http', 'https'):
            if os.environ.get('TESSARIX_PIP_OFFLINE'):
                raise RuntimeError('Python 依赖离线安装收到网络请求')
            folder = os.environ.get('TESSARIX_WHEEL_HANDOFF')
            if folder and parts.path.lower().endswith('.whl'):
                local = _handoff(folder, urllib.parse.urldefrag(url)[0])
                reply = previous(self, method, local, *args, **kwargs)
                reply.url = url
                return reply
        return previous(self, method, url, *args, **kwargs)
    PipSession.request = request
    import runpy
    sys.argv = ['pip'] + sys.argv[1:]
    runpy.run_module('pip', run_name='__main__', alter_sys=True)

if importlib.util.find_spec('pip') is None:
    import ensurepip
    bundled = sorted(glob.glob(os.path.join(os.path.dirname(ensurepip.__file__), '_bundled', 'pip-*.whl')))
    if bundled:
        sys.path.insert(0, bundled[0])
    elif hasattr(ensurepip, '_get_pip_whl_path_ctx'):
        with ensurepip._get_pip_whl_path_ctx() as wheel:
            sys.path.insert(0, os.fspath(wheel))
            _run()
        sys.exit(0)
    else:
        package = ensurepip._get_packages()['pip']
        wheel = getattr(package, 'wheel_path', None) or os.path.join(
            os.path.dirname(ensurepip.__file__), '_bundled', package.wheel_name)
        sys.path.insert(0, os.fspath(wheel))
_run()
)PY";

// The start of a pip line and the word that replaces it in the progress text.
struct PipPrefix {
  std::string_view prefix;
  std::string_view label;
};
constexpr std::array<PipPrefix, 5> kPipPrefixes{{
    {"Collecting ", "检查"},
    {"Downloading ", "下载"},
    {"Using cached ", "使用缓存"},
    {"Installing collected packages: ", "安装"},
    {"WARNING: Retrying ", "网络重试"},
}};

// The first `count` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // The step is at least one byte, so the loop moves on even where no length is found. A sequence
  // cut off at the end can carry i past the text, hence the clamp in the return.
  for (std::size_t n = 0; n < count && i < text.size(); ++n) i += std::max<std::size_t>(1, utf8_length(text, i));
  return std::string(text.substr(0, std::min(i, text.size())));
}

}  // namespace

platform::ProcessOptions lipsync_pip_args(const RuntimeSpec& env, const std::filesystem::path& wheel_cache,
                                          const std::filesystem::path& stage) {
  platform::ProcessOptions o;
  o.program = env.program;
  o.cwd = env.root;
  // Python stops reading its own options at -c, so what follows the wrapper reaches pip. Options
  // before "install" are pip's general ones; what a caller appends lands after it and is read as
  // an option of install. Source packages are refused, so no build step runs.
  o.args = {"-X", "utf8", "-u", "-c", std::string(kWrapper), "--isolated", "--disable-pip-version-check",
            "--no-input", "--timeout", "15", "--retries", "1", "--cache-dir", wheel_cache.string(), "install",
            "--index-url", download_endpoints().python_simple_index, "--only-binary", ":all:", "--progress-bar",
            "off", "--no-compile"};
  // The wrapper takes its temporary folder from TEMP; the other two names cover child processes
  // that look there instead.
  o.env_set = {{"PYTHONNOUSERSITE", "1"}, {"TEMP", stage.string()}, {"TMP", stage.string()}, {"TMPDIR", stage.string()}};
  // Clearing the two mode variables keeps an inherited value from choosing the wrapper's mode.
  // Callers add theirs to env_set afterwards, which relies on set entries winning over unset ones.
  o.env_unset = {"PYTHONPATH", "PYTHONHOME", kWheelHandoffVar, kPipOfflineVar};
  return o;
}

std::optional<std::string> translate_pip_line(std::string_view text) {
  auto lines = split_lines(text);
  // Searches from the end, so the newest recognised line wins: "Collecting a", "Downloading
  // b.whl", "noise" gives "下载 b.whl".
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // pip indents some of these lines, and the prefixes are matched at the very start.
    std::string line = trim_text(*it);
    for (const auto& p : kPipPrefixes) {
      if (!line.starts_with(p.prefix)) continue;
      return std::string(p.label) + " " + first_chars(std::string_view(line).substr(p.prefix.size()), 140);
    }
  }
  return std::nullopt;
}

}  // namespace tessarix::studio
