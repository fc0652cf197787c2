#include <gtest/gtest.h>

#include <string>

#include "common/log.h"
#include "tests/support/convert_run.h"
#include "tests/support/fake_platform.h"

namespace {

varnok::LogTarget atVerbosity(varnok::Verbosity verbosity) {
  varnok::LogTarget target;
  target.verbosity = verbosity;
  return target;
}

TEST(LogAt, PrintsByLevel) {
  fake::reset();
  varnok::LogTarget state = atVerbosity(varnok::Verbosity::messages);
  varnok::logAt(state, varnok::Verbosity::messages, "shown %d\n", 1);
  varnok::logAt(state, varnok::Verbosity::trace, "hidden\n");
  state.verbosity = varnok::Verbosity::trace;
  varnok::logAt(state, varnok::Verbosity::trace, "shown %d\n", 3);
  EXPECT_EQ(fake::takeOutput(), "shown 1\nshown 3\n");
}

TEST(LogAt, WideConversionPrintsTheBytesGiven) {
  fake::reset();
  // A UTF-8 name and a name that is not valid UTF-8 print unchanged.
  varnok::logAt(atVerbosity(varnok::Verbosity::trace), varnok::Verbosity::trace,
                "[%S] [%S] %d%% %c\n", "caf\xC3\xA9.m4a", "bad\xFF\xFE.m4a", 100, 0xA9);
  EXPECT_EQ(fake::takeOutput(), "[caf\xC3\xA9.m4a] [bad\xFF\xFE.m4a] 100% \xA9\n");
}

TEST(LogAt, FlagsBeforeAConversionAreKept) {
  fake::reset();
  varnok::logAt(atVerbosity(varnok::Verbosity::trace), varnok::Verbosity::trace,
                "{%2d:%-2d} %8d/%-8d:%s|%%S\n", 1, 2, 3, 4, "x");
  EXPECT_EQ(fake::takeOutput(), "{ 1:2 }        3/4       :x|%S\n");
}

TEST(LogAt, LongTextsArePrintedWhole) {
  fake::reset();
  const std::string path(5000, 'p');
  varnok::logAt(atVerbosity(varnok::Verbosity::trace), varnok::Verbosity::trace,
                "Error: Unable to open input file %S: %S\n", path.c_str(), "gone\n");
  EXPECT_EQ(fake::takeOutput(), "Error: Unable to open input file " + path + ": gone\n\n");
}

TEST(LogAt, LongFormatsArePrintedWhole) {
  // Formats around the 256 bytes of the narrowing buffer on the stack, with a "%S" at their
  // very end or with no 'S' at all (which need no narrowing), each printed twice: the same
  // format again must give the same text.
  fake::reset();
  for (std::size_t length : {254u, 255u, 256u, 257u, 1000u}) {
    SCOPED_TRACE(length);
    const std::string body(length - 2, 'f');
    for (int time = 0; time < 2; ++time) {
      varnok::logAt(atVerbosity(varnok::Verbosity::trace), varnok::Verbosity::trace,
                    (body + "%S").c_str(), "\xA9name");
      EXPECT_EQ(fake::takeOutput(), body + "\xA9name");
      varnok::logAt(atVerbosity(varnok::Verbosity::trace), varnok::Verbosity::trace,
                    (body + "%d").c_str(), 42);
      EXPECT_EQ(fake::takeOutput(), body + "42");
    }
  }
}

TEST(LogAt, TextGoesToTheTargetsSink) {
  fake::reset();
  std::string caught;
  varnok::LogTarget state = atVerbosity(varnok::Verbosity::trace);
  state.sink = {build::appendToString, &caught};
  const std::string path(2000, 'q');
  varnok::logAt(state, varnok::Verbosity::trace, "a %S\n", "b");
  varnok::logAt(state, varnok::Verbosity::trace, "%S\n",
                path.c_str());  // the long path's own buffer
  state.verbosity = varnok::Verbosity::messages;
  varnok::logAt(state, varnok::Verbosity::trace, "not at this verbosity\n");
  EXPECT_EQ(caught, "a b\n" + path + "\n");
  EXPECT_EQ(fake::takeOutput(), "") << "nothing on standard output";
}

}  // namespace
