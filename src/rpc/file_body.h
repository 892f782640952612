// A Beast body of literal texts and byte spans of one open file, read as the connection writes.
#pragma once

#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"

namespace vok {

// One piece of a reply body: a literal text (the part headers of a multipart reply) or `length`
// bytes of the file from `offset`.
struct Piece {
  bool literal = false;
  std::string text;
  int64_t offset = 0;
  int64_t length = 0;
  uint64_t size() const { return literal ? text.size() : static_cast<uint64_t>(length); }

  static Piece Text(std::string t) { return {true, std::move(t), 0, 0}; }
  static Piece Span(int64_t offset, int64_t length) { return {false, {}, offset, length}; }
};

// A Beast body that streams its pieces; the file is read block by block as the connection
// writes, so a photo of many megabytes never sits in memory whole. The value owns the
// descriptor: it is closed when the message (or the generator holding it) is destroyed.
struct FilePiecesBody {
  struct value_type {
    UniqueFd fd;
    std::vector<Piece> pieces;
  };

  static uint64_t size(const value_type& v) {
    uint64_t n = 0;
    for (const Piece& p : v.pieces) n += p.size();
    return n;
  }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    // The next block of the body, read from the file for a span; an error when the file cannot
    // be read or has shrunk since its size was announced (the reply cannot be completed).
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec);

   private:
    const value_type& v_;
    size_t index_ = 0;   // piece being written
    int64_t done_ = 0;   // bytes of that piece already handed out
    std::vector<char> block_;
  };
};

}  // namespace vok
