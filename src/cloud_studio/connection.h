// The platform connection the owner saves in the workbench: the address in
// desktop-cloud.json and the developer key, protected for this user, in
// desktop-cloud.key, both in the worker state directory (the worker side
// reads them with wire::load_cloud_connection).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"
#include "core/util/clock.h"
#include "src/cloud_studio/account.h"
#include "src/cloud_studio/state.h"

namespace tessarix::cloud_studio {

inline constexpr std::string_view kConnectionFile = "desktop-cloud.json";
inline constexpr std::string_view kKeyFile = "desktop-cloud.key";

struct CloudConnectionView {
  std::string base_url;
  bool has_key = false;
};
// {"baseUrl":…,"hasKey":…}
json::OrderedValue to_json(const CloudConnectionView& view);

// The saved address exactly as stored; none when no address file exists.
Result<std::optional<std::string>> read_cloud_connection_record(const std::filesystem::path& path);

// The saved address and whether a key file is there; none without an
// address file. The key is not opened.
Result<std::optional<CloudConnectionView>> read_cloud_connection_summary(const std::filesystem::path& state_dir);

// Checks the address (HTTPS rule) and the key (trimmed, not blank), then
// writes the protected key, then the address. Each file is replaced whole.
Result<CloudConnectionView> save_developer_key(const std::filesystem::path& state_dir, std::string_view address,
                                               std::string_view key);

// The commands of the workbench.
Result<std::optional<CloudConnectionView>> get_cloud_connection(const std::filesystem::path& state_dir);
// Also puts the key into the cloud authorisation, naming the account after
// the masked key when it has no name yet.
Result<CloudConnectionView> save_cloud_connection(const std::filesystem::path& state_dir, CloudStudioState& state,
                                                  std::string_view base_url, std::string_view developer_key,
                                                  const util::Clock& clock);
// Saves the address alone: a stored key stays as it is, and the view says
// whether there is one.
Result<CloudConnectionView> save_cloud_address(const std::filesystem::path& state_dir, CloudStudioState& state,
                                               std::string_view base_url, const util::Clock& clock);
// Empties the authorisation's key and points (origin, token and user stay)
// and deletes both files; failures to delete are ignored, a record that
// cannot be saved is the error.
Status clear_cloud_connection(const std::filesystem::path& state_dir, CloudStudioState& state,
                            const util::Clock& clock);

// Takes a developer key (the given one, else the stored, else the saved)
// for the origin: checks it against the balance, then keeps it in the
// saved connection and the authorisation. A key whose balance check fails,
// or that cannot be saved, is not taken (the key in use stays) and the
// view says why. Never fails.
CloudAuthView apply_developer_key(CloudStudioState& state, const std::filesystem::path& agent_dir,
                                  std::optional<std::string_view> explicit_origin, std::string_view key);

}  // namespace tessarix::cloud_studio
