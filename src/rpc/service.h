// QuonRPC implements the service "Service" of rpc.proto. One instance serves every call, each
// call on its own connection thread. Its only state is the progress subscriber slot: the send
// side of at most one open CompressProgress stream, to which the workers' hooks send events.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/mutex.h"
#include "engine/options.h"
#include "engine/result_score.h"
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
  // Every registered image with its state, in ascending id order, in batches; the last one has
  // done set. Ends by itself.
  Status ListImages(const ListImagesRequest& req, ServerStream<ListImagesResponse>& stream);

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

// The engine's options record for a request's options message, and back.
CompressOptions OptionsFromWire(const ::CompressOptions& o);
::CompressOptions OptionsToWire(const CompressOptions& o);

// A ListImages batch holds at most this many images, or this many bytes of them.
inline constexpr int kListBatchImages = 1000;
inline constexpr size_t kListBatchBytes = 1 << 20;

// A result's score on the wire (a SUCCESS event, a CompressSync reply): the value when there is
// one, and what it was compared with.
template <class Reply>
void SetScore(Reply& reply, const ResultScore& score) {
  if (score.value) reply.set_score(*score.value);
  reply.set_score_resized(score.resized);
  reply.set_score_first_frame(score.firstFrame);
}

// The method table of "Service" bound to `impl`, in the order of the schema.
ServiceDesc ServiceOf(QuonRPC& impl);

}  // namespace vok
