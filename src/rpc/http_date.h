// HTTP dates: the three forms a client may send, and the one form this server writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vok {

// An HTTP date (IMF-fixdate, the obsolete RFC 850 form, or asctime) in seconds since the epoch;
// empty when the text is none of the three or names an impossible date.
std::optional<int64_t> ParseHttpDate(std::string_view text);

// IMF-fixdate of `seconds` since the epoch, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(int64_t seconds);

}  // namespace vok
