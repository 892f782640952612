// The task error codes: the fixed texts with which compression failures reach the client.
// Each is made once at start-up and recognised by identity (Is()), never by its text.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace vok {

extern const Error errorAlreadyCompressed;                // "ALREADY_COMPRESSED"
extern const Error errorFormatNotSupported;               // "FORMAT_NOT_SUPPORTED"
extern const Error errorRenameFilename;                   // "RENAME_FILENAME_FAILED"
extern const Error ErrorCompressLarger;                   // "COMPRESS_LARGER"
extern const Error errorTargetSizeRequired;               // "TARGET_SIZE_REQUIRED"
extern const Error errorNoQualityFound;                   // "NO_QUALITY_FOUND"
extern const Error errorTargetSizeBinarySearchNotFound;   // "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND"
extern const Error errorTargetSizePredictSearchNotFound;  // "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND"
// A target size above 2^63 - 1 bytes: no file has that size, and 95 % of it has no signed
// 64-bit value; refused before any tool runs.
extern const Error errorTargetSizeTooLarge;               // "TARGET_SIZE_TOO_LARGE"
extern const Error errorNotCompressed;                    // "not compressed"
extern const Error errorNoBackup;                         // "no backup"
extern const Error errorBackupDamaged;                    // "the kept copy of the original is damaged"
// A Restore or Remove of the image ended its compression under way; nothing of it was kept.
extern const Error errorCompressCancelled;                // "COMPRESS_CANCELLED"

// The encoder reported success but left no file, or an empty one, at the result's temporary
// name; the user's file is left as it was.
extern const Error errorEmptyResult;  // "compression produced an empty or missing file"
// The result does not begin with the signature of the format it must have (a tool that wrote
// something else than an image); the user's file is left as it was.
extern const Error errorResultNotImage;  // "compression produced a file that is not the expected image format"

// A new error with the text "<err's text>,<size>", for the search codes that carry the size
// reached.
Error errorWithSize(const Error& err, int64_t size);

}  // namespace vok
