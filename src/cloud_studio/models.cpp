/*
 * Fetches the list of generation models of one kind and replies with it together with the
 * account's points. The kind is normalised first, then credentials are resolved, the list is
 * requested, and the balance is asked for with the same key. A failed list request ends the
 * command, while a failed balance request leaves the points stored earlier to be reported.
 */
#include "src/cloud_studio/models.h"

#include <cmath>

#include "src/cloud_studio/account.h"
#include "src/cloud_studio/api.h"
#include "src/wire/url.h"
#include "studio-core/files/text.h"

namespace tessarix::cloud_studio {
using OV = json::OrderedValue;
using namespace std::chrono_literals;

std::string cloud_model_kind(std::string_view model_type) {
  std::string kind = studio::ascii_lower(wire::trim_space(model_type));
  for (std::string_view k : kCloudModelKinds)
    if (kind == k || kind == std::string(k) + "s") return std::string(k);
  return kind;
}

Result<OV> cloud_studio_models(CloudStudioState& state, const std::filesystem::path& agent_dir,
                               std::string_view model_type) {
  TX_ASSIGN_OR_RETURN(CloudCredentials creds, resolve_cloud_credentials(state, agent_dir));
  auto client = cloud_http_client(25s);
  std::string kind = cloud_model_kind(model_type);
  std::string url = creds.origin + "/api/v1/models?type=" + percent_encode_component(kind) + "&detail=1";
  TX_ASSIGN_OR_RETURN(OV data, cloud_call(client, bearer_request("GET", url, creds.key.view()),
                                          "拉取云端模型列表失败：", "解析云端模型列表失败："));
  // A payload that is not an array counts as an empty list, not as an error.
  OV items = data.is_array() ? std::move(data) : OV::array();
  if (auto points = fetch_cloud_balance(creds.origin, creds.key.view()); points.ok()) store_points(state, *points);
  double points;
  {
    std::lock_guard lock(state.auth->mu);
    points = state.auth->value.available_points;
  }
  OV out = OV::object();
  // JSON has no NaN or infinity, so such a balance is sent as null.
  out["available_points"] = std::isfinite(points) ? OV(points) : OV(nullptr);
  // The size must be read before the next line moves the items away.
  out["count"] = items.size();
  out["items"] = std::move(items);
  out["type"] = kind;
  return out;
}

}  // namespace tessarix::cloud_studio
