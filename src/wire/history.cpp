#include "src/wire/history.h"

#include <cmath>

#include "src/wire/platform.h"

namespace tessarix::wire {

namespace {

Result<HistoryItem> read_item(const Value& v) {
  TX_ASSIGN_OR_RETURN(auto f, Fields::of(v, {"attempt_id", "task_id", "state", "job_state", "created_at",
                                             "amount_minor", "earning_state"}));
  HistoryItem i;
  TX_ASSIGN_OR_RETURN(i.attempt_id, read_text(f.get("attempt_id"), "attempt_id"));
  TX_ASSIGN_OR_RETURN(i.task_id, read_text(f.get("task_id"), "task_id"));
  TX_ASSIGN_OR_RETURN(i.state, read_text(f.get("state"), "state"));
  TX_ASSIGN_OR_RETURN(i.job_state, read_text(f.get("job_state"), "job_state"));
  TX_ASSIGN_OR_RETURN(i.created_at, read_u64(f.get("created_at"), "created_at"));
  if (!absent(f.get("amount_minor"))) {
    TX_ASSIGN_OR_RETURN(auto a, read_u64(f.get("amount_minor"), "amount_minor"));
    i.amount_minor = a;
  }
  if (!absent(f.get("earning_state"))) {
    TX_ASSIGN_OR_RETURN(auto e, read_text(f.get("earning_state"), "earning_state"));
    i.earning_state = std::move(e);
  }
  return i;
}

#define TX_SUMMARY_FIELDS(X)                                                                        \
  X(total_earning_minor, i64) X(today_earning_minor, i64) X(available_minor, i64)                   \
  X(pending_minor, i64) X(withdrawing_minor, i64) X(paid_minor, i64) X(held_minor, i64)             \
  X(payout_count, u64) X(total_orders, u64) X(completed_orders, u64) X(today_completed_orders, u64) \
  X(device_completed_orders, u64) X(acceptance_rate, f64) X(credit_score, i64)

Result<HistorySummary> read_summary(const Value& v) {
#define TX_NAME(name, type) #name,
  TX_ASSIGN_OR_RETURN(auto f, Fields::of(v, {TX_SUMMARY_FIELDS(TX_NAME)}));
#undef TX_NAME
  HistorySummary s;
  // A present key must hold a number; only a missing one defaults.
#define TX_READ(name, type)                                  \
  if (const Value* x = f.get(#name)) {                       \
    TX_ASSIGN_OR_RETURN(s.name, read_##type(x, #name));      \
  }
  TX_SUMMARY_FIELDS(TX_READ)
#undef TX_READ
  return s;
}

}  // namespace

Result<HistoryResponse> read_history_response(const Value& data) {
  TX_ASSIGN_OR_RETURN(auto f, Fields::of(data, {"items", "summary"}));
  const Value* items = f.get("items");
  if (items == nullptr || !items->is_array()) return bad_record("`items` must be an array");
  HistoryResponse r;
  for (const auto& e : *items) {
    TX_ASSIGN_OR_RETURN(auto item, read_item(e));
    r.items.push_back(std::move(item));
  }
  if (!absent(f.get("summary"))) {
    TX_ASSIGN_OR_RETURN(auto s, read_summary(*f.get("summary")));
    r.summary = s;
  }
  return r;
}

json::OrderedValue to_json(const HistoryResponse& h) {
  using OV = json::OrderedValue;
  OV out = OV::object();
  OV items = OV::array();
  for (const auto& i : h.items) {
    OV o = OV::object();
    o["attempt_id"] = i.attempt_id;
    o["task_id"] = i.task_id;
    o["state"] = i.state;
    o["job_state"] = i.job_state;
    o["created_at"] = i.created_at;
    o["amount_minor"] = i.amount_minor ? OV(*i.amount_minor) : OV(nullptr);
    o["earning_state"] = i.earning_state ? OV(*i.earning_state) : OV(nullptr);
    items.push_back(std::move(o));
  }
  out["items"] = std::move(items);
  if (!h.summary) {
    out["summary"] = nullptr;
    return out;
  }
  OV s = OV::object();
#define TX_WRITE(name, type) s[#name] = h.summary->name;
  TX_SUMMARY_FIELDS(TX_WRITE)
#undef TX_WRITE
  if (!std::isfinite(h.summary->acceptance_rate)) s["acceptance_rate"] = nullptr;
  out["summary"] = std::move(s);
  return out;
}

Result<HistoryResponse> fetch_job_history(std::shared_ptr<const http::Client> client,
                                          const DeviceCredentials& device) {
  auto req = build_platform_request(std::move(client), "GET", device.base_url + "/api/agent/v1/jobs/history");
  req.add_header("X-Tenant-Id", device.tenant_id);
  TX_ASSIGN_OR_RETURN(req, set_bearer_auth(std::move(req), device.token));
  return send_platform_request<HistoryResponse>(std::move(req), true, read_history_response);
}

}  // namespace tessarix::wire
