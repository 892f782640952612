/*
 * Tests ServeFile, which answers an HTTP request with the bytes of a file on disk, by serving real
 * files from a temporary directory and reading each reply back as a client would. Serve builds a
 * request with the given headers and verb, runs ServeFile on an HttpContext, writes the reply with
 * testing::Serialize and feeds the bytes to a Beast response parser, so framing faults fail the
 * test and do not go unnoticed. The fixture writes a 100-byte file with a fixed mtime that has a
 * sub-second part. A table of cases runs conditional headers, ranges and If-Range against that
 * file. Other tests cover multipart framing, type sniffing, error statuses, permission refusal,
 * descriptor lifetime and a file that shrinks during the write.
 */
#include "rpc/static_file.h"
#include "rpc/wire_test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/test_support.h"
#include "rpc/assets.h"
#include "rpc/entity_tag.h"
#include "rpc/http_date.h"

namespace vok {
namespace {

using namespace std::string_literals;

using Headers = std::vector<std::pair<http::field, std::string>>;
using Response = http::response<http::string_body>;

// The reply of ServeFile as a client reads it off the wire.
struct Wire {
  // The parsed reply. For HEAD the parser skips the body, so it stays empty even though
  // Content-Length announces one.
  Response res;
  std::vector<std::string> errors;  // what the handler left for the request log
  // Set when Serialize failed. Serve then does not require a complete parse, so a reply cut short
  // can still be inspected.
  boost::beast::error_code write_error;
};

using testing::Serialize;

// Defaults to a GET with no headers. The target is fixed, and 11 is Beast's encoding of HTTP/1.1.
Wire Serve(const std::string& path, const Headers& in = {}, http::verb verb = http::verb::get) {
  HttpRequest req{verb, "/image/1/original", 11};
  for (const auto& [f, v] : in) req.set(f, v);
  HttpContext c(req);
  ServeFile(c, path);
  Wire out;
  out.errors = c.errors;
  // A missing reply fails the test and returns an empty Wire, so the caller's checks fail instead
  // of dereferencing nothing.
  if (!c.response) {
    ADD_FAILURE() << "no reply for " << path;
    return out;
  }
  auto [wire, ec] = Serialize(*c.response);
  out.write_error = ec;
  http::response_parser<http::string_body> p;
  // Eager parsing lets one put() consume the header and the body together, so a single call reads
  // the whole wire.
  p.eager(true);
  // Lifts any body limit so the multi-megabyte replies in the streaming test parse in full.
  p.body_limit(boost::none);
  // A HEAD reply announces a length but carries no body; without skip the parser would wait for
  // bytes that never come.
  p.skip(verb == http::verb::head);
  boost::beast::error_code pec;
  p.put(boost::asio::buffer(wire), pec);
  // When the write itself failed, the wire may be short on purpose, so parse errors and
  // incompleteness are only checked for clean writes.
  if (!ec) {
    EXPECT_FALSE(pec) << pec.message();
    EXPECT_TRUE(p.is_done()) << "reply cut short:\n" << wire;
  }
  // Hands over whatever was parsed, even if the parse stopped early.
  out.res = p.release();
  return out;
}

// Beast returns an empty value for an absent field, so an empty expected string in the case tables
// means that the header is absent.
std::string Get(const Response& r, http::field f) { return std::string(r[f]); }
bool Has(const Response& r, http::field f) { return r.find(f) != r.end(); }

// Sets the modification time of `path` to `sec` seconds and `nsec` nanoseconds.
void SetMtime(const std::string& path, time_t sec, long nsec) {
  // utimensat takes the access time, then the modification time; both are set alike, and flag 0
  // follows symlinks.
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << std::strerror(errno);
}

void Write(const std::string& path, const std::string& bytes) {
  // The cast views the string's chars as uint8_t for WriteFile's span parameter.
  auto st = WriteFile(path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(st.has_value()) << st.error().text();
}

// The count includes descriptors that the test framework holds, so tests compare counts taken
// before and after rather than absolute values.
int OpenFds() { return static_cast<int>(testing::ListDir("/proc/self/fd").size()); }

// One body part of a multipart reply. Only the Content-Range and Content-Type values are kept,
// without their field names; other part headers are ignored.
struct Part {
  std::string content_range, content_type, data;
};

// Splits a multipart/byteranges body by its boundary; fails the test on any framing fault.
std::vector<Part> SplitMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  // The body must open with the delimiter directly, with no preamble.
  if (body.compare(0, delim.size(), delim) != 0) {
    ADD_FAILURE() << "body does not open with the boundary";
    return parts;
  }
  size_t pos = delim.size();
  for (;;) {
    // The closing delimiter ends in "--\r\n" and must end the body exactly. Trailing bytes fail
    // the next check, because "--" is not "\r\n".
    if (body.compare(pos, 4, "--\r\n") == 0 && pos + 4 == body.size()) return parts;
    if (body.compare(pos, 2, "\r\n") != 0) {
      ADD_FAILURE() << "bad framing after boundary at " << pos;
      return parts;
    }
    pos += 2;
    // A part's headers end at the first blank line after them.
    const size_t end_head = body.find("\r\n\r\n", pos);
    if (end_head == std::string::npos) {
      ADD_FAILURE() << "part headers not closed";
      return parts;
    }
    Part part;
    // Each header line runs to the next CRLF. The last line is clipped at end_head, because its
    // CRLF is the start of the blank line.
    for (size_t line = pos; line < end_head;) {
      size_t eol = std::min(body.find("\r\n", line), end_head);
      std::string h = body.substr(line, eol - line);
      // 15 and 14 are the lengths of "Content-Range: " and "Content-Type: ". Field names are
      // matched case-sensitively.
      if (h.rfind("Content-Range: ", 0) == 0) part.content_range = h.substr(15);
      if (h.rfind("Content-Type: ", 0) == 0) part.content_type = h.substr(14);
      line = eol + 2;
    }
    const size_t data = end_head + 4;
    // The part's data stops before the CRLF that precedes the next delimiter; that CRLF belongs to
    // the delimiter, not to the data.
    const size_t next = body.find("\r\n" + delim, data);
    if (next == std::string::npos) {
      ADD_FAILURE() << "part not closed";
      return parts;
    }
    part.data = body.substr(data, next - data);
    parts.push_back(part);
    // Steps past the CRLF and the delimiter, to where either "\r\n" for another part or the
    // closing "--\r\n" must follow.
    pos = next + 2 + delim.size();
  }
}

// Returns an empty string unless Content-Type is spelled exactly as multipart/byteranges with the
// boundary parameter first; callers treat an empty result as a failure.
std::string BoundaryOf(const Response& r) {
  std::string ct = Get(r, http::field::content_type);
  const std::string key = "multipart/byteranges; boundary=";
  if (ct.rfind(key, 0) != 0) return "";
  return ct.substr(key.size());
}

// A 100-byte text file whose bytes name their own offsets ("00" "01" ... "49"), so that a
// range taken at the wrong offset cannot match, modified at 1700000000.7 (sub-second part
// on purpose).
class StaticFileTest : public ::testing::Test {
 protected:
  // Offset 2k holds the two decimal digits of k; for example, offsets 20 and 21 hold "10". A range
  // read at a shifted offset therefore yields different digits.
  void SetUp() override {
    for (int i = 0; i < 50; ++i) {
      content_ += char('0' + i / 10);
      content_ += char('0' + i % 10);
    }
    path_ = dir_ / "data.txt";
    Write(path_, content_);
    // Only whole seconds reach Last-Modified, which is why the date comparisons below use
    // kModified while the file keeps its 0.7 s fraction.
    SetMtime(path_, 1700000000, 700000000);
  }
  // Both bounds are inclusive, as in an HTTP byte range: Bytes(90, 99) is 10 bytes.
  std::string Bytes(int first, int last) const { return content_.substr(first, last - first + 1); }

  testing::TempDir dir_;
  std::string path_, content_;
};

// The entity tag of the file at `path` in this process.
std::string Tag(const std::string& path) {
  // Builds the tag from the file's stat identity and this process's token, the value the table
  // expects ServeFile to send as ETag.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return EntityTag(FileIdentity::Of(st), ProcessToken());
}

// kModified is the HTTP date of the fixture mtime's whole seconds. The other two constants are one
// second either side of it.
constexpr char kModified[] = "Tue, 14 Nov 2023 22:13:20 GMT";  // 1700000000
constexpr char kSecondBefore[] = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr char kSecondAfter[] = "Tue, 14 Nov 2023 22:13:21 GMT";

TEST_F(StaticFileTest, RequestsAgainstOneFile) {
  using F = http::field;
  using V = http::verb;
  std::string many;  // 65 one-byte ranges: more than kMaxRanges though only 65 bytes in all
  // Builds "0-0,1-1,...,64-64": 65 single-byte ranges.
  for (int i = 0; i <= 64; ++i) many += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
  // Cutting at the last comma drops "64-64", leaving ranges 0 to 63. Their bytes, joined, equal
  // the first 64 bytes of content_.
  std::string most = many.substr(0, many.rfind(','));  // 64 of them: honoured
  std::string most_bytes = content_.substr(0, 64);
  const std::string tag = Tag(path_);  // what ServeFile sends as ETag
  const std::string weak = "W/" + tag;
  // A well-formed quoted tag that carries this process's token but identity fields unlike the
  // fixture file's, so it must never match.
  const std::string other = "\"" + std::string(ProcessToken()) + "-0-0-64-0-0\"";

  struct Case {
    const char* name;
    V verb;
    Headers in;
    unsigned status;
    std::string content_range;  // expected Content-Range; empty = absent
    std::string body;           // expected bytes (for HEAD: what GET would send)
    bool multipart = false;     // body = the parts' bytes joined
  } cases[] = {
      {"plain", V::get, {}, 200, "", content_},
      {"HEAD", V::head, {}, 200, "", content_},
      // If-Modified-Since alone: 304 only for the very date of Last-Modified (whole seconds).
      {"ims equal", V::get, {{F::if_modified_since, kModified}}, 304, "", ""},
      {"ims later", V::get, {{F::if_modified_since, kSecondAfter}}, 200, "", content_},
      {"ims in 2099", V::get, {{F::if_modified_since, "Thu, 01 Jan 2099 00:00:00 GMT"}}, 200, "", content_},
      {"ims older", V::get, {{F::if_modified_since, kSecondBefore}}, 200, "", content_},
      {"ims rfc850", V::get, {{F::if_modified_since, "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, "", ""},
      {"ims asctime", V::get, {{F::if_modified_since, "Tue Nov 14 22:13:20 2023"}}, 304, "", ""},
      {"ims garbage", V::get, {{F::if_modified_since, "yesterday"}}, 200, "", content_},
      {"ims no such day", V::get, {{F::if_modified_since, "Fri, 31 Nov 2023 22:13:20 GMT"}}, 200, "", content_},
      {"ims HEAD", V::head, {{F::if_modified_since, kModified}}, 304, "", ""},
      {"ims POST", V::post, {{F::if_modified_since, kModified}}, 200, "", content_},
      {"ius older", V::get, {{F::if_unmodified_since, kSecondBefore}}, 412, "", ""},
      {"ius equal", V::get, {{F::if_unmodified_since, kModified}}, 200, "", content_},
      {"if-match tag", V::get, {{F::if_match, "\"abc\""}}, 412, "", ""},
      {"if-match ours", V::get, {{F::if_match, "\"abc\", " + tag}}, 200, "", content_},
      {"if-match ours weak", V::get, {{F::if_match, weak}}, 412, "", ""},
      {"if-match ours, ius older", V::get, {{F::if_match, tag}, {F::if_unmodified_since, kSecondBefore}}, 200, "", content_},
      {"if-match star", V::get, {{F::if_match, "*"}, {F::if_unmodified_since, kSecondBefore}}, 200, "", content_},
      {"inm star", V::get, {{F::if_none_match, "*"}}, 304, "", ""},
      {"inm star POST", V::post, {{F::if_none_match, "*"}}, 412, "", ""},
      {"inm tag hides ims", V::get, {{F::if_none_match, "\"abc\""}, {F::if_modified_since, kModified}}, 200, "", content_},
      // If-None-Match compares weakly; a match hides If-Modified-Since.
      {"inm ours", V::get, {{F::if_none_match, tag}}, 304, "", ""},
      {"inm ours HEAD", V::head, {{F::if_none_match, tag}}, 304, "", ""},
      {"inm ours weak", V::get, {{F::if_none_match, weak}}, 304, "", ""},
      {"inm ours in a list", V::get, {{F::if_none_match, "\"abc\" , W/\"x\"," + tag}}, 304, "", ""},
      {"inm ours after garbage", V::get, {{F::if_none_match, "abc, " + tag}}, 200, "", content_},
      {"inm ours POST", V::post, {{F::if_none_match, tag}}, 412, "", ""},
      {"inm ours, ims older", V::get, {{F::if_none_match, tag}, {F::if_modified_since, kSecondBefore}}, 304, "", ""},
      {"inm other file", V::get, {{F::if_none_match, other}}, 200, "", content_},
      {"inm other token", V::get, {{F::if_none_match, "\"0123456789abcdef" + tag.substr(17)}}, 200, "", content_},
      {"inm unquoted", V::get, {{F::if_none_match, tag.substr(1, tag.size() - 2)}}, 200, "", content_},
      // Ranges.
      {"first ten", V::get, {{F::range, "bytes=0-9"}}, 206, "bytes 0-9/100", Bytes(0, 9)},
      {"HEAD range", V::head, {{F::range, "bytes=0-9"}}, 206, "bytes 0-9/100", Bytes(0, 9)},
      {"open", V::get, {{F::range, "bytes=90-"}}, 206, "bytes 90-99/100", Bytes(90, 99)},
      {"suffix", V::get, {{F::range, "bytes=-10"}}, 206, "bytes 90-99/100", Bytes(90, 99)},
      {"suffix past start", V::get, {{F::range, "bytes=-500"}}, 206, "bytes 0-99/100", content_},
      {"clipped end", V::get, {{F::range, "bytes=95-1000"}}, 206, "bytes 95-99/100", Bytes(95, 99)},
      {"huge end", V::get, {{F::range, "bytes=95-99999999999999999999999"}}, 206, "bytes 95-99/100", Bytes(95, 99)},
      {"unit case and spaces", V::get, {{F::range, "Bytes = 10-19 "}}, 206, "bytes 10-19/100", Bytes(10, 19)},
      {"last byte", V::get, {{F::range, "bytes=99-99"}}, 206, "bytes 99-99/100", Bytes(99, 99)},
      {"past end", V::get, {{F::range, "bytes=100-"}}, 416, "bytes */100", ""},
      {"all past end", V::get, {{F::range, "bytes=200-300, 150-"}}, 416, "bytes */100", ""},
      {"empty suffix", V::get, {{F::range, "bytes=-0"}}, 416, "bytes */100", ""},
      {"unsatisfiable dropped", V::get, {{F::range, "bytes=100-,0-4"}}, 206, "bytes 0-4/100", Bytes(0, 4)},
      {"reversed", V::get, {{F::range, "bytes=5-2"}}, 416, "bytes */100", ""},
      {"not numbers", V::get, {{F::range, "bytes=a-b"}}, 416, "bytes */100", ""},
      {"no dash", V::get, {{F::range, "bytes=5"}}, 416, "bytes */100", ""},
      {"sign", V::get, {{F::range, "bytes=+5-9"}}, 416, "bytes */100", ""},
      {"no equals", V::get, {{F::range, "bytes"}}, 416, "bytes */100", ""},
      {"other unit", V::get, {{F::range, "items=0-5"}}, 200, "", content_},
      {"empty set", V::get, {{F::range, "bytes= , "}}, 200, "", content_},
      {"sum beyond file", V::get, {{F::range, "bytes=0-99,0-99"}}, 200, "", content_},
      {"too many ranges", V::get, {{F::range, "bytes=" + many}}, 200, "", content_},
      {"most ranges", V::get, {{F::range, "bytes=" + most}}, 206, "", most_bytes, true},
      {"two ranges", V::get, {{F::range, "bytes=0-1,98-"}}, 206, "", Bytes(0, 1) + Bytes(98, 99), true},
      // If-Range: a date equal to Last-Modified keeps the range; anything else drops it.
      {"if-range same", V::get, {{F::range, "bytes=0-9"}, {F::if_range, kModified}}, 206, "bytes 0-9/100", Bytes(0, 9)},
      {"if-range older", V::get, {{F::range, "bytes=0-9"}, {F::if_range, kSecondBefore}}, 200, "", content_},
      {"if-range tag", V::get, {{F::range, "bytes=0-9"}, {F::if_range, "\"abc\""}}, 200, "", content_},
      {"if-range ours", V::get, {{F::range, "bytes=0-9"}, {F::if_range, tag}}, 206, "bytes 0-9/100", Bytes(0, 9)},
      {"if-range ours weak", V::get, {{F::range, "bytes=0-9"}, {F::if_range, weak}}, 200, "", content_},
      {"if-range other file", V::get, {{F::range, "bytes=0-9"}, {F::if_range, other}}, 200, "", content_},
      {"if-range garbage", V::get, {{F::range, "bytes=0-9"}, {F::if_range, "soon"}}, 200, "", content_},
      {"if-range alone", V::get, {{F::if_range, kSecondBefore}}, 200, "", content_},
  };
  // Each case gets a fresh request; SCOPED_TRACE puts the case name on any failure inside the
  // loop.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Wire w = Serve(path_, tc.in, tc.verb);
    const Response& r = w.res;
    EXPECT_EQ(r.result_int(), tc.status);
    EXPECT_EQ(Get(r, http::field::content_range), tc.content_range);
    // No case in the table is logged as an error, not even 412 or 416.
    EXPECT_TRUE(w.errors.empty());
    const bool is_head = tc.verb == V::head;
    // Every status, including 304, 412 and 416, carries Cache-Control: no-cache and a Date that
    // parses.
    EXPECT_EQ(Get(r, http::field::cache_control), "no-cache");
    EXPECT_TRUE(ParseHttpDate(Get(r, http::field::date)).has_value()) << Get(r, http::field::date);
    // 200 and 206 carry the validators and Accept-Ranges. 304 carries the validators but no
    // Content-Type or Content-Length. 416 carries a text body.
    switch (tc.status) {
      case 200:
      case 206:
        EXPECT_EQ(Get(r, http::field::etag), tag);
        EXPECT_EQ(Get(r, http::field::last_modified), kModified);
        EXPECT_EQ(Get(r, http::field::accept_ranges), "bytes");
        // For a multipart case the expected top-level Content-Range is empty, and the parts' data
        // joined in order must equal tc.body.
        if (tc.multipart) {
          std::string boundary = BoundaryOf(r);
          ASSERT_FALSE(boundary.empty()) << Get(r, http::field::content_type);
          std::string joined;
          for (const Part& p : SplitMultipart(r.body(), boundary)) joined += p.data;
          EXPECT_EQ(joined, tc.body);
          // Skips the single-body checks, since the top-level Content-Type is the multipart type.
          break;
        }
        EXPECT_EQ(Get(r, http::field::content_type), "text/plain; charset=utf-8");
        // For HEAD, Content-Length still announces what GET would send; for example, 10 for "HEAD
        // range", while the parsed body is empty.
        EXPECT_EQ(Get(r, http::field::content_length), std::to_string(tc.body.size()));
        EXPECT_EQ(r.body(), is_head ? "" : tc.body);
        break;
      case 304:
        EXPECT_EQ(Get(r, http::field::etag), tag);
        EXPECT_EQ(Get(r, http::field::last_modified), kModified);
        EXPECT_FALSE(Has(r, http::field::content_type));
        EXPECT_FALSE(Has(r, http::field::content_length));
        EXPECT_EQ(r.body(), "");
        break;
      case 412:
        EXPECT_EQ(r.body(), "");
        break;
      case 416:
        EXPECT_EQ(Get(r, http::field::accept_ranges), "bytes");
        EXPECT_EQ(Get(r, http::field::content_type), "text/plain; charset=utf-8");
        // No HEAD case reaches 416 in the table; the guard keeps the check correct if one is
        // added.
        if (!is_head) {
          EXPECT_NE(r.body(), "");
        }
        break;
    }
  }
}

TEST_F(StaticFileTest, MultipleRangesParseBackAsParts) {
  // The suffix -5 of a 100-byte file resolves to bytes 95 to 99, as the third expected part shows.
  Wire w = Serve(path_, {{http::field::range, "bytes=0-4, 10-14,-5"}});
  const Response& r = w.res;
  ASSERT_EQ(r.result_int(), 206u);
  // A multipart reply carries Content-Range only inside each part, never at the top level.
  EXPECT_FALSE(Has(r, http::field::content_range));
  // Content-Length must count the whole multipart body: boundaries, part headers and data.
  EXPECT_EQ(Get(r, http::field::content_length), std::to_string(r.body().size()));
  const std::string boundary = BoundaryOf(r);
  // A short boundary would risk occurring inside the data; 30 characters is the minimum required
  // here.
  ASSERT_GE(boundary.size(), 30u) << Get(r, http::field::content_type);
  struct Want {
    std::string range, data;
  } want[] = {{"bytes 0-4/100", Bytes(0, 4)}, {"bytes 10-14/100", Bytes(10, 14)},
              {"bytes 95-99/100", Bytes(95, 99)}};
  std::vector<Part> parts = SplitMultipart(r.body(), boundary);
  ASSERT_EQ(parts.size(), std::size(want));
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].content_range, want[i].range);
    EXPECT_EQ(parts[i].content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(parts[i].data, want[i].data);
  }
  // Each reply draws its own boundary.
  EXPECT_NE(BoundaryOf(Serve(path_, {{http::field::range, "bytes=0-4,10-14"}}).res), boundary);
}

// A client that revalidates with the Last-Modified value it was given gets 304, even though the
// file's time has a fraction of a second that the header leaves out.
TEST_F(StaticFileTest, RevalidationWithLastModifiedGives304) {
  std::string fresh = dir_ / "fresh.png";
  Write(fresh, "\x89PNG\r\n\x1A\n rest");
  // The largest possible fraction, 999999999 ns: if Last-Modified were compared at full precision,
  // the echoed date would look older than the file and the reply would be 200.
  SetMtime(fresh, time(nullptr), 999999999);
  Wire first = Serve(fresh);
  ASSERT_EQ(first.res.result_int(), 200u);
  // The client echoes exactly the Last-Modified value it received.
  std::string stamp = Get(first.res, http::field::last_modified);
  ASSERT_FALSE(stamp.empty());
  Wire second = Serve(fresh, {{http::field::if_modified_since, stamp}});
  EXPECT_EQ(second.res.result_int(), 304u);
  EXPECT_EQ(second.res.body(), "");
  // And with the entity tag, as a browser does when it has both.
  Wire third = Serve(fresh, {{http::field::if_none_match, Get(first.res, http::field::etag)},
                             {http::field::if_modified_since, stamp}});
  // The tag matches, so If-Modified-Since is not consulted and the reply stays 304.
  EXPECT_EQ(third.res.result_int(), 304u);
}

// A change within the same second leaves Last-Modified as it was but not the entity tag: a
// client that revalidates with the tag gets the new bytes.
TEST_F(StaticFileTest, ChangeWithinOneSecondShowsInTheTag) {
  Wire first = Serve(path_);
  const std::string tag = Get(first.res, http::field::etag);
  ASSERT_FALSE(tag.empty());
  std::string changed = content_;
  // Same length as before, so only the content and the mtime set next can tell the two versions
  // apart.
  changed[0] = 'X';
  Write(path_, changed);  // same size, same file
  // Moves the mtime 0.1 s but stays in the same second, so Last-Modified is unchanged while the
  // tag, which includes the finer time, changes.
  SetMtime(path_, 1700000000, 800000000);
  Wire again = Serve(path_, {{http::field::if_none_match, tag}, {http::field::if_modified_since, kModified}});
  // The old tag no longer matches; a present If-None-Match hides If-Modified-Since, so the new
  // bytes are sent even though the date matches.
  EXPECT_EQ(again.res.result_int(), 200u);
  EXPECT_EQ(again.res.body(), changed);
  EXPECT_NE(Get(again.res, http::field::etag), tag);
  EXPECT_EQ(Get(again.res, http::field::last_modified), kModified);
}

// A file dated in the future is announced as modified no later than the reply's Date, and a
// client's date, however late, is not taken for the file's.
TEST_F(StaticFileTest, AFileFromTheFutureIsDatedNoLaterThanTheReply) {
  // A modification time later than the current clock.
  SetMtime(path_, 4102444800, 0);  // 2100-01-01
  // No header, a client date before the file's time, and one equal to it. All must get 200, since
  // Last-Modified is held to the reply's Date.
  for (const char* ims : {"", "Thu, 01 Jan 2099 00:00:00 GMT", "Fri, 01 Jan 2100 00:00:00 GMT"}) {
    SCOPED_TRACE(ims);
    Headers in;
    // The empty string stands for leaving the header out.
    if (*ims) in.push_back({http::field::if_modified_since, ims});
    Wire w = Serve(path_, in);
    EXPECT_EQ(w.res.result_int(), 200u);
    auto modified = ParseHttpDate(Get(w.res, http::field::last_modified));
    auto date = ParseHttpDate(Get(w.res, http::field::date));
    ASSERT_TRUE(modified && date);
    // The announced Last-Modified must never be later than the reply's own Date.
    EXPECT_LE(*modified, *date);
  }
}

TEST(ServeFile, SniffsTheTypeOfAnExtensionlessPreview) {
  testing::TempDir dir;
  // FSByte yields the bytes of a bundled asset, here a PNG image; the error branch fails the test.
  auto png = FSByte("/no-thumbnail.png");
  ASSERT_TRUE(png.has_value()) << png.error().text();
  std::string preview = dir / "L3Bob3Rvcy9hLmpwZw==";  // cache names carry no extension
  Write(preview, **png);
  std::string text = dir / "notes";
  // Three ASCII letters, the two-byte UTF-8 é, " menu" and a newline make 11 bytes, the size
  // expected below.
  Write(text, "caf\xC3\xA9 menu\n");
  std::string named_wrongly = dir / "shot.jpg";  // the extension wins over the content
  Write(named_wrongly, **png);
  struct Case {
    std::string path, type;
    size_t size;
  } cases[] = {
      {preview, "image/png", (*png)->size()},
      {text, "text/plain; charset=utf-8", 11},
      {named_wrongly, "image/jpeg", (*png)->size()},
  };
  for (const auto& tc : cases) {
    Wire w = Serve(tc.path);
    EXPECT_EQ(w.res.result_int(), 200u) << tc.path;
    EXPECT_EQ(Get(w.res, http::field::content_type), tc.type) << tc.path;
    EXPECT_EQ(w.res.body().size(), tc.size) << tc.path;
  }
  // The sniffed preview must also be sent byte for byte.
  EXPECT_EQ(Serve(preview).res.body(), **png);
}

// Files that cannot be served, and files at the edges: empty, or with the zero time.
TEST(ServeFile, ErrorsAndEdgeFiles) {
  testing::TempDir dir;
  Write(dir / "plain.txt", "x");
  Write(dir / "empty", "");
  Write(dir / "epoch.txt", "old");
  // Time zero: the file must be served, but without a Last-Modified header.
  SetMtime(dir / "epoch.txt", 0, 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);  // opening it must not wait for a writer
  // A link named loop that points at itself, so opening it fails with ELOOP, which maps to 500
  // rather than 404.
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  // The body of every 404 reply in this table.
  const std::string not_found = "404 page not found\n";
  struct Case {
    std::string path;
    Headers in;
    unsigned status;
    std::string body;
    bool logged;  // an error text is left for the request log
  } cases[] = {
      {dir / "missing.png", {}, 404, not_found, true},
      {dir / "plain.txt/inside", {}, 404, not_found, true},  // ENOTDIR
      {dir / "sub", {}, 404, not_found, true},
      {dir / "sub/", {}, 404, not_found, true},
      {dir / "pipe", {}, 404, not_found, true},
      {dir / "loop", {}, 500, "500 Internal Server Error\n", true},  // ELOOP
      {"", {}, 404, not_found, true},
      {dir / "empty", {}, 200, "", false},
      {dir / "empty", {{http::field::range, "bytes=0-"}}, 200, "", false},
      {dir / "empty", {{http::field::range, "bytes=-5"}}, 200, "", false},
      {dir / "epoch.txt", {{http::field::if_modified_since, "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200, "old", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Wire w = Serve(tc.path, tc.in);
    EXPECT_EQ(w.res.result_int(), tc.status);
    EXPECT_EQ(w.res.body(), tc.body);
    // Every reply here, errors and empty files included, is typed as UTF-8 text.
    EXPECT_EQ(Get(w.res, http::field::content_type), "text/plain; charset=utf-8");
    EXPECT_EQ(!w.errors.empty(), tc.logged);
    // Error replies carry no Accept-Ranges and no Last-Modified.
    if (tc.status >= 400) {
      EXPECT_FALSE(Has(w.res, http::field::accept_ranges));
      EXPECT_FALSE(Has(w.res, http::field::last_modified));
    }
  }
  // The zero-time file never gets Last-Modified, which is why an If-Modified-Since of time zero
  // still gives 200 with the body.
  EXPECT_FALSE(Has(Serve(dir / "epoch.txt").res, http::field::last_modified));
}

// Access refused gives 403. Root reads every file whatever its mode, so as root the requests are
// made from a child process that has dropped to the user nobody.
TEST(ServeFile, AccessRefusedIs403) {
  testing::TempDir dir;
  // The directory must be traversable by others for the dropped child to reach the files in it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  Write(dir / "open.txt", "open");
  ASSERT_EQ(::chmod((dir / "open.txt").c_str(), 0644), 0);
  Write(dir / "closed.txt", "closed");
  // Mode 0 gives read access to nobody but root.
  ASSERT_EQ(::chmod((dir / "closed.txt").c_str(), 0), 0);
  // Mode 0700 lets only the owner enter the locked directory.
  ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0700), 0);
  Write(dir / "locked/inner.txt", "inner");
  ASSERT_EQ(::chmod((dir / "locked/inner.txt").c_str(), 0644), 0);
  const std::vector<std::string> paths = {dir / "open.txt", dir / "closed.txt",
                                          dir / "locked/inner.txt"};
  // One line per path: "<status> <body>" with the body's line end dropped.
  auto run = [&paths]() {
    std::string out;
    for (const auto& p : paths) {
      Wire w = Serve(p);
      std::string body = w.res.body();
      // Drops one trailing newline so that each result fits on one line of the expected text.
      if (!body.empty() && body.back() == '\n') body.pop_back();
      out += std::to_string(w.res.result_int()) + " " + body + "\n";
    }
    return out;
  };
  const std::string want = "200 open\n403 403 Forbidden\n403 403 Forbidden\n";
  // Without root, the mode bits already apply to this process, so the requests run in-process.
  if (::geteuid() != 0) {
    EXPECT_EQ(run(), want);
    return;
  }
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody to drop to";
  // The user's uid and gid, looked up again after the existence check above.
  const uid_t uid = ::getpwnam("nobody")->pw_uid;
  const gid_t gid = ::getpwnam("nobody")->pw_gid;
  int fds[2];
  // The child sends its results back through this pipe; the test assertions run only in the
  // parent.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // Groups and the gid are dropped before the uid, because once the uid is nobody the process
    // may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      // A marker that tells the parent to skip the test rather than fail it.
      out = "cannot drop privileges\n";
    } else {
      out = run();
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which comes once the child exits, since the parent closed its write
  // end. It retries on EINTR and stops on any other error.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // Reaps the child and requires a clean exit with status 0.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (got == "cannot drop privileges\n") GTEST_SKIP() << "cannot switch to user nobody here";
  EXPECT_EQ(got, want);
}

// A file of several megabytes goes out block by block from the open descriptor, which the reply
// owns: closed when the reply is destroyed, at once for HEAD.
TEST(ServeFile, StreamsLargeFilesAndClosesTheDescriptor) {
  testing::TempDir dir;
  // 3 MiB plus 123 bytes: 3145851 in all, not a whole number of MiB.
  std::string big(3 * 1024 * 1024 + 123, '\0');
  // A fixed seed gives the same pseudo-random bytes on every run, so a misplaced block shows as a
  // mismatch.
  std::mt19937 gen(7);
  for (auto& ch : big) ch = static_cast<char>(gen());
  const std::string path = dir / "photo.jpg";
  Write(path, big);

  struct Case {
    const char* range;
    // Offset and length of the bytes expected in the body.
    size_t first, length;
  } cases[] = {
      {"", 0, big.size()},
      {"bytes=65530-200000", 65530, 200000 - 65530 + 1},
      {"bytes=-70000", big.size() - 70000, 70000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.range);
    Headers in;
    if (*tc.range) in.push_back({http::field::range, tc.range});
    Wire w = Serve(path, in);
    EXPECT_EQ(w.res.result_int(), *tc.range ? 206u : 200u);
    EXPECT_EQ(Get(w.res, http::field::content_type), "image/jpeg");
    ASSERT_EQ(w.res.body().size(), tc.length);
    // EXPECT_TRUE with == avoids printing megabytes of bytes on a mismatch.
    EXPECT_TRUE(w.res.body() == big.substr(tc.first, tc.length));
  }

  // A baseline count; only differences from it are checked.
  const int before = OpenFds();
  {
    HttpRequest req{http::verb::get, "/", 11};
    HttpContext c(req);
    ServeFile(c, path);
    EXPECT_EQ(OpenFds(), before + 1);  // held by the reply until it is written
  }
  // Leaving the scope destroys the context and its reply, which closes the descriptor.
  EXPECT_EQ(OpenFds(), before);
  {
    HttpRequest req{http::verb::head, "/", 11};
    HttpContext c(req);
    ServeFile(c, path);
    EXPECT_EQ(OpenFds(), before);  // nothing to send: closed already
    auto [wire, ec] = Serialize(*c.response);
    EXPECT_FALSE(ec);
    // HEAD still announces the full length, 3145851 bytes.
    EXPECT_NE(wire.find("Content-Length: " + std::to_string(big.size())), std::string::npos);
  }
  EXPECT_EQ(Serve(dir / "missing").res.result_int(), 404u);
  // A 404 reply leaves no descriptor open.
  EXPECT_EQ(OpenFds(), before);
}

// A file cut short after its length was announced must not produce a reply that looks whole.
TEST(ServeFile, FileShrinkingUnderTheReplyFailsTheWrite) {
  testing::TempDir dir;
  const std::string path = dir / "shrinking.png";
  // 300000 bytes, the length ServeFile will announce.
  Write(path, std::string(300000, 'p'));
  HttpRequest req{http::verb::get, "/", 11};
  HttpContext c(req);
  ServeFile(c, path);
  // Shrinks the file to 1000 bytes after the reply was prepared but before it is written.
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  auto [wire, ec] = Serialize(*c.response);
  // The write must report an error rather than end quietly with fewer bytes than announced.
  EXPECT_TRUE(ec);
  // The wire holds fewer bytes than the announced body alone.
  EXPECT_LT(wire.size(), 300000u);
}

}  // namespace
}  // namespace vok
