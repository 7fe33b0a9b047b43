// A FIFO where a file is expected: the call under test must answer without
// waiting for a writer.
//
//   auto r = testkit::answers_beside_fifo(dir / "pipe", [&] { return import(dir / "pipe"); });
//   ASSERT_TRUE(r) << "the call waited on the FIFO";
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>

namespace tessarix::testkit {

inline bool make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// The call's answer, or none when it was still waiting after `limit`; a
// call that waits is then released by opening the FIFO's other end, so the
// test ends either way.
template <class Call>
auto answers_beside_fifo(const std::filesystem::path& fifo, Call call,
                         std::chrono::milliseconds limit = std::chrono::seconds(5))
    -> std::optional<decltype(call())> {
  auto pending = std::async(std::launch::async, call);
  if (pending.wait_for(limit) == std::future_status::ready) return pending.get();
  // Opening both ends never blocks; closing it gives the waiting reader an
  // end of file.
  int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  pending.wait();
  return std::nullopt;
}

}  // namespace tessarix::testkit
