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

// The score options: a target score or a floor that is not a number from 0 to 100 (0: unset).
// Refused before anything is queued or run.
extern const Error errorScoreOutOfRange;  // "SCORE_OUT_OF_RANGE"
// A result whose perceptual score is below the floor the options set; it is undone as a larger
// result is, the original untouched. Reaches the client as "QUALITY_BELOW_FLOOR,<score>".
extern const Error errorQualityBelowFloor;  // "QUALITY_BELOW_FLOOR"
// No quality of the encoder reaches the target score; the original is left as it is. Reaches
// the client as "TARGET_SCORE_NOT_REACHED,<best score>".
extern const Error errorTargetScoreNotReached;  // "TARGET_SCORE_NOT_REACHED"
// A floor or a target score was set, but the picture cannot be scored (under 8x8 pixels, or a
// result the score cannot read): nothing can show that it meets them, so it is left as it is.
extern const Error errorScoreUnavailable;  // "SCORE_UNAVAILABLE"
// The encoder's result has other dimensions than the original although no resize was asked
// (a misbehaving tool); the original is left as it is.
extern const Error errorResultDimensionsChanged;  // "RESULT_DIMENSIONS_CHANGED"

// A new error with the text "<err's text>,<score>", the score with three decimals rounded
// down (so that a score printed as the floor is never below it).
Error errorWithScore(const Error& err, double score);

// A new error with the text "<err's text>,<size>", for the search codes that carry the size
// reached.
Error errorWithSize(const Error& err, int64_t size);

}  // namespace vok
