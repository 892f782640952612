// The call context of a gRPC-web call on a connection socket. Knows within a poll interval when
// the client has closed the connection (POLLRDHUP), also while the handler only waits; writes
// streamed messages as HTTP chunks, each flushed at once.
//
// Shared by the handler and whoever keeps the stream (the progress subscriber slot). Finish()
// ends the call under the write lock before the trailer goes out: from then on no send touches
// the socket (which the connection may close and the system may reuse), so a late send from a
// worker can never put a data frame after the trailer. Every write has a deadline: a client that
// keeps its connection open but stops reading counts as gone once a write has waited that long.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "host/grpc_web.h"
#include "rpc/call.h"

namespace vok {

// How long one message may wait for the client to take it before the stream counts as gone.
inline constexpr std::chrono::milliseconds kStreamSendDeadline{5000};

class SocketStream : public StreamSink {
 public:
  // `fd` is the connection's socket; it stays owned by the connection.
  SocketStream(int fd, WebMode mode, std::chrono::milliseconds send_deadline = kStreamSendDeadline)
      : fd_(fd), mode_(mode), deadline_(send_deadline) {}

  bool Done() override;
  bool WaitFor(std::chrono::milliseconds timeout) override;
  // Writes one data frame as one chunk. Fails once the client is gone or the call has ended.
  Status SendMessage(const std::string& encoded) override EXCLUDES(write_mu_);
  // Ends the call, then writes the trailer frame and the last chunk. False when they could not
  // be written (the connection cannot carry another request then).
  bool Finish(const std::string& trailer) EXCLUDES(write_mu_);

 private:
  // One chunk around `bytes` (or the last chunk when empty and `last`), within the deadline.
  bool writeChunk(std::string_view bytes, bool last) REQUIRES(write_mu_);
  bool writeAll(std::string_view data) REQUIRES(write_mu_);

  const int fd_;
  const WebMode mode_;
  const std::chrono::milliseconds deadline_;
  Mutex write_mu_;                       // one writer at a time on the socket
  bool ended_ GUARDED_BY(write_mu_) = false;
  std::atomic<bool> finished_{false};    // mirrors ended_ for the lock-free Done()/WaitFor()
  std::atomic<bool> gone_{false};        // the peer hung up, or a write failed or timed out
};

}  // namespace vok
