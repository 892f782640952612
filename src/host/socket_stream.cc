#include "host/socket_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <boost/asio/error.hpp>

#include "base/log.h"
#include "host/peer_queue.h"

namespace vok {

namespace {

// Hands the kernel what it takes of `iov` at once, waiting for room until `deadline`. Returns the
// bytes sent, or 0 with `err` set: ETIMEDOUT when the deadline passed without room, else the
// send's errno.
size_t sendBy(int fd, iovec* iov, size_t count, std::chrono::steady_clock::time_point deadline,
              int& err) {
  for (;;) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      err = errno;
      return 0;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      err = ETIMEDOUT;
      return 0;
    }
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

}  // namespace

size_t TimedWriter::send(iovec* iov, size_t count, boost::system::error_code& ec) {
  ec = {};
  if (count == 0) return 0;
  if (stalled_) {
    ec = boost::asio::error::timed_out;
    return 0;
  }
  int err = 0;
  size_t n = sendBy(fd_, iov, count, std::chrono::steady_clock::now() + deadline_, err);
  if (n > 0) {
    written_ += n;
    return n;
  }
  if (err == ETIMEDOUT) {
    // The client keeps the connection open but has taken nothing for the whole deadline.
    stalled_ = true;
    ec = boost::asio::error::timed_out;
  } else {
    ec.assign(err, boost::system::system_category());
  }
  return 0;
}

namespace {
constexpr std::chrono::milliseconds kUnreadLook{500};
}  // namespace

void SocketStream::checkUnread() {
  const auto now = std::chrono::steady_clock::now();
  MutexLock lock(unread_mu_);
  if (now - last_look_ < kUnreadLook) return;
  if (finished_.load()) return;  // the socket may be another request's by now
  // Bytes written since the last look may simply not have been read yet; any beyond them were
  // written before it and are still there.
  const uint64_t total = written_total_.load();
  const uint64_t recent = total - written_at_look_;
  const bool first = last_look_ == std::chrono::steady_clock::time_point();
  last_look_ = now;
  written_at_look_ = total;
  const auto unread = PeerUnreadBytes(fd_);
  if (!unread) return;  // the kernel cannot tell: the send deadline still holds
  if (first || *unread <= recent) {
    unread_since_.reset();
    return;
  }
  if (!unread_since_) {
    unread_since_ = now;
    return;
  }
  if (now - *unread_since_ >= unread_deadline_) {
    LogWarn("grpc: stream client left %v bytes unread for %v ms; stream ended", *unread,
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *unread_since_).count());
    gone_.store(true);
  }
}

bool SocketStream::WaitFor(std::chrono::milliseconds timeout) {
  // After Finish the socket may belong to the next request or be closed: never poll it again.
  if (gone_.load() || finished_.load() || eof_.load()) return true;
  checkUnread();
  if (gone_.load()) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The call's own deadline ends the wait as the client's going away would.
  const bool expires = call_deadline_ && *call_deadline_ <= deadline;
  if (expires) deadline = *call_deadline_;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    pollfd p{fd_, POLLRDHUP, 0};
    // Woken every half second to look whether the client still reads.
    const bool sliced = left > kUnreadLook;
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, std::min(left, kUnreadLook).count())));
    if (n > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      gone_.store(true);
      return true;
    }
    if (n > 0 && (p.revents & POLLRDHUP)) {
      // The client's sending side is shut; its receiving side may still be open.
      eof_.store(true);
      return true;
    }
    if (gone_.load() || finished_.load()) return true;  // a write failed, or the call ended
    if (std::chrono::steady_clock::now() >= deadline) return expires;
    if (n == 0 && !expires && !sliced) return false;
    if (n == 0) {
      checkUnread();
      if (gone_.load()) return true;
    }
    // EINTR: go round with what is left.
  }
}

bool SocketStream::Done() { return WaitFor(std::chrono::milliseconds(0)); }

bool SocketStream::writeAll(std::string_view data) { return writeAll({data}); }

bool SocketStream::writeAll(std::initializer_list<std::string_view> pieces) {
  // The whole message must be taken within the deadline.
  const auto deadline = std::chrono::steady_clock::now() + deadline_;
  iovec iov[4];
  size_t count = 0;
  for (std::string_view p : pieces) {
    if (p.empty()) continue;
    if (count == std::size(iov)) return false;  // not used with more pieces
    iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  size_t first = 0;
  while (first < count) {
    int err = 0;
    size_t n = sendBy(fd_, iov + first, count - first, deadline, err);
    if (n == 0) return false;  // the client stopped reading, or the send failed
    written_total_.fetch_add(n);
    while (first < count && n >= iov[first].iov_len) n -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + n;
      iov[first].iov_len -= n;
    }
  }
  return true;
}

bool SocketStream::writeChunk(std::string_view bytes, bool last) {
  if (gone_.load()) return false;
  if (!chunked_) {
    if (bytes.empty() || writeAll(bytes)) return true;
    gone_.store(true);
    return false;
  }
  char head[24];
  int len = std::snprintf(head, sizeof head, "%zx\r\n", bytes.size());
  std::string chunk;
  chunk.reserve(bytes.size() + static_cast<size_t>(len) + 7);
  if (!bytes.empty()) {
    chunk.append(head, static_cast<size_t>(len));
    chunk.append(bytes);
    chunk.append("\r\n");
  }
  if (last) chunk.append("0\r\n\r\n");
  if (!writeAll(chunk)) {
    // A chunk may be cut in the middle: the connection cannot be used any further.
    gone_.store(true);
    return false;
  }
  return true;
}

void SocketStream::SetHeaders(std::string head) {
  MutexLock lock(write_mu_);
  head_ = std::move(head);
}

bool SocketStream::writeHead() {
  if (head_.empty()) return true;
  if (gone_.load()) return false;
  if (!writeAll(head_)) {
    gone_.store(true);
    return false;
  }
  head_.clear();
  return true;
}

Status SocketStream::Open() {
  MutexLock lock(write_mu_);
  if (ended_ || !writeHead()) return Fail(Error::New("transport is closing"));
  return {};
}

Status SocketStream::SendMessage(const std::string& encoded) {
  MutexLock lock(write_mu_);
  if (ended_ || !writeHead()) return Fail(Error::New("transport is closing"));
  if (mode_ == WebMode::Text) {
    if (!writeChunk(EncodeMessageFrame(encoded, mode_), false)) {
      return Fail(Error::New("transport is closing"));
    }
    return {};
  }
  // Binary: the chunk's size line and the frame's header, then the message as it is (a final
  // reply of several MiB is not copied twice more on its way out).
  if (gone_.load()) return Fail(Error::New("transport is closing"));
  char head[32];
  size_t len = 0;
  if (chunked_) {
    len = static_cast<size_t>(std::snprintf(head, sizeof head, "%zx\r\n", 5 + encoded.size()));
  }
  // A data frame's header (as EncodeMessageFrame makes it): flag 0, the length big-endian.
  const auto n = static_cast<uint32_t>(encoded.size());
  head[len++] = 0;
  head[len++] = static_cast<char>(n >> 24);
  head[len++] = static_cast<char>(n >> 16);
  head[len++] = static_cast<char>(n >> 8);
  head[len++] = static_cast<char>(n);
  if (!writeAll({std::string_view(head, len), encoded, chunked_ ? "\r\n" : ""})) {
    // A chunk may be cut in the middle: the connection cannot be used any further.
    gone_.store(true);
    return Fail(Error::New("transport is closing"));
  }
  return {};
}

bool SocketStream::Finish(const std::string& trailer) {
  MutexLock lock(write_mu_);
  ended_ = true;
  finished_.store(true);
  return writeHead() && writeChunk(trailer, true);
}

}  // namespace vok
