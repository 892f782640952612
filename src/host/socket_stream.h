// The call context of a gRPC-web call on a connection socket. Knows within a poll interval when
// the client has closed the connection (POLLRDHUP), also while the handler only waits; writes
// streamed messages as HTTP chunks, each flushed at once.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <mutex>

#include "host/grpc_web.h"
#include "rpc/call.h"

namespace vok {

class SocketStream : public StreamSink {
 public:
  SocketStream(boost::asio::ip::tcp::socket& sock, WebMode mode) : sock_(sock), mode_(mode) {}

  bool Done() override;
  bool WaitFor(std::chrono::milliseconds timeout) override;
  // Writes one data frame as one chunk. Fails once the client is gone.
  Status SendMessage(const std::string& encoded) override;
  // Writes raw bytes as one chunk (the trailer frame, the last chunk). False on a write error.
  bool WriteChunk(const std::string& bytes);
  bool WriteLastChunk();

 private:
  boost::asio::ip::tcp::socket& sock_;
  const WebMode mode_;
  std::mutex write_mu_;               // one writer at a time on the socket
  std::atomic<bool> gone_{false};     // set when the peer hung up or a write failed
};

}  // namespace vok
