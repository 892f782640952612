#include "rpc/http_text.h"

#include <gtest/gtest.h>

namespace vok {
namespace {

TEST(HttpText, TrimAndCompareWithoutCase) {
  EXPECT_EQ(TrimOws(" \t bytes \t"), "bytes");
  EXPECT_EQ(TrimOws("a b"), "a b");
  EXPECT_EQ(TrimOws(" \t "), "");
  EXPECT_EQ(TrimOws("\nx"), "\nx");  // only spaces and tabs are whitespace here
  EXPECT_TRUE(IEquals("Bytes", "bytes"));
  EXPECT_TRUE(IEquals(".JPEG", ".jpeg"));
  EXPECT_FALSE(IEquals("bytes", "byte"));
  EXPECT_FALSE(IEquals("[", "{"));  // only letters fold
  EXPECT_FALSE(IEquals("\xC9", "\xE9"));  // ASCII only
}

}  // namespace
}  // namespace vok
