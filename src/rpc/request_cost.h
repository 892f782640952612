// What a request may cost: the largest request message of each method, the check of an id list
// against the registry, and the one-line form a request takes in the diagnostic lines (a count
// and the first few ids, never a whole list).
//
// Sizes, in bytes of the encoded message (a packed id takes 1 to 10 bytes; ids below 2^21, the
// first two million images, take at most 3):
//   IdsRequest (Restore, Remove)      512 KiB   174,762 ids below 2^21
//   CompressRequest                   576 KiB   the same ids and 64 KiB of options
//   CompressSyncRequest                64 KiB   one path and the options
//   IncludeRequest                      4 MiB   the gRPC default; a drop of many files
//   a request without fields          256       room for a few unknown fields
//   any other                           4 MiB   the gRPC default
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/repeated_field.h>

#include "base/error.h"

namespace google::protobuf {
class Descriptor;
}
class CompressRequest;

namespace vok {

inline constexpr size_t kDefaultMaxRequestMessage = 4 * 1024 * 1024;
inline constexpr size_t kMaxEmptyRequestMessage = 256;
inline constexpr size_t kMaxIdListMessage = 512 * 1024;
inline constexpr size_t kMaxOptionsBytes = 64 * 1024;
inline constexpr size_t kMaxCompressSyncMessage = 64 * 1024;

// The largest encoded request message of the type `request`, from the table above.
size_t RequestMessageLimit(const google::protobuf::Descriptor* request);

// An id list may name at most as many ids as images are registered, and at least this many
// whatever the registry holds (a UI's list may be a little behind the registry: a Remove just
// done, an inclusion under way).
inline constexpr size_t kMinIdListCap = 1024;

// INVALID_ARGUMENT (3) when `count` ids are more than max(registered, kMinIdListCap): a list that
// long names some images many times or names none, and its cost (the registry's lock held for
// each id) would be out of proportion.
Status CheckIdCount(size_t count, size_t registered);

// How many ids the diagnostic lines show of a list.
inline constexpr int kLoggedIds = 8;

// "ids=[3 7 9]" or, for a longer list, "ids=[3 7 9 11 12 13 14 15 ...] (4194304 ids)".
std::string DescribeIds(const google::protobuf::RepeatedField<uint64_t>& ids);
// The ids as above and the options in the protobuf text form, without copying the request.
std::string DescribeCompress(const ::CompressRequest& req);

}  // namespace vok
