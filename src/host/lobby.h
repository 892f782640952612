// Where a new connection waits for its first request head without a thread of its own. One
// thread (the listener's) accepts every connection the kernel has queued, as soon as it comes,
// and watches them all with epoll; a connection gets its own thread (ServeConnection) only once
// its head is whole, or longer than the lobby keeps (4 KiB), or cannot be HTTP, or the client
// has ended its side with bytes sent (the thread then answers). A connection that trickles a head or stays silent costs a
// descriptor and the few bytes it sent, so thousands of them leave the kernel's backlog empty and
// a well-behaved client is accepted at once.
//
// The lobby has its own cap; at the cap the one that has done least is closed to make room, by the
// same rules as ConnectionGate (a head under way before a silent one, the longest first, none
// within kShedGrace of its last step). A head under way answers 408 when it is closed, at its
// deadline or when shed; a silent one is closed without a word. Deadlines are those of
// DoorLimits: head_deadline from the accept, busy_head_deadline for a head under way while three
// quarters of the lobby (or of the gate) are taken.
//
// Not thread-safe: only the listener's thread uses it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "host/server.h"

namespace vok {

// The lobby's cap when DoorLimits::lobby_connections is 0: a third of the descriptor limit, at
// least 16 and at most 16384 (the connections with threads take another third).
int DefaultLobbyCap();

class Lobby {
 public:
  // `listen_fd` is a listening socket (made non-blocking here); `gate` counts connections that
  // have threads. Both outlive the lobby; the lobby owns every socket it accepted until it hands
  // it to a thread.
  Lobby(int listen_fd, const FrontDoor& door, ConnectionGate* gate, const DoorLimits& limits);
  ~Lobby();
  Lobby(const Lobby&) = delete;
  Lobby& operator=(const Lobby&) = delete;
  // Accepts and watches until accepting fails for good; returns that error.
  Error Run(const std::string& address);
  // Connections waiting in the lobby now (for tests and benchmarks).
  size_t size() const { return conns_.size(); }

 private:
  struct Conn {
    std::chrono::steady_clock::time_point accepted;
    std::chrono::steady_clock::time_point since;  // accepted, or the first byte
    std::string bytes;                            // what the client sent so far
    bool ready = false;                           // handed over once the gate has room
  };
  using Clock = std::chrono::steady_clock;

  // Accepts what the kernel has queued, as long as the lobby has (or can make) room. Returns a
  // non-transient accept error, or none.
  std::optional<Error> acceptAll(const std::string& address);
  // Reads what `fd` has; hands it over, closes it or keeps it waiting.
  void readFrom(int fd);
  // Gives ready connections threads while the gate has room.
  void handOverReady();
  // Closes connections past their deadline, a round's worth; true when more are late.
  bool expire(Clock::time_point now);
  // Closes the connection that has done least; false when none may go yet.
  bool shedOne(Clock::time_point now);
  // Closes `fd` (408 first when a head was under way) and forgets it.
  void drop(int fd, bool answer);
  bool busy() const;

  const int listen_fd_;
  const int epoll_fd_;
  const FrontDoor& door_;
  ConnectionGate* const gate_;
  const DoorLimits limits_;
  const size_t cap_;
  const std::string timeout_reply_;
  std::unordered_map<int, Conn> conns_;
  size_t ready_ = 0;
  Clock::time_point accept_paused_until_{};
  std::chrono::milliseconds backoff_{5};
};

}  // namespace vok
