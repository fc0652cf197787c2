// The UTF-8 test behind the JSON escape, and a name escaped for a terminal line.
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

// The limits are tested from both sides where a neighbour exists. An overlong form spends more
// bytes than its value needs: C1 BF carries 1 and 3F, which is 0x7F and fits in one byte, and E0
// 9F BF carries 0x7FF, which fits in two.
TEST(LibraryUtf8, BoundariesOfEachLength) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // ED A0 80 is U+D800 and F4 90 80 80 is 0x110000, so the range of the second byte depends on the
  // lead byte. A lead byte at the very end must be refused without reading past the string.
  const Case cases[] = {
      {"ASCII", "plain.m4a", true},
      {"smallest two-byte form", "\xC2\x80", true},
      {"overlong two-byte form", "\xC1\xBF", false},
      {"overlong NUL", "\xC0\x80", false},
      {"smallest three-byte form", "\xE0\xA0\x80", true},
      {"overlong three-byte form", "\xE0\x9F\xBF", false},
      {"last before the surrogates", "\xED\x9F\xBF", true},
      {"first surrogate", "\xED\xA0\x80", false},
      {"last surrogate", "\xED\xBF\xBF", false},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", false},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"a lead byte of five", "\xF8\x88\x80\x80\x80", false},
      {"cut short at the end", "caf\xC3", false},
      {"a continuation byte alone", "\x80", false},
      {"a continuation byte missing", "\xE2\x82x", false},
      {"0xFF", "\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(varnok::isValidUtf8(c.bytes), c.valid);
  }
}

// A byte from 0x80 to 0x9F is escaped when alone or after C2, but kept inside a longer character:
// the 0x82 in E2 82 AC stays. Octal escapes have three digits, so 0x1F becomes \037.
TEST(LibraryLines, ControlCharactersAreEscaped) {
  const struct {
    const char* name;
    // A std::string with its length given, since a plain literal would end at the NUL.
    std::string path;
    std::string shown;
  } cases[] = {
      {"last C0 control and the blank after it", "\x1f ", "\\037 "},
      {"C escapes from BEL to CR", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"NUL is no end here", std::string("a\0b", 3), "a\\000b"},
      {"tilde kept, DEL escaped", "~\x7f", "~\\177"},
      {"C1 controls in UTF-8: first and last", "\xc2\x80\xc2\x9f", "\\302\\200\\302\\237"},
      {"no-break space after them is kept", "\xc2\xa0", "\xc2\xa0"},
      {"a lone byte 0x80 to 0x9F", "\x80\x9f", "\\200\\237"},
      {"a lone byte 0xA0 and up stays as it is", "\xa0\xff\xc2", "\xa0\xff\xc2"},
      {"a three-byte character whole", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"a backslash stays", "a\\n", "a\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(varnok::escapedForTerminal(c.path), c.shown);
  }
  // The newline inside the path is escaped, so the record still takes one line, ended by its own
  // newline.
  FileRecord record;
  record.path = "two\nlines.m4a";
  record.outcome = Outcome::failed;
  record.reason = "Permission denied";
  EXPECT_EQ(varnok::recordLine(record, LibraryMode::inPlace),
            "failed two\\nlines.m4a: Permission denied\n");
}

}  // namespace
