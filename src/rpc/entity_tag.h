// Entity tags: the strong tag this server gives a file, and the reading and comparing of the
// tags a client sends back in If-Match, If-None-Match and If-Range.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/file_identity.h"

namespace vok {

// This process's token: 16 lower-case hexadecimal digits drawn from the system's random source
// at first use and fixed for the life of the process, so a tag given by an earlier process
// never matches one of this process (whose ids and files may be others).
const std::string& ProcessToken();

// The strong entity tag of a file, quotes included:
// "<token>-<dev>-<inode>-<size>-<mtime ns>-<ctime ns>", the numbers in lower-case hexadecimal.
std::string EntityTag(const FileIdentity& id, std::string_view token);

// The entity tag at the start of `s` ("xyz" or W/"xyz", after optional whitespace) and the rest
// after it; an empty tag when `s` does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s);

// Whether a received entity tag matches ours (always strong). The weak comparison ignores a
// "W/" on theirs; the strong one never matches a weak tag.
bool TagMatches(std::string_view theirs, std::string_view ours, bool weak);

// Whether a list of entity tags ("*", or tags separated by commas) matches our tag. Stops at
// the first element that is not a tag, as a malformed list matches nothing more.
bool ListMatches(std::string_view list, std::string_view ours, bool weak);

}  // namespace vok
