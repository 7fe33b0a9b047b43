// The session workspace as the model reaches it: confining the paths it
// names to the folder, and the `terminal` tool, a pretend shell of four
// read-only commands (pwd, ls, cat FILE, wc -l FILE) that it runs itself,
// never starting a process. Every file it reads is resolved first, so a
// link cannot lead it out of the workspace.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kTextPathEscapes = "路径不能越出会话工作区根目录";
inline constexpr std::string_view kTextSingleCommand = "此终端只接受单条只读命令";
inline constexpr std::string_view kTextUnsupportedCommand = "只支持 pwd、ls、cat 文件 和 wc -l 文件";
inline constexpr std::string_view kTextListingTooLong = "终端输出超过上限";
inline constexpr std::string_view kTextRelativeFileOnly = "只能读取会话工作区的相对文件路径";
inline constexpr std::string_view kTextNoSuchFile = "工作区里没有这个文件";
inline constexpr std::string_view kTextRegularFileOnly = "只允许读取工作区内的常规文件";
inline constexpr std::string_view kTextFileTooLarge = "文件超过终端读取上限";
inline constexpr std::string_view kTextReadTooLong = "终端输出或读取文件超过上限";
inline constexpr std::string_view kTerminalSandbox = "Windows 工作区 · 只读 · 无外部进程";

inline constexpr std::size_t kTerminalOutputLimit = 8192;
inline constexpr std::size_t kTerminalFileLimit = 262144;

// `requested` as a path inside `workspace` (the canonical folder): leading
// "/" dropped, only plain names and "." allowed; touches no file.
Result<std::filesystem::path> confine_workspace_path(const std::filesystem::path& workspace, std::string_view requested);

// The trimmed command when it is one short command without control or
// shell characters; else "此终端只接受单条只读命令".
Result<std::string> check_terminal_command(std::string_view command);

// Runs one checked command: {command, exit_code, sandbox, stderr, stdout}.
Result<json::Value> run_terminal_command(const std::filesystem::path& workspace, const std::string& command);

// Reads at most `limit` + 1 bytes of the file; more fails with `too_long`.
Result<std::string> read_bounded(const std::filesystem::path& file, std::size_t limit, std::string_view too_long);

}  // namespace tessarix::studio_agent
