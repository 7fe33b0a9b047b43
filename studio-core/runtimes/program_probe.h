// Short, time-limited runs of outside programs that only answer a question
// (is this a usable Python, does this FFmpeg encode H.264), with their
// answers kept for 30 seconds. One probe runs at a time across the process:
// the cache's lock is held while the program runs, so two lookups that ask
// the same program the same question within 30 seconds run it once.
//
//   if (run_program_probe(python, ProbeMode::host_python)) ...
//   auto out = run_program_probe(ffmpeg, ProbeMode::ffmpeg_encoders);   // its stdout
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarix::studio {

enum class ProbeMode {
  host_python = 0,      // Python 3.11 or newer, 64-bit
  launcher_list = 1,    // `py -0p`: the installed Pythons
  comfy_python = 2,     // a CUDA PyTorch and ComfyUI's nine modules
  ffmpeg_encoders = 3,  // `ffmpeg -hide_banner -encoders`
  ffprobe_version = 4,  // `ffprobe -version`
};

inline constexpr std::size_t kProbeOutputCap = 131072;
inline constexpr std::chrono::seconds kProbeReuse{30};

// The program's standard output (at most 128 KiB, invalid UTF-8 replaced)
// when it exits with code 0 within the mode's limit; nothing otherwise. A
// program that is not an absolute path of a regular file (or a link to
// one), or (except for the launcher) one in a "WindowsApps" folder, is
// never run or cached.
std::optional<std::string> run_program_probe(const std::filesystem::path& program, ProbeMode mode);

// Forgets every kept answer (tests that change a program in place).
void clear_program_probes();

// The lines of `py -0p` that name a program: "-V:3.12 *  C:\\Python\\python.exe".
std::vector<std::filesystem::path> parse_launcher_list(std::string_view text);

// The machine's usable Pythons, in order: each absolute search-path entry's
// Python, those under <LOCALAPPDATA>/Programs/Python, then what the first
// answering launcher lists; each once, only those that pass the host probe.
std::vector<std::filesystem::path> host_python_candidates();

}  // namespace tessarix::studio
