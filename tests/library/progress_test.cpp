// The status line redrawn on a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "atoms/convert.h"
#include "library/escaping.h"
#include "library/job.h"
#include "library/options.h"
#include "library/paths.h"
#include "library/plan.h"
#include "library/progress.h"
#include "library/report_json.h"
#include "library/report_text.h"
#include "library/summary.h"
#include "tests/support/fake_platform.h"

namespace {

using varnok::FileRecord;
using varnok::LibraryMode;
using varnok::Outcome;

TEST(LibraryProgress, ThePathIsCutAtItsFront) {
  const std::string path = "Music/Artist/Album/\xC3\xA9t\xC3\xA9 - a very long title.m4a";
  EXPECT_EQ(varnok::progressLine(3, 10, 5u << 20, 1.25, "a.m4a", 80),
            "3/10 files  5 MiB done  1.2 s  a.m4a");
  const std::string cut = varnok::progressLine(3, 10, 5u << 20, 1.25, path, 55);
  EXPECT_EQ(cut.size(), 54u) << cut;
  EXPECT_EQ(cut.substr(0, 34), "3/10 files  5 MiB done  1.2 s  ...");
  EXPECT_EQ(cut.substr(cut.size() - 12), "ng title.m4a");
  // A cut inside "é" moves on to the next character's start: the line gets shorter.
  const std::string atAccent = varnok::progressLine(3, 10, 5u << 20, 1.25, path, 66);
  EXPECT_TRUE(varnok::isValidUtf8(atAccent)) << atAccent;
  // The path is escaped before it is cut: the line holds no control character.
  EXPECT_EQ(varnok::progressLine(0, 1, 0, 0, "a\nb\x1b[2J.m4a", 80),
            "0/1 files  0 MiB done  0.0 s  a\\nb\\033[2J.m4a");
}

}  // namespace
