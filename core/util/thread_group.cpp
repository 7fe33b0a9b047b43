#include "core/util/thread_group.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace tessarix::util {

struct ThreadGroup::State {
  struct Member {
    std::thread thread;
    bool done = false;
  };
  std::mutex mu;
  std::condition_variable closing;
  bool closed = false;
  std::list<Member> members;  // stable positions: each thread marks its own
};

ThreadGroup::ThreadGroup() : state_(std::make_shared<State>()) {}

ThreadGroup::~ThreadGroup() { close(); }

Status ThreadGroup::spawn(std::function<void()> work) {
  std::list<State::Member> finished;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Error("the thread group is closed");
    for (auto it = state_->members.begin(); it != state_->members.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), state_->members, it);
      it = next;
    }
    state_->members.emplace_back();
    auto self = std::prev(state_->members.end());
    try {
      // Started under the lock, so the thread marks its end only once its
      // handle is in place.
      self->thread = std::thread([state = state_, self, work = std::move(work)]() mutable {
        work();
        work = nullptr;  // what it captured goes before the end is marked
        std::lock_guard done(state->mu);
        self->done = true;
      });
    } catch (const std::system_error& e) {
      state_->members.erase(self);
      return Error(std::string("start a thread: ") + e.what());
    }
  }
  // A finished thread has at most its return left.
  for (auto& m : finished) m.thread.join();
  return {};
}

void ThreadGroup::close() {
  std::list<State::Member> members;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    members.swap(state_->members);
  }
  state_->closing.notify_all();
  for (auto it = members.begin(); it != members.end();) {
    auto next = std::next(it);
    if (it->thread.get_id() == std::this_thread::get_id()) {
      // Its entry stays with the state, which the thread itself keeps.
      it->thread.detach();
      std::lock_guard lock(state_->mu);
      state_->members.splice(state_->members.end(), members, it);
    } else {
      it->thread.join();
    }
    it = next;
  }
}

bool ThreadGroup::closed_within(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mu);
  return state_->closing.wait_for(lock, wait, [&] { return state_->closed; });
}

}  // namespace tessarix::util
