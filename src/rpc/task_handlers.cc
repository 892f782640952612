// Handlers that work on the task list: thin translations between the wire messages and the
// registry and queue, plus the two server streams (inclusion progress, compression events).
#include <chrono>
#include <thread>

#include "base/chan.h"
#include "base/log.h"
#include "base/utf8.h"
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

// The reply of every unary task method: outcomes travel on the progress stream.
SuccessResponse success() {
  SuccessResponse resp;
  resp.set_success(true);
  return resp;
}

}  // namespace

Result<SuccessResponse> QuonRPC::Compress(const CompressRequest& req, CallContext&) {
  // Absent options read as all fields at their defaults.
  Println("Compress %v", DescribeCompress(req));
  if (Status st = CheckIdCount(req.ids_size(), manager_.Count()); !st) return Fail(st.error());
  manager_.Compress(idsOf(req.ids()),
                    std::make_shared<const vok::CompressOptions>(OptionsFromWire(req.options())));
  return success();
}

Result<SuccessResponse> QuonRPC::Restore(const IdsRequest& req, CallContext&) {
  Println("Restore %v", DescribeIds(req.ids()));
  if (Status st = CheckIdCount(req.ids_size(), manager_.Count()); !st) return Fail(st.error());
  manager_.Restore(idsOf(req.ids()));
  return success();
}

Result<SuccessResponse> QuonRPC::Remove(const IdsRequest& req, CallContext&) {
  Println("Remove %v", DescribeIds(req.ids()));
  if (Status st = CheckIdCount(req.ids_size(), manager_.Count()); !st) return Fail(st.error());
  manager_.Remove(idsOf(req.ids()));
  return success();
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
  auto added = manager_.Include(&names, paths);
  names.Close();
  consumer.join();
  reporter.join();

  std::string sampleName;
  {
    MutexLock lock(progress.mu);
    sampleName = MakeUtf8Valid(progress.sampleName);
  }
  // The final message lists every new image (100,000 for a large tree): encoded directly.
  const std::string done = EncodeIncludeDone(added.size(), sampleName, added);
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
  h.OnCompressSuccess = [this](const std::shared_ptr<TaskImage>& img, int64_t size) {
    CompressProgressResponse e;
    e.set_id(img->ID);
    e.set_status(CompressProgressResponse::SUCCESS);
    e.set_compressed_size(size);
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
