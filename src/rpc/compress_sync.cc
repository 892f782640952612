#include "engine/memory_cost.h"
#include "engine/pipeline.h"
#include "rpc/service.h"

namespace vok {

const Error errCompressSyncGaveUp = Error::Status(
    1, "grpc: the call ended while it waited for room to compress (worker slots or memory)");

// The wire options as the engine's plain record; an absent message reads as all defaults.
CompressOptions OptionsFromWire(const ::CompressOptions& o) {
  CompressOptions out;
  out.output_dir = o.output_dir();
  out.format = o.format();
  out.targetSize = o.targetsize();
  out.targetWidth = o.targetwidth();
  out.targetHeight = o.targetheight();
  out.targetScore = o.targetscore();
  out.scoreFloor = o.scorefloor();
  return out;
}

::CompressOptions OptionsToWire(const CompressOptions& o) {
  ::CompressOptions out;
  out.set_output_dir(o.output_dir);
  out.set_format(o.format);
  out.set_targetsize(o.targetSize);
  out.set_targetwidth(o.targetWidth);
  out.set_targetheight(o.targetHeight);
  out.set_targetscore(o.targetScore);
  out.set_scorefloor(o.scoreFloor);
  return out;
}

// Compresses one file by path on the calling thread. A failure ends the call with UNKNOWN and
// the pipeline's text; a success carries size, output path and format (status SUCCESS is 0, so
// no status field goes on the wire).
Result<CompressSyncResponse> QuonRPC::CompressSync(const CompressSyncRequest& req,
                                                   CallContext& ctx) {
  EngineContext engine = manager_.cache().engine();
  const CompressOptions options = OptionsFromWire(req.options());
  // Admitted as a queued image is: a worker's slot and its memory within the budget. It waits
  // for room as long as its client does (or its deadline allows).
  auto admitted =
      manager_.AdmitSync(EstimateCompressMemoryOf(req.path(), options), [&] { return ctx.Done(); });
  if (!admitted) return Fail(errCompressSyncGaveUp);
  CompressSyncResult r = vok::CompressSync(engine, req.path(), options);
  if (!r.ok()) return Fail(*r.err);
  CompressSyncResponse resp;
  resp.set_status(CompressSyncResponse::SUCCESS);
  resp.set_compressed_size(r.size);
  resp.set_compressed_path(r.outputPath);
  resp.set_type(r.format);
  SetScore(resp, r.score);
  return resp;
}

}  // namespace vok
