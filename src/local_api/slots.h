// The connection slots of a loopback server of ours: how many callers it
// serves at once, and which connection gives way when a new caller finds
// every slot taken. Shared by the local API server and the MCP endpoint.
//
//   Slots slots(default_connection_cap(), std::chrono::seconds(1));
//   if (!slots.make_room()) close(new_socket);       // at accept
//   Slot slot(slots, socket);                        // for the connection's life
//   slot.awaiting_head(); ... slot.serving(keyed); { auto w = slot.writing(); co_await write(...); }
//
// Whoever is worth least goes first:
//   1. a connection on its way out, or one whose last request carried no
//      key (it only ever gets refusals);
//   2. one whose caller has left a reply unread longer than the grace;
//   3. a new connection that has not yet sent a head, the longest waiting first;
//   4. a keyed connection waiting for its next request, the longest first.
// A keyed request whose caller takes its reply is never cut.
// Single-threaded: a server's slots are touched on its own thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

#include <boost/asio/ip/tcp.hpp>

namespace tessarix::local_api {

// A quarter of this process's open-file limit, between 16 and 1024, so
// callers never take the files the desktop itself needs.
std::size_t default_connection_cap();

// Bounds what the system holds of replies a caller has not read: a
// caller that stops reading stops the server writing to it once this much
// waits, instead of megabytes of buffers filling first.
inline constexpr int kUnreadOutputLimit = 64 * 1024;
void bound_unread_output(boost::asio::ip::tcp::socket& socket);

class Slots;

class Slot {
 public:
  // Takes a slot; `make_room` must have said yes.
  Slot(Slots& slots, boost::asio::ip::tcp::socket& socket);
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  void awaiting_head();
  // A request's head has been read; `keyed`: it carried the server's key.
  void serving(bool keyed);
  void leaving();
  // The latest request carried the server's key.
  bool keyed() const { return keyed_; }
  // Gave way to a newer caller; whatever the connection waited for was cancelled.
  bool dropped() const { return dropped_; }

  // Marks a write to the caller for as long as it lives.
  class Writing {
   public:
    explicit Writing(Slot& s) : slot_(s) { slot_.writing_since_ = std::chrono::steady_clock::now(); }
    ~Writing() { slot_.writing_since_.reset(); }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

   private:
    Slot& slot_;
  };
  [[nodiscard]] Writing writing() { return Writing(*this); }

 private:
  friend class Slots;
  enum class State { awaiting_head, serving, leaving };
  void drop();

  Slots& slots_;
  boost::asio::ip::tcp::socket& socket_;
  State state_ = State::awaiting_head;
  // Orders the connections by when their present state began.
  std::uint64_t since_ = 0;
  std::uint64_t requests_ = 0;
  bool keyed_ = false;
  bool dropped_ = false;
  std::optional<std::chrono::steady_clock::time_point> writing_since_;
};

class Slots {
 public:
  // `unread_grace`: how long a reply may wait for its caller to take it
  // before the connection counts as one that does not read.
  Slots(std::size_t cap, std::chrono::milliseconds unread_grace) : cap_(cap), grace_(unread_grace) {}
  void set_cap(std::size_t cap) { cap_ = cap; }
  void set_unread_grace(std::chrono::milliseconds grace) { grace_ = grace; }

  // Whether one more connection may be served: a slot is free, or the
  // connection worth least was dropped to free one. False when every
  // slot serves a keyed caller that reads.
  bool make_room();
  // Connections not yet told to give way.
  std::size_t live() const { return slots_.size() - dropped_; }

 private:
  friend class Slot;
  std::uint64_t stamp() { return ++stamps_; }

  std::set<Slot*> slots_;
  std::size_t dropped_ = 0;
  std::size_t cap_;
  std::chrono::milliseconds grace_;
  std::uint64_t stamps_ = 0;
};

}  // namespace tessarix::local_api
