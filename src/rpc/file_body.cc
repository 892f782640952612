/*
 * Streams a FilePiecesBody to Beast one buffer per call. Literal texts are handed out as they are;
 * file spans are read with pread into a block that is kept between calls. The piece index and the
 * bytes already given from the current span are also kept, so each call resumes where the last one
 * stopped.
 */
#include "rpc/file_body.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vok {
namespace {

constexpr size_t kBlock = 64 * 1024;  // bytes read from the file per write

}  // namespace

boost::optional<std::pair<FilePiecesBody::writer::const_buffers_type, bool>>
FilePiecesBody::writer::get(boost::beast::error_code& ec) {
  ec = {};
  while (index_ < v_.pieces.size()) {
    const Piece& p = v_.pieces[index_];
    const bool last = index_ + 1 == v_.pieces.size();
    if (p.literal) {
      ++index_;
      if (p.text.empty()) continue;
      // The second value tells Beast whether more buffers follow; it is false only after the last
      // piece.
      return std::make_pair(const_buffers_type(p.text.data(), p.text.size()), !last);
    }
    const int64_t left = p.length - done_;
    if (left <= 0) {
      ++index_;
      done_ = 0;
      continue;
    }
    // The block only grows, capped at kBlock and at what is left, so a 3-byte span first gets a
    // 3-byte block and a later 70000-byte span enlarges it to 64 KiB.
    if (block_.size() < kBlock && int64_t(block_.size()) < left) {
      block_.resize(static_cast<size_t>(std::min<int64_t>(kBlock, left)));
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, block_.size()));
    ssize_t n;
    do {
      // pread reads at an explicit offset and leaves the descriptor's position alone; a read cut
      // short by a signal (EINTR) is retried.
      n = ::pread(v_.fd.get(), block_.data(), want, p.offset + done_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      ec = boost::beast::error_code(errno, boost::system::system_category());
      return boost::none;
    }
    if (n == 0) {
      // The file shrank after its size was announced: the reply cannot be completed.
      ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
      return boost::none;
    }
    done_ += n;
    const bool more = done_ < p.length || !last;
    return std::make_pair(const_buffers_type(block_.data(), static_cast<size_t>(n)), more);
  }
  return boost::none;
}

}  // namespace vok
