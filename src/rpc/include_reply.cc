#include "rpc/include_reply.h"

#include <deque>

#include "base/utf8.h"
#include "rpc.pb.h"

namespace vok {
namespace {

constexpr uint32_t kVarint = 0;
constexpr uint32_t kDelimited = 2;

size_t varintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

void putVarint(std::string& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
}

size_t tagSize(int field) { return varintSize(static_cast<uint64_t>(field) << 3); }

void putTag(std::string& out, int field, uint32_t wireType) {
  putVarint(out, (static_cast<uint64_t>(field) << 3) | wireType);
}

// A varint field (int64 values as their two's complement, as protobuf encodes them); nothing
// for 0.
size_t varintFieldSize(int field, uint64_t v) { return v == 0 ? 0 : tagSize(field) + varintSize(v); }
void putVarintField(std::string& out, int field, uint64_t v) {
  if (v == 0) return;
  putTag(out, field, kVarint);
  putVarint(out, v);
}

size_t bytesFieldSize(int field, std::string_view s) {
  return s.empty() ? 0 : tagSize(field) + varintSize(s.size()) + s.size();
}
void putBytesField(std::string& out, int field, std::string_view s) {
  if (s.empty()) return;
  putTag(out, field, kDelimited);
  putVarint(out, s.size());
  out.append(s);
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// One image's TaskImageInfo fields.
struct Info {
  uint64_t id;
  std::string_view path;
  uint64_t originalSize;
  uint64_t compressedSize;
  size_t size() const {
    return varintFieldSize(TaskImageInfo::kIdFieldNumber, id) +
           bytesFieldSize(TaskImageInfo::kPathFieldNumber, path) +
           varintFieldSize(TaskImageInfo::kOriginalSizeFieldNumber, originalSize) +
           varintFieldSize(TaskImageInfo::kCompressedSizeFieldNumber, compressedSize);
  }
  void put(std::string& out) const {
    putVarintField(out, TaskImageInfo::kIdFieldNumber, id);
    putBytesField(out, TaskImageInfo::kPathFieldNumber, path);
    putVarintField(out, TaskImageInfo::kOriginalSizeFieldNumber, originalSize);
    putVarintField(out, TaskImageInfo::kCompressedSizeFieldNumber, compressedSize);
  }
};

}  // namespace

std::string EncodeIncludeDone(uint64_t included, std::string_view sampleName,
                              const std::vector<std::shared_ptr<TaskImage>>& images,
                              const std::vector<PathProblem>& unwalked) {
  // A file name that is not UTF-8 (an old archive's) cannot travel in a protobuf string: the
  // client would refuse the whole message. The image keeps its real path; the client sees the
  // repaired text and works with the id.
  std::deque<std::string> repaired;  // stays where it is as it grows: `infos` views it
  std::vector<Info> infos;
  infos.reserve(images.size());
  size_t total = varintFieldSize(IncludeProgressResponse::kIncludedFieldNumber, included) +
                 bytesFieldSize(IncludeProgressResponse::kSampleNameFieldNumber, sampleName) +
                 varintFieldSize(IncludeProgressResponse::kDoneFieldNumber, 1);
  for (const auto& img : images) {
    std::string_view path = img->Path;
    if (!isAscii(path)) path = repaired.emplace_back(MakeUtf8Valid(path));
    const uint64_t compressed =
        img->IsCompressed.load() ? static_cast<uint64_t>(img->CompressedSize.load()) : 0;
    infos.push_back({img->ID, path, static_cast<uint64_t>(img->OriginalSize), compressed});
    const size_t n = infos.back().size();
    total += tagSize(IncludeProgressResponse::kImagesFieldNumber) + varintSize(n) + n;
  }
  std::string out;
  out.reserve(total);
  putVarintField(out, IncludeProgressResponse::kIncludedFieldNumber, included);
  putBytesField(out, IncludeProgressResponse::kSampleNameFieldNumber, sampleName);
  putVarintField(out, IncludeProgressResponse::kDoneFieldNumber, 1);
  for (const Info& info : infos) {
    putTag(out, IncludeProgressResponse::kImagesFieldNumber, kDelimited);
    putVarint(out, info.size());
    info.put(out);
  }
  if (!unwalked.empty()) {
    // Few and small: a message of their own, appended (protobuf reads concatenated messages
    // as one).
    IncludeProgressResponse tail;
    for (const auto& p : unwalked) {
      ::PathProblem* w = tail.add_unwalked();
      w->set_path(MakeUtf8Valid(p.path));
      w->set_reason(MakeUtf8Valid(p.reason));
    }
    out += tail.SerializeAsString();
  }
  return out;
}

}  // namespace vok
