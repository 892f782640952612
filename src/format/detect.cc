#include "format/detect.h"

#include <array>
#include <cstring>

#include "base/file.h"
#include "base/log.h"

namespace vok {
namespace {

struct Signature {
  const char* name;
  std::array<uint8_t, 4> lead;
  size_t size;  // bytes compared
};

// Tested in this order; the first match wins.
constexpr Signature kSignatures[] = {
    {"jpg", {0xFF, 0xD8}, 2},
    {"bmp", {'B', 'M'}, 2},
    {"png", {0x89, 'P', 'N', 'G'}, 4},
    {"gif", {'G', 'I', 'F', '8'}, 4},
};

}  // namespace

std::string DetectBytesFormat(std::span<const uint8_t> chunk) {
  for (const Signature& s : kSignatures) {
    if (chunk.size() >= s.size && std::memcmp(chunk.data(), s.lead.data(), s.size) == 0) {
      return s.name;
    }
  }
  return "";
}

Result<std::string> DetectFileFormat(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) {
    LogWarn("!!!DetectFileFormat %v", fd.error());
    return Fail(fd.error());
  }
  std::array<uint8_t, 4> head{};
  auto got = PreadFull(fd->get(), head, 0);
  // A read error is not reported: the file is simply not recognised.
  if (!got || *got < head.size()) return std::string();
  return DetectBytesFormat(head);
}

}  // namespace vok
