/*
 * Table-driven tests of CheckPreconditions and IfRangeHolds. Each case builds a request with a
 * chosen method and headers, and evaluates it against a dated or an undated file. The first test
 * compares the resulting status, and the second whether the range is kept.
 */
#include "rpc/preconditions.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vok {
namespace {

using Headers = std::vector<std::pair<http::field, std::string>>;

// Builds an HTTP/1.1 request (version 11) and sets every listed header. The checks never read the
// target path, so one fixed path serves every case.
HttpRequest Request(http::verb verb, const Headers& in) {
  HttpRequest req{verb, "/image/1/original", 11};
  for (const auto& [f, v] : in) req.set(f, v);
  return req;
}

constexpr char kTag[] = "\"0123456789abcdef-801-1e240-64-1-2\"";
constexpr char kModified[] = "Tue, 14 Nov 2023 22:13:20 GMT";  // 1700000000
// These dates lie one second either side of kModified. If-Modified-Since and If-Range count only
// exact equality, so both neighbours must still send the bytes or drop the range.
constexpr char kSecondBefore[] = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr char kSecondAfter[] = "Tue, 14 Nov 2023 22:13:21 GMT";

// kFile's time equals kModified, so the date headers compare against it. kUndated has known set to
// false, so its date conditions are left out, except If-Range, which then fails.
const Validators kFile{kTag, 1700000000, true};
const Validators kUndated{kTag, 0, false};  // modified at the zero time: no Last-Modified

// Order matters: a present If-Match decides alone, hiding If-Unmodified-Since. A failed If-Match
// gives 412 even when If-None-Match would give 304. An If-None-Match that does not match hides
// If-Modified-Since.
TEST(Preconditions, InTheOrderHttpGivesThem) {
  using F = http::field;
  using V = http::verb;
  // Our own tag in weak form. If-None-Match accepts it by weak comparison; If-Match and If-Range
  // reject it.
  const std::string weak = std::string("W/") + kTag;
  struct Case {
    const char* name;
    V verb;
    Headers in;
    http::status want;
    // A case uses the dated file unless it names kUndated.
    const Validators* v = &kFile;
  } cases[] = {
      {"none", V::get, {}, http::status::ok},
      {"if-match ours", V::get, {{F::if_match, kTag}}, http::status::ok},
      {"if-match other", V::get, {{F::if_match, "\"x\""}}, http::status::precondition_failed},
      {"if-match weak", V::get, {{F::if_match, weak}}, http::status::precondition_failed},
      {"if-match hides ius", V::get, {{F::if_match, "*"}, {F::if_unmodified_since, kSecondBefore}}, http::status::ok},
      {"ius before", V::get, {{F::if_unmodified_since, kSecondBefore}}, http::status::precondition_failed},
      {"ius equal", V::get, {{F::if_unmodified_since, kModified}}, http::status::ok},
      {"ius garbage", V::get, {{F::if_unmodified_since, "soon"}}, http::status::ok},
      {"ius undated", V::get, {{F::if_unmodified_since, kSecondBefore}}, http::status::ok, &kUndated},
      {"inm ours", V::get, {{F::if_none_match, kTag}}, http::status::not_modified},
      {"inm weak", V::head, {{F::if_none_match, weak}}, http::status::not_modified},
      {"inm ours POST", V::post, {{F::if_none_match, kTag}}, http::status::precondition_failed},
      {"inm other hides ims", V::get, {{F::if_none_match, "\"x\""}, {F::if_modified_since, kModified}}, http::status::ok},
      {"ims equal", V::get, {{F::if_modified_since, kModified}}, http::status::not_modified},
      {"ims before", V::get, {{F::if_modified_since, kSecondBefore}}, http::status::ok},
      {"ims after", V::get, {{F::if_modified_since, kSecondAfter}}, http::status::ok},
      {"ims POST", V::post, {{F::if_modified_since, kModified}}, http::status::ok},
      {"ims undated", V::get, {{F::if_modified_since, "Thu, 01 Jan 1970 00:00:00 GMT"}}, http::status::ok, &kUndated},
      {"failed if-match before inm", V::get, {{F::if_match, "\"x\""}, {F::if_none_match, kTag}}, http::status::precondition_failed},
  };
  // Every case shares one EXPECT_EQ, so SCOPED_TRACE names the case that failed.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(CheckPreconditions(Request(tc.verb, tc.in), *tc.v), tc.want);
  }
}

// A range survives when If-Range is absent or the method is not GET or HEAD. A tag must be strong,
// exact and alone in the header; a date must equal Last-Modified.
TEST(Preconditions, IfRangeKeepsOrDropsTheRange) {
  using V = http::verb;
  const std::string weak = std::string("W/") + kTag;
  struct Case {
    const char* name;
    V verb;
    std::string if_range;  // empty: no If-Range
    bool want;
    const Validators* v = &kFile;
  } cases[] = {
      {"absent", V::get, "", true},
      {"our tag", V::get, kTag, true},
      {"our tag and more", V::get, std::string(kTag) + " x", false},
      {"our weak tag", V::get, weak, false},
      {"other tag", V::get, "\"x\"", false},
      {"equal date", V::head, kModified, true},
      {"earlier date", V::get, kSecondBefore, false},
      {"later date", V::get, kSecondAfter, false},
      {"garbage", V::get, "soon", false},
      {"date of an undated file", V::get, "Thu, 01 Jan 1970 00:00:00 GMT", false, &kUndated},
      {"POST", V::post, "\"x\"", true},  // If-Range applies to GET and HEAD only
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Headers in;
    // An empty string leaves the header unset, which the checks treat as absent.
    if (!tc.if_range.empty()) in.push_back({http::field::if_range, tc.if_range});
    EXPECT_EQ(IfRangeHolds(Request(tc.verb, in), *tc.v), tc.want);
  }
}

}  // namespace
}  // namespace vok
