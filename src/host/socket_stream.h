// The call context of a gRPC-web call on a connection socket. Knows within a poll interval when
// the client has stopped sending (POLLRDHUP), also while the handler only waits; writes
// streamed messages as HTTP chunks (or, to an HTTP/1.0 client, as plain bytes up to the close),
// each flushed at once.
//
// A client that only shuts its sending side after the request (a half-close) has said all it
// will: Done() and WaitFor() report it, so a handler that only waits ends, but what is still
// sent (messages, the trailer) goes out. Only a reset, a hang-up or a failed write counts as the
// client gone. A peer that closes completely looks the same as a half-close until something is
// written to it; the next write then finds it gone.
//
// Shared by the handler and whoever keeps the stream (the progress subscriber slot). Finish()
// ends the call under the write lock before the trailer goes out: from then on no send touches
// the socket (which the connection may close and the system may reuse), so a late send from a
// worker can never put a data frame after the trailer. Every write has a deadline: a client that
// keeps its connection open but stops reading counts as gone once a write has waited that long.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "base/mutex.h"
#include "host/grpc_web.h"
#include "rpc/call.h"

namespace vok {

// How long one message may wait for the client to take it before the stream counts as gone.
inline constexpr std::chrono::milliseconds kStreamSendDeadline{5000};

// How long a stream's client may leave bytes unread before the stream ends: at every look (one
// each half second while the stream waits) the client's socket still held bytes written before
// the look before. A client that reads, however seldom its
// messages come, empties its queue within milliseconds; a client that holds a stream and never
// reads it (a tick is 20 bytes: the kernel's buffers would take days to fill and the send
// deadline to fire) loses it and frees its place.
inline constexpr std::chrono::milliseconds kUnreadStreamDeadline{30000};

// How long a reply (unary, error, file) may wait for the client to take its next byte. A client
// that reads, however slowly, keeps its reply going; one that stops reading loses the
// connection after this long.
inline constexpr std::chrono::milliseconds kReplyStallDeadline{5000};

// Writes replies to a connection socket for Beast's serializers and asio's write (a
// SyncWriteStream). Each write_some hands the kernel what it takes at once and otherwise waits for
// room at most the deadline: "no progress for that long" fails with timed_out, and the writer
// remembers it so the connection can close and say so. The socket stays owned by the connection.
class TimedWriter {
 public:
  TimedWriter(int fd, std::chrono::milliseconds stall_deadline = kReplyStallDeadline)
      : fd_(fd), deadline_(stall_deadline) {}
  int fd() const { return fd_; }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    iovec iov[kMaxPieces];
    size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers),
              end = boost::asio::buffer_sequence_end(buffers);
         it != end && n < kMaxPieces; ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[n++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    return send(iov, n, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // A write waited the whole deadline without the client taking a byte.
  bool stalled() const { return stalled_; }
  uint64_t written() const { return written_; }
  std::chrono::milliseconds deadline() const { return deadline_; }

 private:
  static constexpr size_t kMaxPieces = 64;
  size_t send(iovec* iov, size_t count, boost::system::error_code& ec);

  const int fd_;
  const std::chrono::milliseconds deadline_;
  bool stalled_ = false;
  uint64_t written_ = 0;
};

class SocketStream : public StreamSink {
 public:
  // `fd` is the connection's socket; it stays owned by the connection.
  // `chunked` false: the reply has no framing of its own and ends when the connection closes
  // (HTTP/1.0 has no chunked transfer coding).
  SocketStream(int fd, WebMode mode, std::chrono::milliseconds send_deadline = kStreamSendDeadline,
               bool chunked = true,
               std::chrono::milliseconds unread_deadline = kUnreadStreamDeadline)
      : fd_(fd), mode_(mode), deadline_(send_deadline), chunked_(chunked),
        unread_deadline_(unread_deadline) {}

  // The reply's head (status line and headers), written by Open(), the first message or
  // Finish(), whichever comes first. Set before the stream is handed out.
  void SetHeaders(std::string head) EXCLUDES(write_mu_);
  // The call's deadline (set before the stream is handed out): from then on the call counts as
  // gone for Done() and WaitFor().
  void SetDeadline(std::chrono::steady_clock::time_point at) { call_deadline_ = at; }
  std::optional<std::chrono::steady_clock::time_point> Deadline() override { return call_deadline_; }
  bool Done() override;
  bool WaitFor(std::chrono::milliseconds timeout) override;
  // Writes the head now if it has not gone out. Fails once the client is gone or the call ended.
  Status Open() override EXCLUDES(write_mu_);
  // Writes one data frame as one chunk. Fails once the client is gone or the call has ended.
  Status SendMessage(const std::string& encoded) override EXCLUDES(write_mu_);
  // Ends the call, then writes the trailer frame and the last chunk. False when they could not
  // be written (the connection cannot carry another request then).
  bool Finish(const std::string& trailer) EXCLUDES(write_mu_);

 private:
  // One chunk around `bytes` (or the last chunk when empty and `last`), within the deadline.
  bool writeChunk(std::string_view bytes, bool last) REQUIRES(write_mu_);
  bool writeAll(std::string_view data) REQUIRES(write_mu_);
  // The pieces one after another, as one write (no copy of them made), within the deadline.
  bool writeAll(std::initializer_list<std::string_view> pieces) REQUIRES(write_mu_);
  // Writes the head if it is still pending; false (and the client counts as gone) on failure.
  bool writeHead() REQUIRES(write_mu_);
  // Looks (at most every half second) whether the client holds bytes written before the last
  // look unread; once it has at every look for unread_deadline_, the client counts as gone.
  void checkUnread() EXCLUDES(unread_mu_);

  const int fd_;
  const WebMode mode_;
  const std::chrono::milliseconds deadline_;
  const bool chunked_;
  std::optional<std::chrono::steady_clock::time_point> call_deadline_;  // set before sharing
  const std::chrono::milliseconds unread_deadline_;
  std::atomic<uint64_t> written_total_{0};  // bytes the kernel took, head included
  Mutex unread_mu_;  // a leaf lock: nothing is taken while it is held
  std::chrono::steady_clock::time_point last_look_ GUARDED_BY(unread_mu_);
  uint64_t written_at_look_ GUARDED_BY(unread_mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> unread_since_ GUARDED_BY(unread_mu_);
  Mutex write_mu_;                       // one writer at a time on the socket
  bool ended_ GUARDED_BY(write_mu_) = false;
  std::string head_ GUARDED_BY(write_mu_);  // not yet written; empty once it went out
  std::atomic<bool> finished_{false};    // mirrors ended_ for the lock-free Done()/WaitFor()
  std::atomic<bool> gone_{false};        // the peer reset or hung up, or a write failed or timed out
  std::atomic<bool> eof_{false};         // the peer sends no more (half-close or close)
};

}  // namespace vok
