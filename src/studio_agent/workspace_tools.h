// The plugin tools over the session itself: `agent_session_info`, the
// `terminal`, and `workspace_list`, `workspace_read` and `workspace_write`
// on text files of the session's workspace. Every path is confined to the
// workspace and resolved before use: what a link leads out of the
// workspace, or what is not a regular file, is refused.
#pragma once

#include "core/json/value.h"
#include "core/result.h"
#include "src/studio_agent/tools.h"

namespace tessarix::studio_agent {

inline constexpr std::string_view kTextCannotListDir = "无法读取工作区目录";
inline constexpr std::string_view kTextCannotReadFile = "无法读取工作区文件";
inline constexpr std::string_view kTextReadOver256k = "文件超过 256KB 读取上限";
inline constexpr std::string_view kTextWriteForbidden = "当前会话权限禁止写入工作区文件";
inline constexpr std::string_view kTextWriteFailed = "写入工作区文件失败";
inline constexpr std::string_view kTextWriteThroughLink = "该路径是符号链接，不能写入；请换一个路径";
inline constexpr std::string_view kTextPathLinkLoop = "该路径是循环的符号链接，无法使用";
inline constexpr std::string_view kTextWriteRegularOnly = "只能写入工作区内的常规文件";

Result<json::Value> agent_session_info_tool(ToolInvocation& t);
Result<json::Value> terminal_tool(ToolInvocation& t);
Result<json::Value> workspace_list_tool(ToolInvocation& t);
Result<json::Value> workspace_read_tool(ToolInvocation& t);
Result<json::Value> workspace_write_tool(ToolInvocation& t);

}  // namespace tessarix::studio_agent
