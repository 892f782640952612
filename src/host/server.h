// The single HTTP/1.1 listener on loopback. Each connection runs on its own thread; requests on
// one keep-alive connection run one after another. A request is a gRPC-web call when it is a
// POST whose content type begins "application/grpc-web"; everything else goes to the router.
// A request's head must arrive within a deadline (shorter while connections are scarce); once a
// call is under way there is no read or idle time-out: streaming calls last as long as the client
// keeps them. Every reply write has a deadline of no progress: a client that stops reading its
// reply loses the connection, one that reads slowly gets it whole. The number of live
// connections is capped; at the cap a new connection takes the place of the one that has done
// least (ConnectionGate).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "base/mutex.h"

#include "base/error.h"
#include "host/router.h"
#include "host/socket_stream.h"
#include "rpc/service.h"
#include "rpc/service_desc.h"

namespace vok {

// Counts the open server streams of each method against a cap. Thread-safe.
class StreamSlots {
 public:
  // One place taken; given back when it is destroyed. Empty when the cap was reached.
  class Held {
   public:
    Held() = default;
    Held(StreamSlots* slots, std::string method) : slots_(slots), method_(std::move(method)) {}
    Held(Held&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)), method_(std::move(o.method_)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (slots_) slots_->give(method_);
    }
    explicit operator bool() const { return slots_ != nullptr; }

   private:
    StreamSlots* slots_ = nullptr;
    std::string method_;
  };
  Held Take(const std::string& method, int cap) EXCLUDES(mu_);
  int Open(const std::string& method) EXCLUDES(mu_);

 private:
  void give(const std::string& method) EXCLUDES(mu_);
  Mutex mu_;
  std::map<std::string, int> open_ GUARDED_BY(mu_);
};

// Request bodies held at once in the whole process, in bytes: what a body may need is taken
// before it is read (its declared length, or its kind's limit when it is chunked) and given back
// when its call has ended. A body of up to kSmallRequestBody bytes takes nothing, so a UI's
// small requests always get through; a larger one past the budget is refused at once (gRPC
// status 8, or 503 for the router) and the connection closes. Thread-safe.
inline constexpr uint64_t kRequestBytesBudget = 64ull * 1024 * 1024;
inline constexpr uint64_t kSmallRequestBody = 64 * 1024;
class RequestBudget {
 public:
  explicit RequestBudget(uint64_t bytes) : budget_(bytes) {}
  // Bytes taken until destroyed; empty when the budget had no room.
  class Held {
   public:
    Held() = default;
    Held(RequestBudget* b, uint64_t n) : budget_(b), n_(n) {}
    Held(Held&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), n_(o.n_) {}
    Held& operator=(Held&& o) noexcept {
      std::swap(budget_, o.budget_);
      std::swap(n_, o.n_);
      return *this;
    }
    ~Held() {
      if (budget_) budget_->give(n_);
    }
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    RequestBudget* budget_ = nullptr;
    uint64_t n_ = 0;
  };
  // Takes `n` bytes (nothing for a small body); empty when they do not fit.
  Held Take(uint64_t n) EXCLUDES(mu_);
  uint64_t budget() const { return budget_; }
  uint64_t InUse() EXCLUDES(mu_);

 private:
  void give(uint64_t n) EXCLUDES(mu_);
  const uint64_t budget_;
  Mutex mu_;
  uint64_t used_ GUARDED_BY(mu_) = 0;
};

// What the connections dispatch to; built once, read-only while serving (the stream counts
// change, under their own lock).
struct FrontDoor {
  ServiceDesc service;
  HttpRouter router;
  std::shared_ptr<StreamSlots> streams = std::make_shared<StreamSlots>();
  std::shared_ptr<RequestBudget> request_bytes =
      std::make_shared<RequestBudget>(kRequestBytesBudget);
};

// How long a connection may take to deliver a request head, and how many may live at once.
struct DoorLimits {
  // 0: a third of the process's descriptor limit, at least 16 and at most 512 (85 with the
  // common limit of 256). A connection serving a file holds two descriptors (socket and file),
  // so connections at the cap leave a third for encoders' pipes, backups and thumbnails.
  int max_connections = 0;
  // Connections waiting for their first request head without a thread (Lobby); 0: a third of
  // the descriptor limit, at least 16 and at most 16384.
  int lobby_connections = 0;
  // From the moment a connection waits for a request (accepted, or its last reply written) to
  // the end of the head. Also the longest a request body may stall between two reads.
  std::chrono::milliseconds head_deadline{10000};
  // The same while three quarters of the connections are live: slow or idle clients then give
  // way quickly to the ones that are waiting to be accepted.
  std::chrono::milliseconds busy_head_deadline{1000};
  // The longest a request body may take as a whole, from the end of its head (the busy deadline
  // while three quarters of the connections are live). A client that sends a byte now and then
  // gets 408 and loses the connection.
  std::chrono::milliseconds body_deadline{30000};
  // Open server streams of one method (SubscribeTick, CompressProgress, Include) at most; one
  // more is refused with RESOURCE_EXHAUSTED. The UI holds one of each.
  int streams_per_method = 4;
  // How long any reply (unary, error, route, file) may go without the client taking a byte
  // before the connection is closed. Streams keep their own per-message deadline.
  std::chrono::milliseconds reply_stall_deadline = kReplyStallDeadline;
  // How long a stream's client may leave what it was sent unread before the stream ends
  // (socket_stream.h).
  std::chrono::milliseconds unread_stream_deadline = kUnreadStreamDeadline;
};

// The live connections, counted against the cap. At the cap a new connection is not left in the
// kernel's backlog: the connection that has done least makes room for it, in this order:
//   1. one whose request head is under way but unfinished, the longest under way first (a
//      client trickling a head, or one that sent part of a head and nothing more);
//   2. one waiting for a request with nothing of it sent, the longest waiting first (an idle
//      keep-alive connection, or an accepted one that has not spoken yet).
// A connection reading a body or serving a call (a stream included) is never shed, nor one that
// entered its phase less than kShedGrace ago; while none may be shed, the new one waits. A shed
// connection's socket is shut for reading; its own thread sees the end, answers a head under way
// with 408 and leaves.
// Thread-safe: mu_ guards every field; a leaf lock.
class ConnectionGate {
 public:
  using Id = uint64_t;
  explicit ConnectionGate(int cap) : cap_(cap) {}
  int cap() const { return cap_; }
  // Counts the connection on socket `fd` in, shedding another at the cap (or waiting while none
  // may be shed). Returns its id for the calls below.
  Id Enter(int fd) EXCLUDES(mu_);
  // The same without waiting: nothing when there is no room yet (a shed connection still
  // counts until it has left).
  std::optional<Id> TryEnter(int fd) EXCLUDES(mu_);
  // Counts a connection shed before it was entered here (Lobby).
  void CountShed() EXCLUDES(mu_);
  // Counts it out; called before its socket is closed (the gate may shut a socket it knows).
  void Leave(Id id) EXCLUDES(mu_);
  // The connection waits for a request head (accepted, or its last reply written).
  void Waiting(Id id) EXCLUDES(mu_);
  // The first byte of a head arrived.
  void HeadStarted(Id id) EXCLUDES(mu_);
  // The head is complete: the request is being served.
  void Serving(Id id) EXCLUDES(mu_);
  // Three quarters of the cap or more are live.
  bool Busy() EXCLUDES(mu_);
  // Whether this connection was shed.
  bool WasShed(Id id) EXCLUDES(mu_);
  // Connections shed so far.
  uint64_t Shed() EXCLUDES(mu_);
  // How long a connection is in its phase before it may be shed: a client whose head is on its
  // way, or that was just accepted, is not taken for one that does nothing.
  static constexpr std::chrono::milliseconds kShedGrace{100};

 private:
  enum class Phase { kWaiting, kHead, kServing };
  struct Conn {
    int fd;
    Phase phase;
    std::chrono::steady_clock::time_point since;
    bool shed = false;
  };
  void set(Id id, Phase phase) REQUIRES(mu_);
  // Shuts the socket of the connection that has done least; false when none may be shed.
  bool shedOne() REQUIRES(mu_);

  const int cap_;
  Mutex mu_;
  CondVar freed_;
  std::map<Id, Conn> live_ GUARDED_BY(mu_);
  int shedding_ GUARDED_BY(mu_) = 0;  // shed, not yet left
  Id next_ GUARDED_BY(mu_) = 1;
  uint64_t shed_total_ GUARDED_BY(mu_) = 0;
};

// The cap used when DoorLimits::max_connections is 0.
int DefaultConnectionCap();

// Host header check against DNS rebinding: 127.0.0.1, localhost or [::1], any port.
bool HostAllowed(std::string_view host);

// A bound and listening socket.
class Listener {
 public:
  // Binds "127.0.0.1:<port>" (port 0 picks a free one). Fails with texts such as
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  static Result<Listener> Listen(const std::string& address);
  int port() const { return port_; }
  // Accepts until accepting fails for good; returns that error. `door` must outlive the process
  // or at least every connection: connection threads are detached.
  Error Serve(const FrontDoor& door, DoorLimits limits = {});

 private:
  Listener(int fd, int port, std::string address) : fd_(fd), port_(port), address_(std::move(address)) {}
  int fd_;  // the listening socket; the lobby accepts on it for the life of the process
  int port_;
  std::string address_;
};

// Builds the service over `rpc` and the router and serves on `address`. `bound`, when given, is
// called with the port the listener got once it is listening (before the first accept).
Error startServer(const std::string& address, QuonRPC& rpc,
                  const std::function<void(int port)>& bound = {});

}  // namespace vok
