// Handlers that work on the task list: thin translations between the wire messages and the
// registry and queue, plus the two server streams (inclusion progress, compression events).
#include <cctype>
#include <chrono>
#include <thread>

#include "base/chan.h"
#include "base/log.h"
#include "base/utf8.h"
#include "engine/temp_names.h"
#include "rpc/include_reply.h"
#include "rpc/request_cost.h"
#include "rpc/service.h"

namespace vok {

const Error errProgressDisplaced = Error::Status(
    10, "grpc: a newer CompressProgress call took over the subscription; subscribe again to "
        "receive events here");

namespace {

// How soon a displaced CompressProgress call notices that a newer one took its place.
constexpr std::chrono::milliseconds kDisplacedLook{250};

// Starts `fn` on `t`; a thread that cannot be had is an INTERNAL error of the call.
template <class F>
Status startThread(std::thread& t, const char* what, F&& fn) {
  try {
    t = std::thread(std::forward<F>(fn));
  } catch (const std::exception& e) {
    LogError("grpc: cannot start the %v thread: %v", what, e.what());
    return Fail(Error::Status(13, Sprintf("grpc: cannot start a thread: %v", e.what())));
  }
  return {};
}

std::vector<uint64_t> idsOf(const google::protobuf::RepeatedField<uint64_t>& ids) {
  return {ids.begin(), ids.end()};
}

// The reply of every unary task method: success is always true (the compression's outcomes
// travel on the progress stream); Restore and Remove add one outcome per id.
SuccessResponse success(const std::vector<IdResult>& results = {}) {
  SuccessResponse resp;
  resp.set_success(true);
  resp.mutable_outcomes()->Reserve(static_cast<int>(results.size()));
  for (const IdResult& r : results) {
    ::IdOutcome* o = resp.add_outcomes();
    o->set_id(r.id);
    switch (r.outcome) {
      case IdOutcome::Restored: o->set_outcome(::IdOutcome::RESTORED); break;
      case IdOutcome::Removed: o->set_outcome(::IdOutcome::REMOVED); break;
      case IdOutcome::UnknownId: o->set_outcome(::IdOutcome::UNKNOWN_ID); break;
      case IdOutcome::NotCompressed: o->set_outcome(::IdOutcome::NOT_COMPRESSED); break;
      case IdOutcome::Failed:
        o->set_outcome(::IdOutcome::FAILED);
        o->set_error(MakeUtf8Valid(r.error));
        break;
    }
  }
  return resp;
}

ImageListing::State wireState(ImageState s) {
  switch (s) {
    case ImageState::Included: return ImageListing::INCLUDED;
    case ImageState::Queued: return ImageListing::QUEUED;
    case ImageState::Compressing: return ImageListing::COMPRESSING;
    case ImageState::Compressed: return ImageListing::COMPRESSED;
    case ImageState::Failed: return ImageListing::FAILED;
  }
  return ImageListing::STATE_UNSPECIFIED;
}

// The format an image's name gives ("jpg", "png" or "gif"): the walk takes files by name.
std::string_view formatByName(const std::string& path) {
  std::string ext = pathExt(path);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".jpg" || ext == ".jpeg") return "jpg";
  if (ext == ".png") return "png";
  if (ext == ".gif") return "gif";
  return "";
}

}  // namespace

Result<SuccessResponse> QuonRPC::Compress(const CompressRequest& req, CallContext&) {
  // Absent options read as all fields at their defaults.
  Println("Compress %v", DescribeCompress(req));
  if (Status st = CheckIdCount(req.ids_size(), manager_.Count()); !st) return Fail(st.error());
  auto options = std::make_shared<const vok::CompressOptions>(OptionsFromWire(req.options()));
  // Options no run can honour are refused whole: nothing is queued.
  if (auto c = CheckScoreOptions(*options); !c) return Fail(c.error());
  manager_.Compress(idsOf(req.ids()), std::move(options));
  return success();
}

Result<SuccessResponse> QuonRPC::Restore(const IdsRequest& req, CallContext&) {
  Println("Restore %v", DescribeIds(req.ids()));
  if (Status st = CheckIdCount(req.ids_size(), manager_.Count()); !st) return Fail(st.error());
  return success(manager_.Restore(idsOf(req.ids())));
}

Result<SuccessResponse> QuonRPC::Remove(const IdsRequest& req, CallContext&) {
  Println("Remove %v", DescribeIds(req.ids()));
  if (Status st = CheckIdCount(req.ids_size(), manager_.Count()); !st) return Fail(st.error());
  return success(manager_.Remove(idsOf(req.ids())));
}

Status QuonRPC::ListImages(const ListImagesRequest&, ServerStream<ListImagesResponse>& stream) {
  std::vector<ImageStatus> all = manager_.List();
  // Batches stay far below any client's message limit (4 MiB in grpc-js and grpc-web): at most
  // kListBatchImages images or kListBatchBytes of encoded listings each.
  ListImagesResponse batch;
  size_t bytes = 0;
  auto flush = [&](bool done) {
    batch.set_total(all.size());
    batch.set_done(done);
    Status st = stream.Send(batch);
    batch.Clear();
    bytes = 0;
    return st;
  };
  for (const ImageStatus& s : all) {
    const TaskImage& img = *s.image;
    ImageListing* l = batch.add_images();
    l->set_id(img.ID);
    l->set_path(MakeUtf8Valid(img.Path));
    l->set_original_size(img.OriginalSize);
    l->set_compressed_size(s.compressedSize);
    l->set_format(std::string(formatByName(img.Path)));
    l->set_state(wireState(s.state));
    if (!s.error.empty()) l->set_error(MakeUtf8Valid(s.error));
    if (auto o = img.Option()) *l->mutable_options() = OptionsToWire(*o);
    if (!s.compressedPath.empty()) l->set_compressed_path(MakeUtf8Valid(s.compressedPath));
    bytes += l->ByteSizeLong();
    if (batch.images_size() >= kListBatchImages || bytes >= kListBatchBytes) {
      if (!flush(false)) return {};  // the client is gone
    }
  }
  (void)flush(true);
  return {};
}

Status QuonRPC::Include(const IncludeRequest& req, ServerStream<IncludeProgressResponse>& stream) {
  (void)stream.Open();  // a client that is gone shows in the progress sends
  // Shared by the consumer and the reporter. Only the reporter sends until both have stopped;
  // only this thread sends after that, so the completion message is always the last one.
  struct Progress {
    Mutex mu;
    CondVar cv;
    uint64_t included GUARDED_BY(mu) = 0;
    std::string sampleName GUARDED_BY(mu);
    bool endOfNames GUARDED_BY(mu) = false;
  } progress;
  Chan<std::vector<std::string>> names;
  std::thread consumer, reporter;
  // Every way out closes the names and joins whatever was started.
  struct Stop {
    Chan<std::vector<std::string>>& names;
    std::thread &a, &b;
    ~Stop() {
      names.Close();
      if (a.joinable()) a.join();
      if (b.joinable()) b.join();
    }
  } stop{names, consumer, reporter};

  auto started = startThread(consumer, "inclusion consumer", [&] {
    while (auto batch = names.Recv()) {
      if (batch->empty()) continue;
      MutexLock lock(progress.mu);
      progress.sampleName = std::move(batch->back());
      progress.included += batch->size();
    }
    MutexLock lock(progress.mu);
    progress.endOfNames = true;
    progress.cv.NotifyAll();
  });
  if (!started) return started;
  started = startThread(reporter, "inclusion reporter", [&] {
    for (;;) {
      IncludeProgressResponse msg;
      {
        MutexLock lock(progress.mu);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        while (!progress.endOfNames && std::chrono::steady_clock::now() < until) {
          progress.cv.WaitFor(progress.mu, until - std::chrono::steady_clock::now());
        }
        if (progress.endOfNames) return;
        msg.set_included(progress.included);
        msg.set_sample_name(MakeUtf8Valid(progress.sampleName));
      }
      (void)stream.Send(msg);
    }
  });
  if (!started) return started;

  std::vector<std::string> paths(req.paths().begin(), req.paths().end());
  std::vector<PathProblem> unwalked;
  auto added = manager_.Include(&names, paths, &unwalked);
  names.Close();
  consumer.join();
  reporter.join();

  std::string sampleName;
  {
    MutexLock lock(progress.mu);
    sampleName = MakeUtf8Valid(progress.sampleName);
  }
  // The final message lists every new image (100,000 for a large tree): encoded directly.
  const std::string done = EncodeIncludeDone(added.size(), sampleName, added, unwalked);
  (void)stream.Sink()->SendMessage(done);
  return {};
}

Status QuonRPC::CompressProgress(const EmptyRequest&,
                                 ServerStream<CompressProgressResponse>& stream) {
  const std::shared_ptr<StreamSink>& mine = stream.Sink();
  {
    MutexLock lock(slot_mu_);
    streamCompressProgressResponse = mine;
  }
  // Only now do the reply's headers go out: a client that has them is subscribed, and every
  // event from here on reaches it.
  (void)stream.Open();
  // A newer subscriber takes the slot over: this call then ends with a status that says so,
  // rather than staying open with nothing more to come.
  auto displaced = [&] {
    MutexLock lock(slot_mu_);
    return streamCompressProgressResponse != mine;
  };
  while (!stream.Context().WaitFor(kDisplacedLook)) {
    if (displaced()) return Fail(errProgressDisplaced);
  }
  // A newer subscriber may hold the slot by now: only this call's own stream is taken out, so
  // a reloaded client keeps receiving when its old call ends.
  MutexLock lock(slot_mu_);
  if (streamCompressProgressResponse == mine) streamCompressProgressResponse.reset();
  return {};
}

void QuonRPC::publish(const CompressProgressResponse& event) {
  MutexLock lock(slot_mu_);
  if (streamCompressProgressResponse) {
    (void)ServerStream<CompressProgressResponse>::SendOn(*streamCompressProgressResponse, event);
  }
}

void QuonRPC::InstallHooks() {
  CompressHooks h;
  h.OnCompressStart = [this](const std::shared_ptr<TaskImage>& img) {
    CompressProgressResponse e;
    e.set_id(img->ID);
    e.set_status(CompressProgressResponse::START);
    publish(e);
  };
  h.OnCompressSuccess = [this](const std::shared_ptr<TaskImage>& img, const CompressOutcome& out) {
    CompressProgressResponse e;
    e.set_id(img->ID);
    e.set_status(CompressProgressResponse::SUCCESS);
    e.set_compressed_size(out.size);
    SetScore(e, out.score);
    publish(e);
  };
  h.OnCompressFailed = [this](const std::shared_ptr<TaskImage>& img, const Error& err) {
    CompressProgressResponse e;
    e.set_id(img->ID);
    e.set_status(CompressProgressResponse::FAILED);
    e.set_error(MakeUtf8Valid(err.text()));
    publish(e);
  };
  manager_.SetHooks(std::move(h));
}

}  // namespace vok
