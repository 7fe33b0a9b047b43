#include "platform/desktop/runtime.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <pthread.h>

namespace tessarix::platform::desktop {

struct Runtime::Pools {
  Pools(unsigned tasks, unsigned blocking) : task(tasks), block(blocking) {}
  boost::asio::thread_pool task;
  boost::asio::thread_pool block;
};

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : pools_(std::make_unique<Pools>(task_threads, blocking_threads)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> fn) { boost::asio::post(pools_->task, std::move(fn)); }

void Runtime::spawn_blocking(std::function<void()> fn) {
  boost::asio::post(pools_->block, std::move(fn));
}

void Runtime::shutdown() {
  pools_->task.join();
  pools_->block.join();
}

Runtime& Runtime::global() {
  // Never destroyed: tasks still running at exit end with the process.
  static Runtime* rt = new Runtime(4, 16);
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
