#include "host/socket_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include <boost/asio/error.hpp>

namespace vok {

size_t TimedWriter::send(iovec* iov, size_t count, boost::system::error_code& ec) {
  ec = {};
  if (count == 0) return 0;
  if (stalled_) {
    ec = boost::asio::error::timed_out;
    return 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + deadline_;
  for (;;) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      written_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The client keeps the connection open but has taken nothing for the whole deadline.
      stalled_ = true;
      ec = boost::asio::error::timed_out;
      return 0;
    }
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

bool SocketStream::WaitFor(std::chrono::milliseconds timeout) {
  // After Finish the socket may belong to the next request or be closed: never poll it again.
  if (gone_.load() || finished_.load() || eof_.load()) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLRDHUP, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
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
    if (n == 0 || std::chrono::steady_clock::now() >= deadline) return false;
    // EINTR: go round with what is left.
  }
}

bool SocketStream::Done() { return WaitFor(std::chrono::milliseconds(0)); }

bool SocketStream::writeAll(std::string_view data) {
  const auto deadline = std::chrono::steady_clock::now() + deadline_;
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;  // the client stopped reading
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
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

Status SocketStream::SendMessage(const std::string& encoded) {
  MutexLock lock(write_mu_);
  if (ended_ || !writeChunk(EncodeMessageFrame(encoded, mode_), false)) {
    return Fail(Error::New("transport is closing"));
  }
  return {};
}

bool SocketStream::Finish(const std::string& trailer) {
  MutexLock lock(write_mu_);
  ended_ = true;
  finished_.store(true);
  return writeChunk(trailer, true);
}

}  // namespace vok
