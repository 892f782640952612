// GET /image/:id/:type: the bytes of a task image's original, compressed result or preview.
#pragma once

#include "rpc/http_context.h"
#include "task/manager.h"

namespace vok {

// The route handler over `manager`'s images. Unknown ids and types answer 404 with the error in
// the request log; a preview that cannot be made answers the placeholder picture with 200.
void Image(HttpContext& c, taskManager& manager);

// ":id" as an unsigned decimal of at most 64 bits (digits only, leading zeros allowed).
bool parseImageID(std::string_view text, uint64_t& id);

}  // namespace vok
