/*
 * Builds the "Service" method table, binding each handler of one QuonRPC instance to its
 * decode-call-encode wrapper. It then marks the two open-ended streams as subscriptions.
 */
#include "rpc/service.h"

namespace vok {

ServiceDesc ServiceOf(QuonRPC& impl) {
  ServiceDesc s;
  s.name = "Service";
  s.methods = {
      UnaryMethod("Compress", impl, &QuonRPC::Compress),
      UnaryMethod("Restore", impl, &QuonRPC::Restore),
      UnaryMethod("Remove", impl, &QuonRPC::Remove),
      UnaryMethod("CompressSync", impl, &QuonRPC::CompressSync),
      StreamMethod("Include", impl, &QuonRPC::Include),
      StreamMethod("CompressProgress", impl, &QuonRPC::CompressProgress),
      StreamMethod("SubscribeTick", impl, &QuonRPC::SubscribeTick),
      StreamMethod("ListImages", impl, &QuonRPC::ListImages),
  };
  for (auto& m : s.methods) {
    // Only these two streams last until the client leaves; the other streams keep subscription
    // false.
    m.subscription = m.name == "CompressProgress" || m.name == "SubscribeTick";
  }
  return s;
}

}  // namespace vok
