// What an RPC handler sees of its call: whether the client is still there, and for
// server-streaming calls a way to send one message at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace vok {

class CallContext {
 public:
  virtual ~CallContext() = default;
  // True once the client has closed the connection or the call has ended.
  virtual bool Done() = 0;
  // Waits up to `timeout`; returns true early (and from then on) when the client has gone.
  virtual bool WaitFor(std::chrono::milliseconds timeout) = 0;
  // When the client's deadline (grpc-timeout) runs out; none: the call has none. Done() and
  // WaitFor() report the call gone from then on, and the call ends with DEADLINE_EXCEEDED.
  virtual std::optional<std::chrono::steady_clock::time_point> Deadline() { return std::nullopt; }
};

// The transport side of a server stream: sends one encoded message, written and flushed at once.
// Thread-safe: several threads may send on one stream; each message is written whole. Shared
// ownership: a stream may be kept (the progress subscriber slot) beyond its call; once the call
// has ended every send fails at once and writes nothing, and Done() is true.
class StreamSink : public CallContext {
 public:
  virtual Status SendMessage(const std::string& encoded) = 0;
  // Sends the reply's headers now if they have not gone out yet (the first message and the end
  // of the call send them too). A handler opens its stream once it is ready to deliver: a client
  // holding the headers knows the call is in place (for CompressProgress: subscribed).
  virtual Status Open() { return {}; }
};

// Typed stream handed to a server-streaming handler.
template <class Msg>
class ServerStream {
 public:
  explicit ServerStream(std::shared_ptr<StreamSink> sink) : sink_(std::move(sink)) {}
  // Fails when the message cannot be encoded or the call is gone.
  Status Send(const Msg& msg) { return SendOn(*sink_, msg); }
  // See StreamSink::Open.
  Status Open() { return sink_->Open(); }
  CallContext& Context() { return *sink_; }
  // The send side to keep beyond this handler (it outlives the connection safely).
  const std::shared_ptr<StreamSink>& Sink() const { return sink_; }

  static Status SendOn(StreamSink& sink, const Msg& msg) {
    std::string bytes;
    if (!msg.SerializeToString(&bytes)) return Fail(Error::New("grpc: error while marshaling"));
    return sink.SendMessage(bytes);
  }

 private:
  std::shared_ptr<StreamSink> sink_;
};

}  // namespace vok
