// The schema layer between the gRPC-web transport and the service class: one entry per method
// that decodes the request bytes, calls the handler, and encodes the reply.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rpc/call.h"
#include "rpc/request_cost.h"

namespace vok {

// gRPC status code for a request message that does not decode.
inline constexpr int kStatusInternal = 13;

struct MethodDesc {
  std::string name;
  bool server_streaming = false;
  // A server stream that lasts until the client leaves (a subscription), not one that ends by
  // itself: only these have a fixed number of places per method.
  bool subscription = false;
  // The request type has no fields: the front door accepts only a small request for it.
  bool empty_request = false;
  // The largest request message the front door decodes for this method (request_cost.h).
  size_t max_message = kDefaultMaxRequestMessage;
  // Unary: the encoded response, or an error (a status error keeps its code, others are UNKNOWN).
  std::function<Result<std::string>(std::string_view request, CallContext& ctx)> unary;
  // Server-streaming: sends on the sink; returns the call's final status. Takes the request bytes
  // over and frees them once decoded, before the handler runs: a stream that stays open for
  // hours keeps only its decoded request.
  std::function<Status(std::string request, const std::shared_ptr<StreamSink>& sink)> stream;
};

struct ServiceDesc {
  std::string name;
  std::vector<MethodDesc> methods;

  const MethodDesc* Find(std::string_view method) const {
    for (const auto& m : methods)
      if (m.name == method) return &m;
    return nullptr;
  }
};

// Decodes `bytes` into a fresh message of type Req. Fields this schema does not know are
// dropped: no handler reads them, and a call should not keep them alive.
template <class Req>
Result<Req> DecodeRequest(std::string_view bytes) {
  Req req;
  if (!req.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Fail(Error::Status(kStatusInternal,
                              "grpc: error unmarshalling request: proto: cannot parse invalid "
                              "wire-format data"));
  }
  req.DiscardUnknownFields();
  return req;
}

template <class Req>
bool HasNoFields() {
  return Req::descriptor()->field_count() == 0;
}

template <class Svc, class Req, class Resp>
MethodDesc UnaryMethod(std::string name, Svc& svc, Result<Resp> (Svc::*fn)(const Req&, CallContext&)) {
  MethodDesc d;
  d.name = std::move(name);
  d.empty_request = HasNoFields<Req>();
  d.max_message = RequestMessageLimit(Req::descriptor());
  d.unary = [&svc, fn](std::string_view bytes, CallContext& ctx) -> Result<std::string> {
    auto req = DecodeRequest<Req>(bytes);
    if (!req) return Fail(req.error());
    auto resp = (svc.*fn)(*req, ctx);
    if (!resp) return Fail(resp.error());
    std::string out;
    if (!resp->SerializeToString(&out)) return Fail(Error::New("grpc: error while marshaling"));
    return out;
  };
  return d;
}

template <class Svc, class Req, class Resp>
MethodDesc StreamMethod(std::string name, Svc& svc, Status (Svc::*fn)(const Req&, ServerStream<Resp>&)) {
  MethodDesc d;
  d.name = std::move(name);
  d.server_streaming = true;
  d.empty_request = HasNoFields<Req>();
  d.max_message = RequestMessageLimit(Req::descriptor());
  d.stream = [&svc, fn](std::string bytes, const std::shared_ptr<StreamSink>& sink) -> Status {
    auto req = DecodeRequest<Req>(bytes);
    std::string().swap(bytes);
    if (!req) return Fail(req.error());
    ServerStream<Resp> stream(sink);
    return (svc.*fn)(*req, stream);
  };
  return d;
}

}  // namespace vok
