// The two byte sources of the JPEG segment parser: bytes in memory and an open file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "format/jpeg_chunks.h"

namespace vok {
namespace {

const Error kSeekRange = Error::Fixed("seek: position out of range");

class MemReader : public SeekReader {
 public:
  explicit MemReader(std::shared_ptr<const ByteVec> data) : data_(std::move(data)) {}

  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t n = std::min(out.size(), data_->size() - pos_);
    if (n > 0) std::memcpy(out.data(), data_->data() + pos_, n);
    pos_ += n;
    return n;
  }

  Status SeekRelative(int64_t delta) override {
    if (delta < 0 ? static_cast<uint64_t>(-delta) > pos_
                  : static_cast<uint64_t>(delta) > data_->size() - pos_) {
      return Fail(kSeekRange);
    }
    pos_ = static_cast<size_t>(static_cast<int64_t>(pos_) + delta);
    return {};
  }

  std::optional<std::span<const uint8_t>> Peek() const override {
    return std::span<const uint8_t>(*data_).subspan(pos_);
  }

 private:
  std::shared_ptr<const ByteVec> data_;
  size_t pos_ = 0;
};

class FdReader : public SeekReader {
 public:
  explicit FdReader(UniqueFd fd) : fd_(std::move(fd)) {}

  // Reads until `out` is full or the file ends, so one call gives a whole payload.
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd_.get(), out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno(errno, "read"));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

  Status SeekRelative(int64_t delta) override {
    if (::lseek(fd_.get(), delta, SEEK_CUR) < 0) return Fail(Error::FromErrno(errno, "seek"));
    return {};
  }

 private:
  UniqueFd fd_;
};

}  // namespace

std::shared_ptr<SeekReader> MemoryReader(std::shared_ptr<const ByteVec> data) {
  if (!data) data = std::make_shared<const ByteVec>();
  return std::make_shared<MemReader>(std::move(data));
}

std::shared_ptr<SeekReader> MemoryReader(ByteVec data) {
  return std::make_shared<MemReader>(std::make_shared<const ByteVec>(std::move(data)));
}

std::shared_ptr<SeekReader> FileReader(UniqueFd fd) { return std::make_shared<FdReader>(std::move(fd)); }

}  // namespace vok
