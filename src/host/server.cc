#include "host/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/settings.h"
#include "host/connection.h"
#include "host/lobby.h"
#include "rpc/service.h"

namespace vok {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}


}  // namespace

// Sockets keep a reference to their context while their detached threads run, so the context
// lives for the process and is never destroyed (no teardown racing a connection at exit).
net::io_context& IoContext() {
  static net::io_context* io = new net::io_context;
  return *io;
}

ConnectionGate::Id ConnectionGate::Enter(int fd) {
  MutexLock lock(mu_);
  // Those already shed still count until they have left: room is made once per new connection.
  while (static_cast<int>(live_.size()) - shedding_ >= cap_ && !shedOne()) {
    // Time makes a connection eligible too (kShedGrace), so the wait is bounded.
    freed_.WaitFor(mu_, kShedGrace);
  }
  while (static_cast<int>(live_.size()) >= cap_) freed_.Wait(mu_);
  const Id id = next_++;
  live_.emplace(id, Conn{fd, Phase::kWaiting, std::chrono::steady_clock::now()});
  return id;
}

bool ConnectionGate::shedOne() {
  // While any head is under way, only such a one goes (once its grace has passed).
  bool heads = false;
  for (const auto& [id, c] : live_) heads = heads || (!c.shed && c.phase == Phase::kHead);
  auto victim = live_.end();
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    const Conn& c = it->second;
    if (c.shed || c.phase == Phase::kServing) continue;
    if (heads && c.phase != Phase::kHead) continue;
    // Just accepted, or its head just begun: it has had no time to do anything yet.
    if (std::chrono::steady_clock::now() - c.since < kShedGrace) continue;
    if (victim == live_.end()) {
      victim = it;
      continue;
    }
    const Conn& v = victim->second;
    // A head under way goes before a connection that waits; among equals the longest first.
    if ((c.phase == Phase::kHead) != (v.phase == Phase::kHead)) {
      if (c.phase == Phase::kHead) victim = it;
    } else if (c.since < v.since) {
      victim = it;
    }
  }
  if (victim == live_.end()) return false;
  victim->second.shed = true;
  ++shedding_;
  ++shed_total_;
  // Its thread's next read sees the end (a head under way is answered 408). The socket is open:
  // it is closed only after Leave.
  ::shutdown(victim->second.fd, SHUT_RD);
  return true;
}

std::optional<ConnectionGate::Id> ConnectionGate::TryEnter(int fd) {
  MutexLock lock(mu_);
  if (static_cast<int>(live_.size()) - shedding_ >= cap_) shedOne();
  if (static_cast<int>(live_.size()) >= cap_) return std::nullopt;
  const Id id = next_++;
  live_.emplace(id, Conn{fd, Phase::kWaiting, std::chrono::steady_clock::now()});
  return id;
}

void ConnectionGate::CountShed() {
  MutexLock lock(mu_);
  ++shed_total_;
}

void ConnectionGate::Leave(Id id) {
  MutexLock lock(mu_);
  auto it = live_.find(id);
  if (it == live_.end()) return;
  if (it->second.shed) --shedding_;
  live_.erase(it);
  freed_.NotifyAll();
}

void ConnectionGate::set(Id id, Phase phase) {
  auto it = live_.find(id);
  if (it == live_.end()) return;
  it->second.phase = phase;
  it->second.since = std::chrono::steady_clock::now();
  // A connection that can be shed again may make room for a waiting one.
  if (phase != Phase::kServing) freed_.NotifyAll();
}

void ConnectionGate::Waiting(Id id) {
  MutexLock lock(mu_);
  set(id, Phase::kWaiting);
}

void ConnectionGate::HeadStarted(Id id) {
  MutexLock lock(mu_);
  set(id, Phase::kHead);
}

void ConnectionGate::Serving(Id id) {
  MutexLock lock(mu_);
  set(id, Phase::kServing);
}

bool ConnectionGate::Busy() {
  MutexLock lock(mu_);
  return static_cast<int>(live_.size()) * 4 >= cap_ * 3;
}

bool ConnectionGate::WasShed(Id id) {
  MutexLock lock(mu_);
  auto it = live_.find(id);
  return it != live_.end() && it->second.shed;
}

uint64_t ConnectionGate::Shed() {
  MutexLock lock(mu_);
  return shed_total_;
}

RequestBudget::Held RequestBudget::Take(uint64_t n) {
  if (n <= kSmallRequestBody) return Held(this, 0);
  MutexLock lock(mu_);
  if (used_ + n > budget_) return {};
  used_ += n;
  return Held(this, n);
}

uint64_t RequestBudget::InUse() {
  MutexLock lock(mu_);
  return used_;
}

void RequestBudget::give(uint64_t n) {
  if (n == 0) return;
  MutexLock lock(mu_);
  used_ -= n;
}

int DefaultConnectionCap() {
  rlimit rl{};
  rlim_t soft = 256;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) soft = rl.rlim_cur;
  if (rl.rlim_cur == RLIM_INFINITY) soft = 1024;
  return static_cast<int>(std::clamp<rlim_t>(soft / 3, 16, 512));
}

StreamSlots::Held StreamSlots::Take(const std::string& method, int cap) {
  MutexLock lock(mu_);
  int& n = open_[method];
  if (n >= cap) return {};
  ++n;
  return Held(this, method);
}

int StreamSlots::Open(const std::string& method) {
  MutexLock lock(mu_);
  auto it = open_.find(method);
  return it == open_.end() ? 0 : it->second;
}

void StreamSlots::give(const std::string& method) {
  MutexLock lock(mu_);
  --open_[method];
}

bool HostAllowed(std::string_view host) {
  std::string_view name = host, port;
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    name = host.substr(0, end + 1);
    std::string_view rest = host.substr(end + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (!AllDigits(port)) return false;
  std::string n = Lower(name);
  return n == "127.0.0.1" || n == "localhost" || n == "[::1]";
}

Result<Listener> Listener::Listen(const std::string& address) {
  size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon == std::string::npos ? 0 : colon);
  std::string port_text = colon == std::string::npos ? "" : address.substr(colon + 1);
  long port = -1;
  if (!port_text.empty() && port_text.size() <= 5 && AllDigits(port_text)) port = std::stol(port_text);
  if (port < 0 || port > 65535) {
    return Fail(Error::New("listen tcp: address " + address + ": invalid port"));
  }
  boost::system::error_code ec;
  auto ip = net::ip::make_address(host, ec);
  if (ec) return Fail(Error::New("listen tcp: lookup " + host + ": no such host"));

  tcp::acceptor acceptor(IoContext());
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  const std::string ctx = "listen tcp " + address;
  if (acceptor.open(ep.protocol(), ec); ec) return Fail(Error::FromErrno(ec.value(), ctx + ": socket"));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(ep, ec); ec) return Fail(Error::FromErrno(ec.value(), ctx + ": bind"));
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return Fail(Error::FromErrno(ec.value(), ctx + ": listen"));
  }
  int bound = acceptor.local_endpoint().port();
  return Listener(acceptor.release(), bound, address);
}

Error Listener::Serve(const FrontDoor& door, DoorLimits limits) {
  // Connection threads hold it; it lives for the process like the door.
  auto* gate = new ConnectionGate(limits.max_connections > 0 ? limits.max_connections
                                                              : DefaultConnectionCap());
  // New connections wait for their first head in the lobby, without a thread; the gate counts
  // those that have one.
  Lobby lobby(fd_, door, gate, limits);
  return lobby.Run(address_);
}

Error startServer(const std::string& address, QuonRPC& rpc, const std::function<void(int port)>& bound) {
  // Lives until the process ends; connection threads hold references to it.
  static const FrontDoor* door = new FrontDoor{ServiceOf(rpc), Router(Debug, rpc.manager())};
  auto listener = Listener::Listen(address);
  if (!listener) return listener.error();
  if (bound) bound(listener->port());
  return listener->Serve(*door);
}

}  // namespace vok
