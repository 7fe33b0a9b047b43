#include "platform/desktop/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/result.h"

namespace tessarix::platform::desktop {

namespace {

// Work that throws must not take its pool thread down with it.
void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessarix: a background task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "tessarix: a background task failed\n");
  }
}

// Threads are detached and counted; a pool is destroyed only after its
// count has dropped to zero, which each thread does as its last step under
// the pool's mutex.
class ElasticPool {
 public:
  ElasticPool(unsigned max_threads, std::chrono::milliseconds keep_alive)
      : max_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}
  ~ElasticPool() { drain(); }

  void post(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(fn));
    // Every queued job needs a waiting thread of its own.
    if (queue_.size() <= idle_) {
      work_.notify_one();
      return;
    }
    if (threads_ >= max_) return;  // it waits for the next free thread
    ++threads_;
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      --threads_;
      // With no thread at all nothing would ever run the job.
      TX_CHECK(threads_ > 0, "the blocking pool can start a thread");
    }
  }

  void drain() {
    std::unique_lock lock(mu_);
    draining_ = true;
    work_.notify_all();
    ended_.wait(lock, [&] { return threads_ == 0; });
    draining_ = false;
  }

  unsigned threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      work_.wait_for(lock, keep_alive_, [&] { return !queue_.empty() || draining_; });
      --idle_;
      if (queue_.empty()) break;  // idle for too long, or draining
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      run_guarded(fn);
      fn = nullptr;  // captured state goes before the thread counts as idle
      lock.lock();
    }
    --threads_;
    ended_.notify_all();
  }

  const unsigned max_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mu_;
  std::condition_variable work_, ended_;
  std::deque<std::function<void()>> queue_;
  unsigned threads_ = 0, idle_ = 0;
  bool draining_ = false;
};

}  // namespace

struct Runtime::Pools {
  Pools(unsigned tasks, unsigned blocking, std::chrono::milliseconds keep_alive)
      : task(tasks), block(blocking, keep_alive) {}
  boost::asio::thread_pool task;
  ElasticPool block;
};

Runtime::Runtime(unsigned task_threads, unsigned max_blocking_threads, std::chrono::milliseconds keep_alive)
    : pools_(std::make_unique<Pools>(task_threads, max_blocking_threads, keep_alive)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> fn) {
  boost::asio::post(pools_->task, [fn = std::move(fn)] { run_guarded(fn); });
}

void Runtime::spawn_blocking(std::function<void()> fn) { pools_->block.post(std::move(fn)); }

void Runtime::wait_blocking_idle() { pools_->block.drain(); }

unsigned Runtime::blocking_threads() const { return pools_->block.threads(); }

void Runtime::shutdown() {
  pools_->task.join();
  pools_->block.drain();
}

Runtime& Runtime::global() {
  // Never destroyed: tasks still running at exit end with the process.
  static Runtime* rt = new Runtime(4, 128);
  return *rt;
}

bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  auto* arg = const_cast<std::function<void()>*>(&fn);
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        (*static_cast<std::function<void()>*>(p))();
        return nullptr;
      },
      arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(t, nullptr);
  return true;
}

}  // namespace tessarix::platform::desktop
