// QuonRPC implements the service "Service" of rpc.proto. One instance serves every call, each
// call on its own connection thread. Its only state is the progress subscriber slot: the send
// side of at most one open CompressProgress stream, to which the workers' hooks send events.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/mutex.h"
#include "engine/options.h"
#include "rpc.pb.h"
#include "rpc/call.h"
#include "rpc/service_desc.h"
#include "task/manager.h"

namespace vok {

class QuonRPC {
 public:
  explicit QuonRPC(taskManager& manager) : manager_(manager) {}
  // Installs onCompressStart/onCompressSuccess/onCompressFailed into the manager's hooks. Once,
  // at start-up, before the first request.
  void InstallHooks();

  Result<SuccessResponse> Compress(const CompressRequest& req, CallContext& ctx);
  Result<SuccessResponse> Restore(const IdsRequest& req, CallContext& ctx);
  Result<SuccessResponse> Remove(const IdsRequest& req, CallContext& ctx);
  Result<CompressSyncResponse> CompressSync(const CompressSyncRequest& req, CallContext& ctx);
  Status Include(const IncludeRequest& req, ServerStream<IncludeProgressResponse>& stream);
  Status CompressProgress(const EmptyRequest& req, ServerStream<CompressProgressResponse>& stream);
  Status SubscribeTick(const EmptyRequest& req, ServerStream<Tick>& stream);

 private:
  // Sends one event on the subscriber's stream, if there is one. The slot's lock is held while
  // the event is sent, so events from several workers never overlap; a send waits at most the
  // stream's send deadline for a client that stopped reading.
  void publish(const CompressProgressResponse& event) EXCLUDES(slot_mu_);

  taskManager& manager_;

 public:
  // The registry the calls act on (the image route serves its images too).
  taskManager& manager() { return manager_; }
  Mutex slot_mu_;
  std::shared_ptr<StreamSink> streamCompressProgressResponse GUARDED_BY(slot_mu_);
};

// The status (ABORTED, 10) that ends a CompressProgress call once a newer call has taken the
// subscriber slot over.
extern const Error errProgressDisplaced;

// The status (CANCELLED, 1) of a CompressSync whose client left, or whose deadline passed (the
// call then ends with DEADLINE_EXCEEDED), while it waited for admission.
extern const Error errCompressSyncGaveUp;

// The engine's options record for a request's options message.
CompressOptions OptionsFromWire(const ::CompressOptions& o);

// The method table of "Service" bound to `impl`, in the order of the schema.
ServiceDesc ServiceOf(QuonRPC& impl);

}  // namespace vok
