// The two byte sources of the JPEG segment parser: bytes in memory and an open file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "format/jpeg_chunks.h"

namespace vok {
namespace {

const Error errorSeekRange = Error::Fixed("seek: position out of range");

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
      return Fail(errorSeekRange);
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

// Keeps its own position (starting where the descriptor stands) and reads with pread through a
// 64 KiB buffer, so a walk over many small segments costs one system call per 64 KiB.
class FdReader : public SeekReader {
 public:
  explicit FdReader(UniqueFd fd)
      : fd_(std::move(fd)), pos_(std::max<int64_t>(0, ::lseek(fd_.get(), 0, SEEK_CUR))) {}

  // Reads until `out` is full or the file ends, so one call gives a whole payload.
  Result<size_t> Read(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      if (pos_ >= bufStart_ && pos_ < bufStart_ + static_cast<int64_t>(buf_.size())) {
        size_t at = static_cast<size_t>(pos_ - bufStart_);
        size_t n = std::min(out.size() - done, buf_.size() - at);
        std::memcpy(out.data() + done, buf_.data() + at, n);
        done += n;
        pos_ += static_cast<int64_t>(n);
        continue;
      }
      std::span<uint8_t> rest = out.subspan(done);
      if (rest.size() >= kBufferSize) {  // large reads go straight into the caller's memory
        auto got = PreadFull(fd_.get(), rest, pos_);
        if (!got) return Fail(got.error());
        pos_ += static_cast<int64_t>(*got);
        return done + *got;
      }
      buf_.resize(kBufferSize);
      auto got = PreadFull(fd_.get(), buf_, pos_);
      if (!got) {
        buf_.clear();
        return Fail(got.error());
      }
      buf_.resize(*got);
      bufStart_ = pos_;
      if (*got == 0) break;  // end of file
    }
    return done;
  }

  // As lseek(SEEK_CUR): a position before the start is refused; one past the end reads 0 bytes.
  Status SeekRelative(int64_t delta) override {
    if (delta < -pos_) return Fail(Error::FromErrno(EINVAL, "seek"));
    pos_ += delta;
    return {};
  }

 private:
  static constexpr size_t kBufferSize = 64 * 1024;
  UniqueFd fd_;
  int64_t pos_;
  ByteVec buf_;            // the file's bytes from bufStart_ on
  int64_t bufStart_ = 0;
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
