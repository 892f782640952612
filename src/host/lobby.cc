#include "host/lobby.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/log.h"
#include "host/connection.h"

namespace vok {
namespace {

using tcp = boost::asio::ip::tcp;

// Accept failures that pass: the next accept may well work.
bool Transient(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
    case EPROTO: case EPERM:
      return true;
    default:
      return false;
  }
}

// The end of a request head, as HTTP/1.1 frames it.
bool HeadComplete(const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; }

// Whether what has come of a request line can no longer be HTTP: a method with a byte that is not
// a token character, a control byte, or a whole first line that does not end in a version. Such a
// connection is handed over at once, and its thread answers 400 without waiting for more.
bool NotHttp(const std::string& bytes) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  size_t i = 0;
  for (; i < bytes.size() && bytes[i] != ' '; ++i) {
    const char c = bytes[i];
    const bool token = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       kTokenExtra.find(c) != std::string_view::npos;
    if (!token) return true;
  }
  const size_t end = bytes.find('\n');
  for (; i < bytes.size() && i < end; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if ((c < 0x20 && c != '\r' && c != '\t') || c == 0x7f) return true;
  }
  if (end == std::string::npos) return false;
  std::string_view line(bytes.data(), end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.size() < 9 || line.substr(line.size() - 9, 7) != " HTTP/1";
}

// The most the lobby keeps of a head; a longer one is read by a thread of its own, under the
// gate's cap. Thousands of waiting connections then hold a few MiB between them.
constexpr size_t kLobbyHeadBytes = 4096;

// How often deadlines are looked at while nothing else wakes the lobby.
constexpr std::chrono::milliseconds kTick{50};
// The most connections closed at their deadline in one round: when thousands expire together,
// the listener goes on accepting between the rounds.
constexpr size_t kDropsPerRound = 64;
// How often a connection that is ready looks again for room in the gate.
constexpr std::chrono::milliseconds kReadyRetry{10};

}  // namespace

int DefaultLobbyCap() {
  rlimit rl{};
  rlim_t soft = 256;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) soft = rl.rlim_cur;
  if (rl.rlim_cur == RLIM_INFINITY) soft = 1024;
  return static_cast<int>(std::clamp<rlim_t>(soft / 3, 16, 16384));
}

Lobby::Lobby(int listen_fd, const FrontDoor& door, ConnectionGate* gate, const DoorLimits& limits)
    : listen_fd_(listen_fd),
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      door_(door),
      gate_(gate),
      limits_(limits),
      cap_(static_cast<size_t>(limits.lobby_connections > 0 ? limits.lobby_connections
                                                            : DefaultLobbyCap())),
      timeout_reply_(RefusalBytes(408, "408 request timeout")) {
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd_;
  if (epoll_fd_ >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
}

Lobby::~Lobby() {
  for (auto& [fd, c] : conns_) ::close(fd);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool Lobby::busy() const { return conns_.size() * 4 >= cap_ * 3 || gate_->Busy(); }

Error Lobby::Run(const std::string& address) {
  if (epoll_fd_ < 0) return Error::FromErrno(errno, "accept tcp " + address + ": epoll");
  std::vector<epoll_event> events(256);
  auto last_expiry = Clock::now();
  bool more_late = false;
  for (;;) {
    auto wait = ready_ > 0 ? kReadyRetry : kTick;
    if (more_late) wait = std::chrono::milliseconds(0);
    if (accept_paused_until_ > Clock::now()) wait = std::min(wait, kReadyRetry);
    int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) return Error::FromErrno(errno, "accept tcp " + address + ": epoll");
    bool listener_ready = accept_paused_until_ != Clock::time_point{};
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == listen_fd_) {
        listener_ready = true;
      } else {
        readFrom(events[i].data.fd);
      }
    }
    handOverReady();
    if (listener_ready && Clock::now() >= accept_paused_until_) {
      if (auto err = acceptAll(address)) return *err;
    }
    auto now = Clock::now();
    if (more_late || now - last_expiry >= kTick) {
      more_late = expire(now);
      last_expiry = now;
    }
  }
}

std::optional<Error> Lobby::acceptAll(const std::string& address) {
  accept_paused_until_ = {};
  for (;;) {
    auto now = Clock::now();
    if (conns_.size() >= cap_ && !shedOne(now)) {
      // None may go yet: what is left waits in the backlog and is looked at again soon.
      accept_paused_until_ = now + kReadyRetry;
      return std::nullopt;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
      if (!Transient(errno)) return Error::FromErrno(errno, "accept tcp " + address);
      LogError("http: Accept error: %v; retrying in %v ms", Error::FromErrno(errno, "accept").text(),
               backoff_.count());
      accept_paused_until_ = now + backoff_;
      backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(1000));
      return std::nullopt;
    }
    backoff_ = std::chrono::milliseconds(5);
    // A reply goes out as it is written: a reply's last small write must not wait for the
    // client's delayed ACK of the one before (Nagle's algorithm). Best effort.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    conns_.emplace(fd, Conn{now, now, {}, false});
    // Bytes that came with the connection are read at once.
    readFrom(fd);
  }
}

void Lobby::readFrom(int fd) {
  auto it = conns_.find(fd);
  if (it == conns_.end() || it->second.ready) return;
  Conn& c = it->second;
  bool ended = false;
  char buf[4096];
  while (c.bytes.size() <= kLobbyHeadBytes) {
    size_t want = std::min(sizeof buf, kLobbyHeadBytes + 1 - c.bytes.size());
    ssize_t n = ::recv(fd, buf, want, MSG_DONTWAIT);
    if (n > 0) {
      if (c.bytes.empty()) c.since = Clock::now();
      c.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;  // the client's end, or a failed socket
    break;
  }
  if (c.bytes.size() > kLobbyHeadBytes || HeadComplete(c.bytes) || (ended && !c.bytes.empty()) ||
      NotHttp(c.bytes)) {
    // The connection's thread reads the rest (or sees the end) and answers.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    c.ready = true;
    ++ready_;
    handOverReady();
    return;
  }
  if (ended) drop(fd, false);
}

void Lobby::handOverReady() {
  if (ready_ == 0) return;
  for (auto it = conns_.begin(); it != conns_.end() && ready_ > 0;) {
    if (!it->second.ready) {
      ++it;
      continue;
    }
    const int fd = it->first;
    auto id = gate_->TryEnter(fd);
    if (!id) return;  // every connection with a thread is serving: look again soon
    std::string bytes = std::move(it->second.bytes);
    it = conns_.erase(it);
    --ready_;
    // The connection's own code reads and writes with deadlines of its own, on a blocking socket.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    try {
      tcp::socket sock(IoContext(), tcp::v4(), fd);
      std::thread(ServeConnection, std::move(sock), std::cref(door_), gate_, *id, limits_,
                  std::move(bytes))
          .detach();
    } catch (const std::exception& e) {
      // No thread could be had (out of memory, thread limit): that connection is closed.
      gate_->Leave(*id);
      ::close(fd);
      LogError("http: cannot start a connection thread: %v; connection closed", e.what());
    }
  }
}

bool Lobby::expire(Clock::time_point now) {
  const bool scarce = busy();
  std::vector<std::pair<int, bool>> late;
  for (const auto& [fd, c] : conns_) {
    if (c.ready) continue;
    const bool head = !c.bytes.empty();
    // A silent connection (an idle client) keeps the plain deadline; a head under way gets the
    // short one while connections are scarce, so a client that trickles bytes gives way.
    auto deadline = c.accepted + (head && scarce ? limits_.busy_head_deadline : limits_.head_deadline);
    if (now >= deadline) late.emplace_back(fd, head);
    if (late.size() > kDropsPerRound) break;
  }
  const bool more = late.size() > kDropsPerRound;
  if (more) late.pop_back();
  for (auto [fd, head] : late) drop(fd, head);
  return more;
}

bool Lobby::shedOne(Clock::time_point now) {
  auto victim = conns_.end();
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    const Conn& c = it->second;
    if (c.ready || now - c.since < ConnectionGate::kShedGrace) continue;
    if (victim == conns_.end()) {
      victim = it;
      continue;
    }
    const Conn& v = victim->second;
    // A head under way goes before a silent connection; among equals the longest first.
    if (c.bytes.empty() != v.bytes.empty()) {
      if (!c.bytes.empty()) victim = it;
    } else if (c.since < v.since) {
      victim = it;
    }
  }
  if (victim == conns_.end()) return false;
  gate_->CountShed();
  drop(victim->first, !victim->second.bytes.empty());
  return true;
}

void Lobby::drop(int fd, bool answer) {
  // Best effort: the reply is small enough for the socket's buffer.
  if (answer) ::send(fd, timeout_reply_.data(), timeout_reply_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  // Closing the only descriptor of the socket takes it out of the epoll set as well.
  ::close(fd);
  conns_.erase(fd);
}

}  // namespace vok
