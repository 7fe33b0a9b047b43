/*
 * Asks the platform for the device's job history and converts it between JSON and HistoryResponse.
 * One set of static records serves both directions, so a change to a key or its rule affects what
 * is accepted as well as what is written. The request must carry the tenant header and the bearer
 * token before it is sent, and read_history_response is handed over to decode the data.
 */
#include "src/wire/history.h"

#include "src/wire/platform.h"

namespace tessarix::wire {

namespace {

const json::Record<HistoryItem>& item_record() {
  using I = HistoryItem;
  // The last two fields may be missing from a reply; having no omit_when_default, they are still
  // written then, as null.
  static const auto r = json::Record<I>("HistoryItem")
                            .required("attempt_id", &I::attempt_id)
                            .required("task_id", &I::task_id)
                            .required("state", &I::state)
                            .required("job_state", &I::job_state)
                            .required("created_at", &I::created_at)
                            .optional("amount_minor", &I::amount_minor)
                            .optional("earning_state", &I::earning_state);
  return r;
}

// Each name becomes both the JSON key and the member pointer: X(paid_minor, i64) expands to
// r.defaulted("paid_minor", &HistorySummary::paid_minor). A member added to HistorySummary but not
// to this list would be neither read nor written.
#define TX_SUMMARY_FIELDS(X)                                                                        \
  X(total_earning_minor, i64) X(today_earning_minor, i64) X(available_minor, i64)                   \
  X(pending_minor, i64) X(withdrawing_minor, i64) X(paid_minor, i64) X(held_minor, i64)             \
  X(payout_count, u64) X(total_orders, u64) X(completed_orders, u64) X(today_completed_orders, u64) \
  X(device_completed_orders, u64) X(acceptance_rate, f64) X(credit_score, i64)

// A present key must hold a number; only a missing one defaults.
const json::Record<HistorySummary>& summary_record() {
  // The lambda lets the macro add fields one statement at a time, while the static still builds
  // the record only once.
  static const auto r = [] {
    json::Record<HistorySummary> r("HistorySummary");
#define TX_FIELD(name, type) r.defaulted(#name, &HistorySummary::name);
    TX_SUMMARY_FIELDS(TX_FIELD)
#undef TX_FIELD
    return r;
  }();
  return r;
}

const json::Record<HistoryResponse>& response_record() {
  static const auto r = json::Record<HistoryResponse>("HistoryResponse")
                            .required("items", &HistoryResponse::items,
                                      json::SequenceOf<json::RecordCodec<HistoryItem, &item_record>>{})
                            .optional("summary", &HistoryResponse::summary,
                                      json::RecordCodec<HistorySummary, &summary_record>{});
  return r;
}

}  // namespace

Result<HistoryResponse> read_history_response(const Value& data) {
  return json::read_json<HistoryResponse>(data, json::RecordCodec<HistoryResponse, &response_record>{});
}

json::OrderedValue to_json(const HistoryResponse& h) {
  // Texts and numbers a few levels deep: writing them cannot fail.
  auto view = json::to_ordered_value(h, json::RecordCodec<HistoryResponse, &response_record>{});
  return view.ok() ? std::move(view).value() : json::OrderedValue();
}

Result<HistoryResponse> fetch_job_history(std::shared_ptr<const http::Client> client,
                                          const DeviceCredentials& device) {
  auto req = build_platform_request(std::move(client), "GET", device.base_url + "/api/agent/v1/jobs/history");
  req.add_header("X-Tenant-Id", device.tenant_id);
  // The token is trimmed and checked here, so an empty one, one over 512 characters or one with
  // inner spaces returns an error before anything is sent.
  TX_ASSIGN_OR_RETURN(req, set_bearer_auth(std::move(req), device.token));
  return send_platform_request<HistoryResponse>(std::move(req), true, read_history_response);
}

}  // namespace tessarix::wire
