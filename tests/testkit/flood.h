// Floods of local callers against a loopback server of ours, and that
// server in a process of its own under an open-file limit of the test's
// choosing (`prlimit`), so the flood meets the limits the desktop meets.
//
//   auto server = testkit::start_served_child(built_program("local_api_serve"), {dir, port}, 1024, key + "\n");
//   testkit::Flood flood(server->port, 300, pipelined_requests, 1024);   // never read
//   auto took = testkit::timed([&] { return keyed_request(); });
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/pipe_io.h"
#include "platform/process/process.h"
#include "tests/testkit/raw_socket.h"

namespace tessarix::testkit {

// A socket to 127.0.0.1:`port`, not blocking, its connection begun, with a
// receive buffer of `receive_buffer` bytes (0: the system's); -1 on failure.
inline int begin_connect(std::uint16_t port, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `connections` callers that each send `bytes` (as much as their socket
// takes, then more on each `feed`) and never read a reply. They connect
// in batches no larger than a listen queue, so none waits out a dropped SYN.
struct Flood {
  struct Caller {
    int fd;
    std::size_t sent = 0;
    bool cut = false;  // the server closed it
  };
  std::vector<Caller> callers;
  std::string bytes;

  Flood(std::uint16_t port, std::size_t connections, std::string what, int receive_buffer) : bytes(std::move(what)) {
    constexpr std::size_t kBatch = 64;
    for (std::size_t begun = 0; begun < connections;) {
      std::vector<pollfd> batch;
      for (; begun < connections && batch.size() < kBatch; ++begun)
        if (int fd = begin_connect(port, receive_buffer); fd >= 0) batch.push_back({fd, POLLOUT, 0});
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      std::size_t open = batch.size();
      while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (::poll(batch.data(), batch.size(), 100) <= 0) continue;
        for (pollfd& p : batch) {
          if (p.fd < 0 || p.revents == 0) continue;
          int err = 0;
          socklen_t len = sizeof err;
          if ((p.revents & POLLOUT) && ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
            callers.push_back({p.fd});
            send_more(callers.back());
          } else {
            ::close(p.fd);
          }
          p.fd = -1;
          --open;
        }
      }
      for (pollfd& p : batch)
        if (p.fd >= 0) ::close(p.fd);
    }
  }
  ~Flood() {
    for (const Caller& c : callers) ::close(c.fd);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  std::size_t connected() const { return callers.size(); }

  // Sends what the callers have left for up to `limit`, ending early once
  // no socket takes more for a quarter of a second.
  void feed(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto last_progress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end &&
           std::chrono::steady_clock::now() - last_progress < std::chrono::milliseconds(250)) {
      bool moved = false;
      for (Caller& c : callers) moved = send_more(c) || moved;
      if (moved) last_progress = std::chrono::steady_clock::now();
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  bool send_more(Caller& c) {
    if (c.cut || c.sent >= bytes.size()) return false;
    ssize_t n = ::send(c.fd, bytes.data() + c.sent, bytes.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
      return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.cut = true;
    return false;
  }
};

// How long `f` took.
template <class F>
std::chrono::milliseconds timed(F&& f) {
  auto begun = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
}

// A server program that prints "ready <port> …" once it serves and serves
// until its standard input closes.
struct ServedChild {
  platform::ChildProcess process;
  std::string ready;  // its ready line
  int in = -1;
  ~ServedChild() {
    if (in >= 0) ::close(in);
    (void)process.wait_for(std::chrono::seconds(10));
  }
  // The child's resident memory in bytes.
  std::size_t resident_bytes() const {
    std::ifstream statm("/proc/" + std::to_string(process.pid()) + "/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }
};

// Starts `program` with `args`, under an open-file limit of `files` (soft
// and hard) when given, writes `input` to its standard input and waits up
// to 20 s for its ready line. None when it did not start or get ready.
inline std::unique_ptr<ServedChild> start_served_child(const std::filesystem::path& program,
                                                       std::vector<std::string> args,
                                                       std::optional<std::size_t> files, const std::string& input) {
  platform::ProcessOptions o;
  if (files) {
    o.program = platform::find_program("prlimit");
    if (o.program.empty()) return nullptr;
    o.args = {"--nofile=" + std::to_string(*files) + ":" + std::to_string(*files), "--", program.string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
  } else {
    o.program = program;
    o.args = std::move(args);
  }
  o.in = platform::Stdio::pipe();
  o.out = platform::Stdio::pipe();
  auto started = platform::spawn_process(o);
  if (!started.ok()) return nullptr;
  auto child = std::make_unique<ServedChild>();
  child->process = std::move(*started);
  child->in = child->process.take_stdin_fd();
  if (!input.empty() && ::write(child->in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    return nullptr;
  platform::LineReader out(child->process.take_stdout_fd());
  platform::PipeWaits waits;
  waits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto line = out.read_line(256, waits);
  if (!line.ok() || !line->line.starts_with("ready ")) return nullptr;
  child->ready = line->line;
  return child;
}

}  // namespace tessarix::testkit
