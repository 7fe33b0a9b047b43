/*
 * Decides which loopback connections a server keeps once its cap is reached. Each connection
 * registers a Slot for its lifetime and reports its state, with stamps from a shared counter
 * giving the order of age. make_room, called before a new Slot is built, ranks the registered
 * slots and cancels the socket of the one worth least.
 */
#include "src/local_api/slots.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/system/system.h"

namespace tessarix::local_api {

std::size_t default_connection_cap() {
  // A limit of 1024 gives 256; a limit of 40 would give 10 and is raised to 16.
  return std::clamp<std::size_t>(platform::open_file_limit() / 4, 16, 1024);
}

void bound_unread_output(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(boost::asio::socket_base::send_buffer_size(kUnreadOutputLimit), ec);
}

Slot::Slot(Slots& slots, boost::asio::ip::tcp::socket& socket) : slots_(slots), socket_(socket) {
  since_ = slots_.stamp();
  slots_.slots_.insert(this);
}

Slot::~Slot() {
  // drop() already took this slot out of live(), so that count is undone as the slot leaves the
  // set.
  if (dropped_) --slots_.dropped_;
  slots_.slots_.erase(this);
}

void Slot::awaiting_head() {
  state_ = State::awaiting_head;
  since_ = slots_.stamp();
}

void Slot::serving(bool keyed) {
  state_ = State::serving;
  since_ = slots_.stamp();
  keyed_ = keyed;
  ++requests_;
}

void Slot::leaving() {
  state_ = State::leaving;
  // Stamps start at 1, so 0 puts a leaving connection ahead of every keyless one in rank 0.
  since_ = 0;
}

void Slot::drop() {
  dropped_ = true;
  ++slots_.dropped_;
  boost::system::error_code ec;
  socket_.cancel(ec);
}

namespace {

// The order in which connections give way (lower first, then older); none
// for a keyed caller being served that takes its reply.
std::optional<std::pair<int, std::uint64_t>> rank(bool leaving, bool keyless, bool unread, bool fresh, bool idle,
                                                  std::uint64_t since) {
  if (leaving || keyless) return std::pair{0, since};
  if (unread) return std::pair{1, since};
  if (fresh) return std::pair{2, since};
  if (idle) return std::pair{3, since};
  return std::nullopt;
}

}  // namespace

bool Slots::make_room() {
  if (live() < cap_) return true;
  const auto now = std::chrono::steady_clock::now();
  Slot* worst = nullptr;
  std::pair<int, std::uint64_t> worst_rank{};
  for (Slot* s : slots_) {
    // live() no longer counts it, so choosing it again would free nothing.
    if (s->dropped_) continue;
    const bool seen = s->requests_ > 0;
    auto r = rank(s->state_ == Slot::State::leaving, seen && !s->keyed_,
                  s->writing_since_ && now - *s->writing_since_ >= grace_,
                  !seen && s->state_ == Slot::State::awaiting_head, s->state_ == Slot::State::awaiting_head,
                  s->since_);
    if (r && (!worst || *r < worst_rank)) {
      worst = s;
      worst_rank = *r;
    }
  }
  if (!worst) return false;
  worst->drop();
  return true;
}

}  // namespace tessarix::local_api
