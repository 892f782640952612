// Handlers that work on the task list. The registry and queue they drive are not built yet, so
// each answers UNIMPLEMENTED rather than pretending to succeed.
#include "rpc/service.h"

namespace vok {
namespace {

constexpr int kUnimplemented = 12;

Error NotYet(const char* method) {
  return Error::Status(kUnimplemented, std::string("method ") + method + " not implemented");
}

}  // namespace

Result<SuccessResponse> QuonRPC::Compress(const CompressRequest&, CallContext&) {
  return Fail(NotYet("Compress"));
}
Result<SuccessResponse> QuonRPC::Restore(const IdsRequest&, CallContext&) {
  return Fail(NotYet("Restore"));
}
Result<SuccessResponse> QuonRPC::Remove(const IdsRequest&, CallContext&) {
  return Fail(NotYet("Remove"));
}
Status QuonRPC::Include(const IncludeRequest&, ServerStream<IncludeProgressResponse>&) {
  return Fail(NotYet("Include"));
}
Status QuonRPC::CompressProgress(const EmptyRequest&, ServerStream<CompressProgressResponse>&) {
  return Fail(NotYet("CompressProgress"));
}

}  // namespace vok
