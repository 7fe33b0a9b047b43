// Each session's private folder under the studio's data directory, where
// the assistant's terminal and workspace tools may look and write.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace tessarix::studio_agent {

// Makes sure data_dir/agent-workspaces/<session> exists with its README.txt
// (written once, never rewritten) and returns its canonical path. Fails
// with "无效会话 ID" for an id that is not UUID text and with "终端工作区路径无效"
// when the folder resolves outside agent-workspaces (a link elsewhere).
Result<std::filesystem::path> ensure_session_workspace(const std::filesystem::path& data_dir,
                                                       const std::string& session);

}  // namespace tessarix::studio_agent
