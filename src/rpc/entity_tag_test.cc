#include "rpc/entity_tag.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vok {
namespace {

// The entity tag names the file, the state of its content and the process: a change of any
// of them gives another tag, so a tag kept by a client from an earlier process (whose image 1
// was another file) or from before an edit never matches.
TEST(EntityTag, ChangesWithTheFileAndTheProcessToken) {
  const FileIdentity base{0x801, 123456, 4096, 1700000000123456789, 1700000000987654321};
  const std::string token = "0123456789abcdef";
  const std::string tag = EntityTag(base, token);
  EXPECT_EQ(tag, "\"0123456789abcdef-801-1e240-1000-17979cfe3d85cd15-17979cfe710868b1\"");
  struct Case {
    const char* name;
    FileIdentity id;
    std::string token;
  } cases[] = {
      {"other token", base, "fedcba9876543210"},
      {"other device", {0x802, 123456, 4096, 1700000000123456789, 1700000000987654321}, token},
      {"other inode", {0x801, 123457, 4096, 1700000000123456789, 1700000000987654321}, token},
      {"other size", {0x801, 123456, 4097, 1700000000123456789, 1700000000987654321}, token},
      {"mtime a nanosecond on", {0x801, 123456, 4096, 1700000000123456790, 1700000000987654321}, token},
      {"ctime a nanosecond on", {0x801, 123456, 4096, 1700000000123456789, 1700000000987654322}, token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(EntityTag(c.id, c.token), tag);
  }
  // The token is drawn once: 16 hexadecimal digits, the same on every call.
  const std::string& t = ProcessToken();
  EXPECT_EQ(t.size(), 16u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(&ProcessToken(), &t);
}

TEST(EntityTag, ScanningAndMatchingTheTagsAClientSends) {
  struct Scan {
    std::string_view text, tag, rest;
  } scans[] = {
      {"\"abc\"", "\"abc\"", ""},
      {" W/\"abc\" , \"d\"", "W/\"abc\"", " , \"d\""},
      {"\"\"", "\"\"", ""},
      {"abc", "", ""},
      {"\"abc", "", ""},            // not closed
      {"\"a b\"", "", ""},          // a space is no tag character
      {"w/\"abc\"", "", ""},        // the weak prefix is case-sensitive
      {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\"", ""},  // bytes from 0x80 are tag characters
  };
  for (const auto& sc : scans) {
    SCOPED_TRACE(sc.text);
    auto [tag, rest] = ScanETag(sc.text);
    EXPECT_EQ(tag, sc.tag);
    EXPECT_EQ(rest, sc.rest);
  }

  const std::string_view ours = "\"t-1\"";
  struct Match {
    std::string_view list;
    bool weak, want;
  } matches[] = {
      {"\"t-1\"", false, true},
      {"\"t-1\"", true, true},
      {"W/\"t-1\"", false, false},  // the strong comparison never matches a weak tag
      {"W/\"t-1\"", true, true},
      {"*", false, true},
      {"\"x\", ,\t\"t-1\"", false, true},
      {"\"x\", t-1, \"t-1\"", true, false},  // stops at the first element that is not a tag
      {"\"t-2\"", true, false},
      {"", true, false},
  };
  for (const auto& m : matches) {
    SCOPED_TRACE(std::string(m.list) + (m.weak ? " (weak)" : " (strong)"));
    EXPECT_EQ(ListMatches(m.list, ours, m.weak), m.want);
  }
  EXPECT_TRUE(TagMatches("W/\"t-1\"", ours, /*weak=*/true));
  EXPECT_FALSE(TagMatches("W/\"t-1\"", ours, /*weak=*/false));
}

}  // namespace
}  // namespace vok
