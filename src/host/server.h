// The single HTTP/1.1 listener on loopback. Each connection runs on its own thread; requests on
// one keep-alive connection run one after another. A request is a gRPC-web call when it is a
// POST whose content type begins "application/grpc-web"; everything else goes to the router.
// No read, write or idle time-outs: streaming calls last as long as the client keeps them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "host/router.h"
#include "rpc/service.h"
#include "rpc/service_desc.h"

namespace vok {

// What the connections dispatch to; built once, read-only while serving.
struct FrontDoor {
  ServiceDesc service;
  HttpRouter router;
};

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
  Error Serve(const FrontDoor& door);

 private:
  Listener(int fd, int port, std::string address) : fd_(fd), port_(port), address_(std::move(address)) {}
  int fd_;  // the acceptor's native handle, owned by the acceptor object
  int port_;
  std::string address_;
};

// Builds the service over `rpc` and the router and serves on `address`.
Error startServer(const std::string& address, QuonRPC& rpc);

}  // namespace vok
