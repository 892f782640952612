// Files built into the program, kept gzip-compressed and inflated on first use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vok {

// "asset not found"
extern const Error errorAssetNotFound;

// Content of the embedded file at `name` ("/no-thumbnail.png"). The first call for an entry
// inflates it exactly once, also when several threads ask at the same moment; every later call
// shares those bytes.
Result<std::shared_ptr<const std::string>> FSByte(std::string_view name);

// Inflates a gzip stream (used for the assets; exposed for tests).
Result<std::string> Gunzip(std::string_view gz);

}  // namespace vok
