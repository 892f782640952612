#include "host/socket_stream.h"

#include <poll.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>

namespace vok {

bool SocketStream::WaitFor(std::chrono::milliseconds timeout) {
  if (gone_.load()) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{sock_.native_handle(), POLLRDHUP, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
      gone_.store(true);
      return true;
    }
    if (gone_.load()) return true;  // a concurrent write failed
    if (n == 0 || std::chrono::steady_clock::now() >= deadline) return false;
    // EINTR: go round with what is left.
  }
}

bool SocketStream::Done() { return WaitFor(std::chrono::milliseconds(0)); }

bool SocketStream::WriteChunk(const std::string& bytes) {
  std::lock_guard lock(write_mu_);
  if (gone_.load()) return false;
  boost::system::error_code ec;
  boost::asio::write(sock_, boost::beast::http::make_chunk(boost::asio::buffer(bytes)), ec);
  if (ec) gone_.store(true);
  return !ec;
}

bool SocketStream::WriteLastChunk() {
  std::lock_guard lock(write_mu_);
  if (gone_.load()) return false;
  boost::system::error_code ec;
  boost::asio::write(sock_, boost::beast::http::make_chunk_last(), ec);
  if (ec) gone_.store(true);
  return !ec;
}

Status SocketStream::SendMessage(const std::string& encoded) {
  if (!WriteChunk(EncodeMessageFrame(encoded, mode_))) {
    return Fail(Error::New("transport is closing"));
  }
  return {};
}

}  // namespace vok
