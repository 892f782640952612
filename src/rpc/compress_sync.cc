#include "rpc/service.h"

namespace vok {

// Wired to the compression engine once it lands.
Result<CompressSyncResponse> QuonRPC::CompressSync(const CompressSyncRequest&, CallContext&) {
  return Fail(Error::Status(12, "method CompressSync not implemented"));
}

}  // namespace vok
