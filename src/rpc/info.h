// Plain HTTP routes served by the RPC layer.
#pragma once

#include "rpc/http_context.h"

namespace vok {

// GET /info: liveness, {"ack":true}.
void Info(HttpContext& c);

}  // namespace vok
