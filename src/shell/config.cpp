/*
 * Builds the record the framework runs from. generated_context gathers names, version, content
 * policies, window list and assets, and takes the permissions from command_authority. There each
 * own command, read from the router's list, and each framework command gets the same grant,
 * limited to local pages in the main window.
 */
#include "src/shell/config.h"

#include <memory>

#include "core/version.h"
#include "src/shell/commands.h"

namespace tessarix::desktop {

namespace pd = platform::desktop;

pd::CommandAuthority command_authority() {
  pd::CommandAuthority a;
  std::vector<std::string> own(kCommandNames.begin(), kCommandNames.end());
  a.manifests.emplace("__app-acl__", pd::app_manifest(own));
  pd::Grant main_only{pd::ExecutionContext::kLocal, "", {kMainWindowLabel}, {}};
  for (const auto& c : own) a.allowed[c] = {main_only};
  // Framework commands get the grant but no place in the application's manifest, which lists the
  // own commands alone.
  for (auto c : kFrameworkCommands) a.allowed[std::string(c)] = {main_only};
  return a;
}

std::vector<pd::WindowConfig> window_entries() {
  pd::WindowConfig main;
  main.label = kMainWindowLabel;
  main.create = false;  // start-up creates it, with its web-view folder
  main.url = "index.html";
  main.title = kProductName;
  main.width = 1380;
  main.height = 860;
  main.min_width = 960;
  main.min_height = 640;
  main.center = true;
  return {main};
}

pd::Context generated_context(const pd::EmbeddedAssetTable& assets) {
  pd::Context ctx;
  ctx.config.product_name = kProductName;
  ctx.config.main_binary_name = "tessarix";
  ctx.config.version = kAppVersion;
  ctx.config.identifier = "cn.norvell.tessarin";
  ctx.config.windows = window_entries();
  ctx.config.csp = kCsp;
  ctx.config.dev_csp = kDevCsp;
  ctx.config.dev_url = "http://127.0.0.1:1428/";
  ctx.assets = std::make_shared<pd::EmbeddedAssets>(assets);
  ctx.package_info = {kProductName, kAppVersion, "", "", "tessarin-desktop"};
  ctx.authority = command_authority();
  return ctx;
}

}  // namespace tessarix::desktop
