#include <gtest/gtest.h>

#include <string>

#include "common/log.h"
#include "common/run_state.h"
#include "tests/support/fake_platform.h"

namespace {

TEST(LogAt, PrintsByLevel) {
  fake::reset();
  varnok::runState.verbosity = 1;
  varnok::logAt(1, "shown %d\n", 1);
  varnok::logAt(3, "hidden\n");
  varnok::runState.verbosity = 3;
  varnok::logAt(3, "shown %d\n", 3);
  EXPECT_EQ(fake::takeOutput(), "shown 1\nshown 3\n");
}

TEST(LogAt, WideConversionPrintsTheBytesGiven) {
  fake::reset();
  varnok::runState.verbosity = 3;
  // A UTF-8 name and a name that is not valid UTF-8 print unchanged.
  varnok::logAt(3, "[%S] [%S] %d%% %c\n", "caf\xC3\xA9.m4a", "bad\xFF\xFE.m4a", 100, 0xA9);
  EXPECT_EQ(fake::takeOutput(), "[caf\xC3\xA9.m4a] [bad\xFF\xFE.m4a] 100% \xA9\n");
}

TEST(LogAt, FlagsBeforeAConversionAreKept) {
  fake::reset();
  varnok::runState.verbosity = 3;
  varnok::logAt(3, "{%2d:%-2d} %8d/%-8d:%s|%%S\n", 1, 2, 3, 4, "x");
  EXPECT_EQ(fake::takeOutput(), "{ 1:2 }        3/4       :x|%S\n");
}

TEST(LogAt, LongTextsArePrintedWhole) {
  fake::reset();
  varnok::runState.verbosity = 3;
  const std::string path(5000, 'p');
  varnok::logAt(3, "Error: Unable to open input file %S: %S\n", path.c_str(), "gone\n");
  EXPECT_EQ(fake::takeOutput(), "Error: Unable to open input file " + path + ": gone\n\n");
}

}  // namespace
