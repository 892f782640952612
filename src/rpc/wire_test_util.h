// Tests of the HTTP layer: a reply as the connection writes it.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message_generator.hpp>

#include <string>
#include <utility>

namespace vok::testing {

// Writes the generator out as the connection would, stopping at the first error.
inline std::pair<std::string, boost::beast::error_code> Serialize(
    boost::beast::http::message_generator& gen) {
  boost::beast::error_code ec;
  std::string wire;
  while (!gen.is_done()) {
    auto bufs = gen.prepare(ec);
    if (ec) break;
    for (auto b : bufs) wire.append(static_cast<const char*>(b.data()), b.size());
    gen.consume(boost::asio::buffer_size(bufs));
  }
  return {wire, ec};
}

}  // namespace vok::testing
