/*
 * Answers the liveness route with a fixed JSON acknowledgement.
 */
#include "rpc/info.h"

namespace vok {

void Info(HttpContext& c) {
  c.Text(http::status::ok, "application/json; charset=utf-8", R"({"ack":true})");
}

}  // namespace vok
