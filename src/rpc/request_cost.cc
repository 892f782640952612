/*
 * Derives per-method request size caps, rejects id lists longer than the registry warrants, and
 * renders id lists and compress requests as short diagnostic text.
 */
#include "rpc/request_cost.h"

#include <algorithm>
#include <string_view>

#include "base/strfmt.h"
#include "rpc.pb.h"

namespace vok {

size_t RequestMessageLimit(const google::protobuf::Descriptor* request) {
  // Field count is tested first, so any fieldless type gets the small cap whatever its name.
  if (request->field_count() == 0) return kMaxEmptyRequestMessage;
  const std::string_view name = request->full_name();
  if (name == IdsRequest::descriptor()->full_name()) return kMaxIdListMessage;
  if (name == ::CompressRequest::descriptor()->full_name()) {
    // Ids plus options: 512 KiB + 64 KiB = 576 KiB.
    return kMaxIdListMessage + kMaxOptionsBytes;
  }
  if (name == CompressSyncRequest::descriptor()->full_name()) return kMaxCompressSyncMessage;
  return kDefaultMaxRequestMessage;
}

Status CheckIdCount(size_t count, size_t registered) {
  // With 10 images registered the cap is 1024 ids; with 5000 registered it is 5000.
  const size_t cap = std::max(registered, kMinIdListCap);
  if (count <= cap) return {};
  return Fail(Error::Status(
      3, Sprintf("too many ids: %v in the request, at most %v (the images registered, or %v)",
                 count, cap, kMinIdListCap)));
}

std::string DescribeIds(const google::protobuf::RepeatedField<uint64_t>& ids) {
  std::string out = "ids=[";
  // A 20-id list shows the first 8, then " ...", then " (20 ids)"; a 3-id list shows all three
  // with no count.
  const int shown = std::min(ids.size(), kLoggedIds);
  for (int i = 0; i < shown; ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(ids.Get(i));
  }
  if (ids.size() > shown) out += " ...";
  out += ']';
  if (ids.size() > shown) out += Sprintf(" (%v ids)", ids.size());
  return out;
}

std::string DescribeCompress(const ::CompressRequest& req) {
  // Absent options print as the empty record they stand for.
  return DescribeIds(req.ids()) + " options {" + req.options().ShortDebugString() + "}";
}

}  // namespace vok
