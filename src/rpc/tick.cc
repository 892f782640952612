#include <chrono>

#include "rpc/service.h"

namespace vok {

// One Tick a second until the client goes away. Each wait starts after the previous send; a
// failed send does not end the loop, only the client's leaving does.
Status QuonRPC::SubscribeTick(const EmptyRequest&, ServerStream<Tick>& stream) {
  (void)stream.Open();  // a client that is gone shows in the wait below
  for (;;) {
    if (stream.Context().WaitFor(std::chrono::seconds(1))) return {};
    Tick tick;
    tick.set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
    (void)stream.Send(tick);
  }
}

}  // namespace vok
