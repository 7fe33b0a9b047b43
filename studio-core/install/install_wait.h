// Waiting for an install item as a blocking step of a longer routine: the
// item is started unless it runs, its progress is relayed line by line, and
// an item that failed is started once more before its failure is returned.
//
//   TX_TRY(wait_for_install_item(studio, "comfy", stop, sink));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "studio-core/downloads/download_client.h"
#include "studio-core/studio/studio.h"

namespace tessarix::studio {

inline constexpr const char* kTextInstallPaused = "安装已暂停，可以继续";
inline constexpr const char* kTextNoInstallRecord = "找不到安装记录";
inline constexpr const char* kTextInstallInterrupted = "安装中断";
inline constexpr const char* kTextInstallRecovering = "安装遇到问题，正在尝试恢复";

// One progress line of a long install; an error ends the install with it.
using InstallProgressSink = std::function<Status(std::string_view line)>;

// How often the item's record is read; tests shorten it.
std::chrono::milliseconds& install_wait_poll();

// Ends when the item has ended (its record "done": success), when `stop`
// answers true (an item this call started is then paused), or on an error.
Status wait_for_install_item(const std::shared_ptr<Studio>& studio, const std::string& id, const CancelProbe& stop,
                             const InstallProgressSink& sink);

}  // namespace tessarix::studio
