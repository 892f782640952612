// How many bytes a loopback client has received on a connection but not yet read: the receive
// queue of the client's own socket, asked of the kernel's socket diagnostics (sock_diag, as
// `ss` shows it as Recv-Q). Both ends of a loopback connection live in this host, so the
// kernel can tell whether the client's program takes what is sent, which the sender's own
// counters cannot (over loopback every byte is acknowledged as soon as it is queued).
#pragma once

#include <cstdint>
#include <optional>

namespace vok {

// The client's unread byte count on the TCP connection `fd` (our accepted socket); nothing
// when the kernel cannot say (no diagnostics, a peer that is not on this host, the peer gone).
std::optional<uint32_t> PeerUnreadBytes(int fd);

}  // namespace vok
