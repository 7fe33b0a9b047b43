// The async client: many transfers at once over one multi handle, on a
// thread of its own.
#include "core/http/async_client.h"

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/http/transfer.h"

namespace tessarix::http {

// Runs many transfers on one thread that alone drives a shared multi handle. send() puts a Job
// into incoming under mu and wakes the loop, which swaps the queue out, starts each job and keeps
// it in running, keyed by its easy handle. Finished, cancelled and stalled transfers leave through
// finish(), which builds the result, and end(), which frees the job, lowers in_flight and calls
// done without the lock. Once stopping is set nothing more enters the queue, so the loop can
// cancel what it holds and exit. The constructor must fill options and multi before it starts the
// thread.
struct AsyncClient::Impl {
  struct Job {
    Request req;
    Done done;
    Transfer t;
    HopSetup setup;
    CURL* easy = nullptr;
    // This body runs before the members are destroyed, so curl lets go of the handle while the
    // header lists and buffers it points into still exist.
    ~Job() {
      if (easy != nullptr) curl_easy_cleanup(easy);
    }
  };

  ClientOptions options;
  CURLM* multi = nullptr;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Job>> incoming;
  std::size_t in_flight = 0;
  bool stopping = false;
  std::thread thread;
  // Only the client's thread touches these.
  std::map<CURL*, std::unique_ptr<Job>> running;

  void start(std::unique_ptr<Job> job) {
    Transfer& t = job->t;
    t.req = &job->req;
    t.cap = job->req.max_body_bytes.value_or(options.max_body_bytes);
    t.follow = false;
    t.filters[0] = &job->req.address_filter;
    job->easy = curl_easy_init();
    if (job->easy == nullptr) return end(std::move(job), client_error(kTextFailed).because("could not start a transfer"));
    Headers headers = options.default_headers;
    for (const auto& h : job->req.headers) headers.add(h.name, h.value);
    auto total = job->req.total_timeout.value_or(options.total_timeout);
    if (auto s = configure_hop(options, job->req, t, job->req.method, job->req.url, true, headers, total, job->easy,
                               job->setup);
        !s.ok()) {
      return end(std::move(job), std::move(s).error());
    }
    if (curl_multi_add_handle(multi, job->easy) != CURLM_OK)
      return end(std::move(job), client_error(kTextFailed).because("could not start a transfer"));
    CURL* key = job->easy;
    running.emplace(key, std::move(job));
  }

  // Takes a transfer out of the multi handle and reports how it ended.
  void finish(CURL* easy, CURLcode code) {
    // Extracting the node makes a second call for the same handle a no-op, which keeps done to one
    // call per job.
    auto node = running.extract(easy);
    if (node.empty()) return;
    std::unique_ptr<Job> job = std::move(node.mapped());
    curl_multi_remove_handle(multi, easy);
    auto result = hop_result(job->req, job->t, code, job->req.method, job->req.url, easy, job->setup.errbuf);
    end(std::move(job), std::move(result));
  }

  void end(std::unique_ptr<Job> job, Result<Response> result) {
    Done done = std::move(job->done);
    job.reset();
    {
      std::lock_guard lock(mu);
      --in_flight;
    }
    if (done) done(std::move(result));
  }

  void loop() {
    for (;;) {
      std::vector<std::unique_ptr<Job>> fresh;
      bool stop;
      {
        // The queue and the flag are read under one lock: when stop is seen, fresh already holds
        // the last jobs that will ever be queued.
        std::lock_guard lock(mu);
        fresh.swap(incoming);
        stop = stopping;
      }
      for (auto& job : fresh) {
        if (stop) {
          Error cut = client_error(kTextCancelled).because(job->req.method + " " + redact_url(job->req.url));
          end(std::move(job), std::move(cut));
        } else {
          start(std::move(job));
        }
      }
      if (stop) break;
      int left = 0;
      curl_multi_perform(multi, &left);
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      // Flags and stalls are looked at on every turn, as a lone send does.
      std::vector<CURL*> cut;
      // Handles are collected first because finish() removes entries from running, which would
      // break this iteration.
      for (auto& [easy, job] : running) {
        Transfer& t = job->t;
        if (t.is_cancelled()) {
          t.cancelled = true;
        } else if (job->req.stall_timeout && Clock::now() - t.last_activity > *job->req.stall_timeout) {
          t.stalled = true;
        }
        if (t.cancelled || t.stalled) cut.push_back(easy);
      }
      for (CURL* easy : cut) finish(easy, CURLE_OK);
      curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    std::vector<CURL*> all;
    for (auto& [easy, job] : running) {
      job->t.cancelled = true;
      all.push_back(easy);
    }
    for (CURL* easy : all) finish(easy, CURLE_OK);
  }
};

AsyncClient::AsyncClient(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->options = std::move(options);
  impl_->multi = curl_multi_init();
  TX_CHECK(impl_->multi != nullptr, "curl_multi_init");
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] { impl->loop(); });
}

AsyncClient::~AsyncClient() {
  stop();
  curl_multi_cleanup(impl_->multi);
}

void AsyncClient::send(Request request, Done done) {
  auto job = std::make_unique<Impl::Job>();
  job->req = std::move(request);
  job->done = std::move(done);
  {
    // Testing stopping and queueing the job share one lock, so a job is either seen by the loop or
    // refused here.
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      ++impl_->in_flight;
      impl_->incoming.push_back(std::move(job));
    }
  }
  if (job) {
    if (job->done)
      job->done(client_error(kTextCancelled).because(job->req.method + " " + redact_url(job->req.url)));
    return;
  }
  curl_multi_wakeup(impl_->multi);
}

std::size_t AsyncClient::in_flight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->in_flight;
}

void AsyncClient::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  // A done callback may call stop() on the client's own thread, which cannot join itself.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

}  // namespace tessarix::http
