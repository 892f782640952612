/*
 * Defines the engine's error values, each built once from fixed text, and two helpers that make a
 * new error from a fixed one's text followed by a comma and a number (a score or a size).
 */
#include "engine/errors.h"

#include <cmath>
#include <cstdio>

#include "base/strfmt.h"

namespace vok {

const Error errorAlreadyCompressed = Error::Fixed("ALREADY_COMPRESSED");
const Error errorFormatNotSupported = Error::Fixed("FORMAT_NOT_SUPPORTED");
const Error errorRenameFilename = Error::Fixed("RENAME_FILENAME_FAILED");
const Error ErrorCompressLarger = Error::Fixed("COMPRESS_LARGER");
const Error errorTargetSizeRequired = Error::Fixed("TARGET_SIZE_REQUIRED");
const Error errorNoQualityFound = Error::Fixed("NO_QUALITY_FOUND");
const Error errorTargetSizeBinarySearchNotFound =
    Error::Fixed("TARGET_SIZE_BINARY_SEARCH_NOT_FOUND");
const Error errorTargetSizePredictSearchNotFound =
    Error::Fixed("TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND");
const Error errorTargetSizeTooLarge = Error::Fixed("TARGET_SIZE_TOO_LARGE");
const Error errorNotCompressed = Error::Fixed("not compressed");
const Error errorNoBackup = Error::Fixed("no backup");
const Error errorBackupDamaged = Error::Fixed("the kept copy of the original is damaged");
const Error errorCompressCancelled = Error::Fixed("COMPRESS_CANCELLED");

const Error errorScoreOutOfRange = Error::Fixed("SCORE_OUT_OF_RANGE");
const Error errorQualityBelowFloor = Error::Fixed("QUALITY_BELOW_FLOOR");
const Error errorTargetScoreNotReached = Error::Fixed("TARGET_SCORE_NOT_REACHED");
const Error errorScoreUnavailable = Error::Fixed("SCORE_UNAVAILABLE");
const Error errorResultDimensionsChanged = Error::Fixed("RESULT_DIMENSIONS_CHANGED");

// Encoding fails with this when the result cannot be opened or reads no bytes.
const Error errorEmptyResult = Error::Fixed("compression produced an empty or missing file");
// Used when the result's leading bytes do not match the format it must have.
const Error errorResultNotImage =
    Error::Fixed("compression produced a file that is not the expected image format");

// The score is truncated, not rounded, to three decimals: 0.98765 becomes floor(987.65) / 1000 =
// 0.987, giving "TEXT,0.987".
Error errorWithScore(const Error& err, double score) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", std::floor(score * 1000) / 1000);
  return Error::New(Sprintf("%s,%s", err.text(), text));
}

// The size is appended whole, e.g. "TEXT,2048".
Error errorWithSize(const Error& err, int64_t size) {
  return Error::New(Sprintf("%s,%v", err.text(), size));
}

}  // namespace vok
