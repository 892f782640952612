#include "format/jpeg_chunks.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "format/decode.h"

namespace vok {

const Error ErrInvalidChunkStart = Error::Fixed("invalid chunk start");
const Error errorEof = Error::Fixed("EOF");
const Error errorUnexpectedEof = Error::Fixed("unexpected EOF");
const Error errorPayloadTooLarge = Error::Fixed("jpeg: segment payload over 65533 bytes");
const Error errorNoSegments = Error::Fixed("jpeg: no segment to insert after");

namespace {

constexpr size_t kMaxPayload = 0xFFFF - 2;
constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kAPP1 = 0xE1;
// The XMP namespace URI up to the slash after its host: shared by the main and the extended
// XMP headers ("http://ns.adobe.com/xap/1.0/", "http://ns.adobe.com/xmp/extension/").
constexpr std::string_view kXMPPrefix = "http://ns.adobe.com/";
static_assert(kXMPPrefix.size() == 20);

// Moves the reader back over bytes that belong to the tail, not to a segment.
Result<JPGChunkPtr> Unread(SeekReader& r, size_t n) {
  if (auto s = r.SeekRelative(-static_cast<int64_t>(n)); !s) return Fail(s.error());
  return Fail(ErrInvalidChunkStart);
}

}  // namespace

uint8_t JPGChunk::Type() const { return mark.size() < 2 ? 0 : mark[1]; }

void JPGChunk::SetType(uint8_t t) { mark = {0xFF, t}; }

Status JPGChunk::SetData(ByteVec payload) {
  if (payload.size() > kMaxPayload) return Fail(errorPayloadTooLarge);
  if (payload.empty()) {
    length.clear();
  } else {
    size_t n = payload.size() + 2;
    length = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)};
  }
  data = std::move(payload);
  return {};
}

uint32_t JPGChunk::Length() const { return static_cast<uint32_t>(length.size() + data.size() + 2); }

ByteVec JPGChunk::Bytes() const {
  ByteVec out;
  out.reserve(mark.size() + length.size() + data.size());
  out.insert(out.end(), mark.begin(), mark.end());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::string JPGChunk::String() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "<";
  for (uint8_t b : mark) {
    s += kHex[b >> 4];
    s += kHex[b & 0xF];
  }
  s += " " + std::to_string(Length()) + " [";
  for (size_t i = 0; i < std::min<size_t>(data.size(), 20); ++i) {
    if (i > 0) s += ' ';
    s += std::to_string(data[i]);
  }
  return s + "]>";
}

bool JPGChunk::isApp1() const { return Type() == kAPP1; }

std::optional<APP1> JPGChunk::App1() const {
  if (!isApp1()) return std::nullopt;
  auto zero = std::find(data.begin(), data.end(), uint8_t{0});
  if (zero == data.end()) return std::nullopt;
  APP1 v;
  v.Key.assign(data.begin(), zero);
  v.Value = std::span<const uint8_t>(data).subspan(static_cast<size_t>(zero - data.begin()) + 1);
  return v;
}

Result<JPGChunkPtr> APP1::chunk() const {
  if (Key.size() + 1 + Value.size() > kMaxPayload) return Fail(errorPayloadTooLarge);
  ByteVec payload;
  payload.reserve(Key.size() + 1 + Value.size());
  payload.insert(payload.end(), Key.begin(), Key.end());
  payload.push_back(0);
  payload.insert(payload.end(), Value.begin(), Value.end());
  auto c = std::make_shared<JPGChunk>();
  c->SetType(kAPP1);
  if (auto s = c->SetData(std::move(payload)); !s) return Fail(s.error());
  return c;
}

Result<JPGChunkPtr> ParserJPGChunkFromReader(SeekReader& r) {
  uint8_t m[2];
  auto n = r.Read(m);
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(errorEof);
  if (*n == 1 || m[0] != 0xFF || m[1] == 0x00 || m[1] == 0xFF) return Unread(r, *n);
  auto c = std::make_shared<JPGChunk>();
  c->mark = {m[0], m[1]};
  if (m[1] == kSOI || m[1] == kEOI) return c;

  uint8_t l[2];
  n = r.Read(l);
  if (!n) return Fail(n.error());
  if (*n < 2) return Fail(*n == 0 ? errorEof : errorUnexpectedEof);
  size_t total = (size_t{l[0]} << 8) | l[1];
  // A length below 2 would announce a negative payload: the list ends here and the marker
  // stays in the tail.
  if (total < 2) return Unread(r, 4);
  c->length = {l[0], l[1]};
  c->data.resize(total - 2);
  n = r.Read(c->data);
  if (!n) return Fail(n.error());
  if (*n < c->data.size()) {
    Println("data short, total %v, needed %v", *n, c->data.size());
    // The cut segment is not in the list; its bytes go back to the tail, so that writing the
    // file out loses nothing.
    return Unread(r, 4 + *n);
  }
  return c;
}

Result<JPGChunks> ParseJPGChunksFromReader(std::shared_ptr<SeekReader> r) {
  if (!r) return Fail(Error::New("jpeg: no reader"));
  JPGChunks out;
  for (;;) {
    auto c = ParserJPGChunkFromReader(*r);
    if (!c) {
      if (!c.error().Is(ErrInvalidChunkStart)) return Fail(c.error());
      break;
    }
    // As many segments as the header reader accepts ahead of a frame header; each holds its
    // own buffers, so a file of millions of empty segments must not become millions of them.
    if (out.Chunks.size() > static_cast<size_t>(kMaxJpegSegments)) return Fail(errorJpegSegments);
    out.Chunks.push_back(std::move(*c));
  }
  out.r = std::move(r);
  return out;
}

Result<JPGChunks> ParseJPGChunks(ByteVec blob) { return ParseJPGChunksFromReader(MemoryReader(std::move(blob))); }

std::pair<JPGChunkPtr, int> JPGChunks::Next(
    const std::function<bool(const JPGChunk&)>& predict) const {
  for (size_t i = 0; i < Chunks.size(); ++i) {
    if (predict(*Chunks[i])) return {Chunks[i], static_cast<int>(i)};
  }
  return {nullptr, -1};
}

ByteVec JPGChunks::Data() const {
  ByteVec out;
  for (const auto& c : Chunks) {
    out.insert(out.end(), c->mark.begin(), c->mark.end());
    out.insert(out.end(), c->length.begin(), c->length.end());
    out.insert(out.end(), c->data.begin(), c->data.end());
  }
  return out;
}

Result<ByteVec> JPGChunks::Bytes() {
  if (tailError) return Fail(*tailError);
  if (!left && !leftView) {
    if (auto view = r ? r->Peek() : std::nullopt) {
      leftView = view;  // held in memory by the reader: no copy needed
    } else {
      ByteVec tail;
      while (r) {
        size_t at = tail.size();
        tail.resize(at + (1 << 16));
        auto n = r->Read(std::span(tail).subspan(at));
        if (!n) {
          tailError = n.error();  // part of the tail is consumed: never write a short file
          return Fail(n.error());
        }
        tail.resize(at + *n);
        if (*n == 0) break;
      }
      left = std::move(tail);
    }
  }
  std::span<const uint8_t> tail = left ? std::span<const uint8_t>(*left) : *leftView;
  ByteVec out = Data();
  out.reserve(out.size() + tail.size());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

void JPGChunks::StripXMP() {
  std::erase_if(Chunks, [](const JPGChunkPtr& c) {
    return c->isApp1() && c->data.size() >= kXMPPrefix.size() &&
           std::memcmp(c->data.data(), kXMPPrefix.data(), kXMPPrefix.size()) == 0;
  });
}

JPGChunkPtr JPGChunks::GetExif() const {
  return Next([](const JPGChunk& c) {
           auto v = c.App1();
           return v && v->Key == "Exif";
         }).first;
}

std::pair<std::optional<APP1>, int> JPGChunks::GetFirstApp1() const {
  auto [c, i] = Next([](const JPGChunk& c) { return c.App1().has_value(); });
  if (!c) return {std::nullopt, -1};
  return {c->App1(), i};
}

Status JPGChunks::SetFirstApp1(const APP1& app1) {
  if (Chunks.empty()) return Fail(errorNoSegments);
  auto seg = app1.chunk();
  if (!seg) return Fail(seg.error());
  int i = GetFirstApp1().second;
  if (i <= 0) i = 1;
  Chunks.insert(Chunks.begin() + i, std::move(*seg));
  return {};
}

}  // namespace vok
