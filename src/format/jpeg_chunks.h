// A JPEG file as a list of marker segments up to the first scan, plus the untouched tail.
// The picture is never decoded; the tail is copied as one block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace vok {

// Ends the segment list; recognised by identity ("invalid chunk start").
extern const Error ErrInvalidChunkStart;
// End of data where a marker or a length field should begin ("EOF"; "unexpected EOF" when the
// data ends inside the 2-byte length field).
extern const Error errorEof;
extern const Error errorUnexpectedEof;
// A payload that the 16-bit length field cannot express (over 65,533 bytes).
extern const Error errorPayloadTooLarge;
// SetFirstApp1 on a list without a first segment to insert after.
extern const Error errorNoSegments;

// A seekable byte source for the parser.
class SeekReader {
 public:
  virtual ~SeekReader() = default;
  // Reads up to out.size() bytes; 0 only at end of data. Error on a failed read.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
  // Moves the position by `delta` bytes (may be negative).
  virtual Status SeekRelative(int64_t delta) = 0;
  // The unread bytes without copying them, for readers that hold their data in memory; the
  // view stays valid while the reader lives. The position does not move.
  virtual std::optional<std::span<const uint8_t>> Peek() const { return std::nullopt; }
};

// Reads from bytes held in memory (the reader owns a copy or shares the caller's buffer).
std::shared_ptr<SeekReader> MemoryReader(std::shared_ptr<const ByteVec> data);
std::shared_ptr<SeekReader> MemoryReader(ByteVec data);
// Reads from an open file descriptor; the reader takes ownership and closes it.
std::shared_ptr<SeekReader> FileReader(UniqueFd fd);

struct APP1;

// One marker segment: mark (FF xx), length (empty or 2 bytes, big-endian payload + 2), payload.
class JPGChunk {
 public:
  ByteVec mark;
  ByteVec length;
  ByteVec data;

  uint8_t Type() const;            // second byte of mark; 0 when mark is short
  void SetType(uint8_t t);         // mark = FF t
  const ByteVec& Data() const { return data; }
  // Payloads over 65,533 bytes cannot be expressed in the length field and are refused.
  Status SetData(ByteVec payload);
  uint32_t Length() const;         // serialised size: length bytes + payload + 2
  ByteVec Bytes() const;           // serialised form
  std::string String() const;      // "<FFE1 104 [69 120 ...]>"
  bool isApp1() const;
  std::optional<APP1> App1() const;
};

using JPGChunkPtr = std::shared_ptr<JPGChunk>;

// Key/value view of an APP1 payload split at its first zero byte. Value views the segment's
// payload: the segment must outlive the view.
struct APP1 {
  std::string Key;
  std::span<const uint8_t> Value;

  // A new FF E1 segment holding Key, 0, Value; fails when the payload would exceed 65,533 bytes.
  Result<JPGChunkPtr> chunk() const;
};

class JPGChunks {
 public:
  std::vector<JPGChunkPtr> Chunks;

  // First segment for which `predict` holds, with its index; (nullptr, -1) when none.
  std::pair<JPGChunkPtr, int> Next(const std::function<bool(const JPGChunk&)>& predict) const;
  ByteVec Data() const;            // serialised segments without the tail
  Result<ByteVec> Bytes();         // segments + tail; reads the tail from the reader once
  void StripXMP();
  JPGChunkPtr GetExif() const;     // first APP1 keyed "Exif", or nullptr
  std::pair<std::optional<APP1>, int> GetFirstApp1() const;
  Status SetFirstApp1(const APP1& app1);
  Status StripThumbnail();         // defined in exif_strip.cc

 private:
  friend Result<JPGChunks> ParseJPGChunksFromReader(std::shared_ptr<SeekReader> r);
  std::optional<ByteVec> left;
  std::optional<std::span<const uint8_t>> leftView;  // the tail in place, for memory readers
  std::optional<Error> tailError;  // a failed tail read: the reader's position is lost
  std::shared_ptr<SeekReader> r;
};

Result<JPGChunkPtr> ParserJPGChunkFromReader(SeekReader& r);
// Reads segments until one fails; ErrInvalidChunkStart ends the list normally, any other
// failure (end of data at a segment boundary, a read error) is returned, and so is
// errorJpegSegments for a list longer than kMaxJpegSegments + 1 (decode.h).
Result<JPGChunks> ParseJPGChunksFromReader(std::shared_ptr<SeekReader> r);
Result<JPGChunks> ParseJPGChunks(ByteVec blob);

}  // namespace vok
