// QuonRPC implements the service "Service" of rpc.proto. It has no state: one instance serves
// every call, each call on its own connection thread.
#pragma once

#include "base/error.h"
#include "engine/options.h"
#include "rpc.pb.h"
#include "rpc/call.h"
#include "rpc/service_desc.h"

namespace vok {

class QuonRPC {
 public:
  Result<SuccessResponse> Compress(const CompressRequest& req, CallContext& ctx);
  Result<SuccessResponse> Restore(const IdsRequest& req, CallContext& ctx);
  Result<SuccessResponse> Remove(const IdsRequest& req, CallContext& ctx);
  Result<CompressSyncResponse> CompressSync(const CompressSyncRequest& req, CallContext& ctx);
  Status Include(const IncludeRequest& req, ServerStream<IncludeProgressResponse>& stream);
  Status CompressProgress(const EmptyRequest& req, ServerStream<CompressProgressResponse>& stream);
  Status SubscribeTick(const EmptyRequest& req, ServerStream<Tick>& stream);
};

// The engine's options record for a request's options message.
CompressOptions OptionsFromWire(const ::CompressOptions& o);

// The method table of "Service" bound to `impl`, in the order of the schema.
ServiceDesc ServiceOf(QuonRPC& impl);

}  // namespace vok
