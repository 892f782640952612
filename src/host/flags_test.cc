/*
 * Checks ParseFlags against a table of argument lists, each row giving either the parsed port and
 * directories or the exit status and first error line. A second test checks that Usage lists the
 * flags in name order and shows the port's default.
 */
#include "host/flags.h"

#include <gtest/gtest.h>

namespace vok {
namespace {

TEST(Flags, Table) {
  // Each row is one parse under the program name "vok-core": the flag fields count only for rows
  // that go on (exit_code -1), err only for rows that exit.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    int port;
    std::string bin, cache;
    std::string err;  // first line on standard error, when exiting
  } cases[] = {
      {{}, -1, 8080, "", "", ""},
      {{"-port=9001"}, -1, 9001, "", "", ""},
      {{"--port", "9001"}, -1, 9001, "", "", ""},
      {{"-port", "9001", "-binDir", "/b", "--cacheDir=/c"}, -1, 9001, "/b", "/c", ""},
      {{"-port", "9001", "extra", "-binDir", "/x"}, -1, 9001, "", "", ""},
      {{"--", "-binDir", "/x"}, -1, 8080, "", "", ""},
      {{"-", "-binDir", "/x"}, -1, 8080, "", "", ""},
      {{"-binDir="}, -1, 8080, "", "", ""},
      {{"-h"}, 0, 8080, "", "", "Usage of vok-core:"},
      {{"--help"}, 0, 8080, "", "", "Usage of vok-core:"},
      {{"-port", "abc"}, 2, 8080, "", "", "invalid value \"abc\" for flag -port: parse error"},
      {{"-port"}, 2, 8080, "", "", "flag needs an argument: -port"},
      {{"-nope"}, 2, 8080, "", "", "flag provided but not defined: -nope"},
      {{"---port=1"}, 2, 8080, "", "", "bad flag syntax: ---port=1"},
      {{"-=x"}, 2, 8080, "", "", "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    FlagParse r = ParseFlags("vok-core", c.args);
    // Rows have no name, so the first argument labels a failing row.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit_code, c.exit_code) << label;
    if (c.exit_code < 0) {
      EXPECT_EQ(r.flags.port, c.port) << label;
      EXPECT_EQ(r.flags.binDir, c.bin) << label;
      EXPECT_EQ(r.flags.cacheDir, c.cache) << label;
    } else {
      // Only the first line of standard error is compared; the next check asks that the whole
      // usage text follows it, after -h as after an error.
      EXPECT_EQ(r.stderr_text.substr(0, r.stderr_text.find('\n')), c.err) << label;
      EXPECT_NE(r.stderr_text.find(Usage("vok-core")), std::string::npos) << label;
    }
  }
}

TEST(Flags, UsageListsFlagsInNameOrder) {
  std::string u = Usage("p");
  size_t b = u.find("-binDir string"), c = u.find("-cacheDir string"), p = u.find("-port int");
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(b, c);
  EXPECT_LT(c, p);
  EXPECT_NE(u.find("server port (default 8080)"), std::string::npos);
}

}  // namespace
}  // namespace vok
