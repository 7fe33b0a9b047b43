// The device's order history, asked of the platform as the device itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/client.h"
#include "core/json/value.h"
#include "core/result.h"
#include "platform/secret/secret.h"
#include "src/wire/id.h"

namespace tessarix::wire {

// What a platform call made as the device needs; the token is wiped when
// the value goes.
struct DeviceCredentials {
  std::string base_url;
  std::string tenant_id;
  std::string token;
  DeviceCredentials() = default;
  DeviceCredentials(DeviceCredentials&&) = default;
  DeviceCredentials& operator=(DeviceCredentials&&) = default;
  ~DeviceCredentials() { platform::secure_wipe(token); }
};

struct HistoryItem {
  std::string attempt_id;
  std::string task_id;
  std::string state;
  std::string job_state;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> amount_minor;
  std::optional<std::string> earning_state;
  bool operator==(const HistoryItem&) const = default;
};

struct HistorySummary {
  std::int64_t total_earning_minor = 0, today_earning_minor = 0, available_minor = 0, pending_minor = 0,
               withdrawing_minor = 0, paid_minor = 0, held_minor = 0;
  std::uint64_t payout_count = 0, total_orders = 0, completed_orders = 0, today_completed_orders = 0,
                device_completed_orders = 0;
  double acceptance_rate = 0;
  std::int64_t credit_score = 0;
};

struct HistoryResponse {
  std::vector<HistoryItem> items;
  std::optional<HistorySummary> summary;
};

Result<HistoryResponse> read_history_response(const Value& data);
// Every key written; absent values and a non-finite rate as null.
json::OrderedValue to_json(const HistoryResponse& history);

// GET <origin>/api/agent/v1/jobs/history with X-Tenant-Id and the token.
Result<HistoryResponse> fetch_job_history(std::shared_ptr<const http::Client> client,
                                          const DeviceCredentials& device);

}  // namespace tessarix::wire
