/*
 * Checks FilePiecesBody end to end. Write stores the content in a temporary file and builds a
 * response whose body holds the open descriptor and the pieces. It can truncate the file after
 * Content-Length is fixed, then serializes the response through a message_generator. It returns
 * the bytes after the header block and the error that stopped the write.
 */
#include "rpc/file_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/test_support.h"
#include "rpc/wire_test_util.h"

namespace vok {
namespace {

namespace http = boost::beast::http;

// The body bytes of a reply with `pieces` of the file holding `content`, as written on the wire,
// and the error that stopped the write. `cut` shortens the file after the reply was made.
std::pair<std::string, boost::beast::error_code> Write(const std::string& content,
                                                       std::vector<Piece> pieces,
                                                       int64_t cut = -1) {
  testing::TempDir dir;
  const std::string path = dir / "data";
  auto st = WriteFile(path, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  EXPECT_TRUE(st.has_value());
  http::response<FilePiecesBody> res{http::status::ok, 11};
  res.body().fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  res.body().pieces = std::move(pieces);
  // Content-Length is taken from the pieces' sizes here, before any cut, so a truncated file is
  // read against a length already announced.
  res.prepare_payload();
  if (cut >= 0) {
    EXPECT_EQ(::truncate(path.c_str(), cut), 0);
  }
  http::message_generator gen(std::move(res));
  auto [wire, ec] = testing::Serialize(gen);
  const size_t head = wire.find("\r\n\r\n");
  return {head == std::string::npos ? wire : wire.substr(head + 4), ec};
}

TEST(FilePiecesBody, TextsAndSpansInOrder) {
  // 200000 bytes span more than three 64 KiB blocks; the letters cycling a to z make every
  // offset's byte known, e.g. offset 26 holds 'a' and offset 1 holds 'b'.
  std::string big(200000, '\0');  // more than one block of the reader
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::string want;
  } cases[] = {
      {"whole", {Piece::Span(0, 200000)}, big},
      {"middle", {Piece::Span(65530, 70000)}, big.substr(65530, 70000)},
      {"texts around spans",
       {Piece::Text("<"), Piece::Span(1, 2), Piece::Text(""), Piece::Text("|"), Piece::Span(26, 3),
        Piece::Text(">")},
       "<bc|abc>"},
      {"empty span", {Piece::Text("a"), Piece::Span(5, 0), Piece::Text("b")}, "ab"},
      {"nothing", {}, ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    uint64_t size = 0;
    for (const Piece& p : tc.pieces) size += p.size();
    // The announced size must equal the expected bytes, so each case's pieces and its want are
    // checked to agree before anything is written.
    EXPECT_EQ(size, tc.want.size());
    auto [body, ec] = Write(big, tc.pieces);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(body == tc.want);
  }
}

TEST(FilePiecesBody, AFileShorterThanAnnouncedFailsTheWrite) {
  // The file is cut to 1000 bytes: the first pread returns those 1000 bytes, the next at offset
  // 1000 returns 0, and get reports io_error, so fewer bytes than announced reach the wire.
  auto [body, ec] = Write(std::string(300000, 'p'), {Piece::Span(0, 300000)}, 1000);
  EXPECT_TRUE(ec);
  EXPECT_LT(body.size(), 300000u);
}

}  // namespace
}  // namespace vok
