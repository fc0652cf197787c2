// The Windows layer's text conversions: names between UTF-16 and WTF-8, the long-path form,
// system messages, and the text for a console or a redirected stream. They call nothing of
// the system, so these run in every build, under Wine and natively (with the sanitizers).
#include "platform/windows/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnok::platform::text {
namespace {

// Copies code unit by code unit with no conversion, so an unpaired surrogate in a test table
// reaches the layer exactly as written.
Wide wide(std::u16string_view units) { return Wide(units.begin(), units.end()); }

std::u16string units(WideView text) { return std::u16string(text.begin(), text.end()); }

struct DecodeCase {
  const char* name;
  std::string bytes;
  // For bytes that decode to nothing, this is kReplacement and `used` is 1, so a caller steps over
  // one bad byte and tries again at the next.
  char32_t codePoint;
  std::size_t used;
};

TEST(WindowsText, DecodesEachFormAndStepsOverEveryBadByte) {
  // The overlong rows matter because "\xC0\xAF" and "\xE0\x80\xAF" would both decode to '/' if the
  // length were not checked. Surrogates on their own are accepted, unlike in strict UTF-8:
  // "\xED\xA0\x80" is 0xD000 + 0x800 = 0xD800. A sequence that is cut short or broken uses 1 byte,
  // not the bytes seen so far, so a good character right after the bad lead byte is not lost.
  const DecodeCase cases[] = {
      {"ASCII", "a", U'a', 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE6\xBC\xA2", 0x6F22, 3},
      {"four bytes", "\xF0\x9F\x8E\xB5", 0x1F3B5, 4},
      {"largest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"high surrogate on its own", "\xED\xA0\x80", 0xD800, 3},
      {"low surrogate on its own", "\xED\xBF\xBF", 0xDFFF, 3},
      {"stray continuation", "\x80", kReplacement, 1},
      {"overlong two bytes", "\xC0\xAF", kReplacement, 1},
      {"overlong three bytes", "\xE0\x80\xAF", kReplacement, 1},
      {"overlong four bytes", "\xF0\x80\x80\xAF", kReplacement, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kReplacement, 1},
      {"cut short", "\xE6\xBC", kReplacement, 1},
      {"continuation missing", "\xE6\x41\x42", kReplacement, 1},
      {"0xA9 alone", "\xA9nam", kReplacement, 1},
      {"0xFF", "\xFF", kReplacement, 1},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects 0, so a decoder that leaves its output unset fails here.
    char32_t codePoint = 0;
    EXPECT_EQ(decodeWtf8(c.bytes, codePoint), c.used);
    EXPECT_EQ(codePoint, c.codePoint);
  }
}

struct NameCase {
  const char* name;
  std::u16string units;
  std::string wtf8;
};

// Every name the system can give converts to WTF-8 and back to exactly its units.
TEST(WindowsText, NamesRoundTripThroughWtf8) {
  // A high surrogate followed by a low one is joined before encoding: 0xD83C and 0xDFB5 give
  // 0x10000 + (0x3C << 10) + 0x3B5 = 0x1F3B5, four bytes. In the other order they are no pair, and
  // each becomes three bytes of its own.
  const NameCase cases[] = {
      {"ASCII", u"in.m4a", "in.m4a"},
      {"Cyrillic", u"\u041F\u0435\u0441\u043D\u044F.m4a",
       "\xD0\x9F\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F.m4a"},
      {"CJK", u"\u97F3\u697D.m4a", "\xE9\x9F\xB3\xE6\xA5\xBD.m4a"},
      {"a pair", u"\xD83C\xDFB5", "\xF0\x9F\x8E\xB5"},
      {"unpaired high", u"a\xD800z", "a\xED\xA0\x80z"},
      {"unpaired low", u"a\xDC00z", "a\xED\xB0\x80z"},
      {"high at the end", u"a\xD83C", "a\xED\xA0\xBC"},
      {"low before high", u"\xDFB5\xD83C", "\xED\xBE\xB5\xED\xA0\xBC"},
      {"empty", u"", ""},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes are checked as well as the way back, since two conversions wrong in the same way
    // would still round-trip.
    EXPECT_EQ(toWtf8(wide(c.units)), c.wtf8);
    Wide back;
    ASSERT_TRUE(toWide(c.wtf8, back));
    EXPECT_EQ(units(back), c.units);
  }
}

TEST(WindowsText, BytesThatAreNotWtf8AreNoName) {
  // One bad byte refuses the whole name. Replacing it instead could make two different names open
  // the same file.
  for (const std::string bytes : {"bad\xFF.m4a", "\xC3", "\xC0\xAF", "caf\xE9.m4a"}) {
    SCOPED_TRACE(bytes);
    Wide out;
    EXPECT_FALSE(toWide(bytes, out));
  }
  // A real U+FFFD has to be told apart from a byte that cannot be decoded, so toWide cannot refuse
  // a name for holding this character.
  Wide replacement;
  EXPECT_TRUE(toWide("\xEF\xBF\xBD", replacement)) << "U+FFFD itself is a character";
  EXPECT_EQ(units(replacement), u"\xFFFD");
}

TEST(WindowsText, LongPathForm) {
  // A drive path gets the prefix in front, while a share's two leading backslashes give way to
  // "\\?\UNC\". Paths that already start with "\\?\" or "\\.\" stay as they are, so applying the
  // form twice changes nothing.
  const struct {
    std::u16string full;
    std::u16string form;
  } cases[] = {
      {u"C:\\music\\in.m4a", u"\\\\?\\C:\\music\\in.m4a"},
      {u"\\\\server\\share\\in.m4a", u"\\\\?\\UNC\\server\\share\\in.m4a"},
      {u"\\\\?\\C:\\in.m4a", u"\\\\?\\C:\\in.m4a"},
      {u"\\\\?\\UNC\\server\\share\\in.m4a", u"\\\\?\\UNC\\server\\share\\in.m4a"},
      {u"\\\\.\\pipe\\name", u"\\\\.\\pipe\\name"},
  };
  for (const auto& c : cases) {
    // Narrowing each unit to a char loses nothing here, as the paths in the table are all ASCII.
    SCOPED_TRACE(std::string(c.full.begin(), c.full.end()));
    EXPECT_EQ(units(longPathForm(wide(c.full))), c.form);
  }
  // The switch comes at exactly 248, below MAX_PATH (260).
  EXPECT_FALSE(needsLongForm(247));
  EXPECT_TRUE(needsLongForm(248));
}

// Where a path's root ends: what no parent lies above, and what a name may follow.
TEST(WindowsText, RootOfEachPathForm) {
  // The separator after the root counts when there is one: "\\nas\music\Jazz" gives 2 + 3 + 1 + 5
  // + 1 = 12, but "\\nas\music" gives 11. Both kinds of slash count, and "UNC" is matched in
  // either case.
  const struct {
    const char* path;
    std::size_t root;
  } cases[] = {
      {"C:\\Music\\a.m4a", 3},
      {"c:/Music", 3},
      {"C:\\", 3},
      {"C:", 2},
      {"C:Music", 2},  // the drive's current folder, then a name in it
      {"\\Music", 1},
      {"/", 1},
      {"Music\\a.m4a", 0},
      {"R.E.M.\\a.m4a", 0},
      {"1:\\x", 0},  // no drive letter
      {"\\\\nas\\music\\Jazz", 12},
      {"\\\\nas\\music", 11},
      {"//nas/music/", 12},
      {"\\\\nas", 5},
      {"\\\\?\\C:\\Music", 7},
      {"\\\\?\\C:", 6},
      {"\\\\?\\UNC\\nas\\music\\Jazz", 18},
      {"\\\\?\\unc\\nas\\music", 17},
      {"\\\\?\\Volume{1234}\\Music", 17},
      {"\\\\.\\pipe\\name", 9},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(rootLength(c.path), c.root);
  }
}

struct MessageCase {
  const char* name;
  std::string system;
  // This includes the line break and the terminator, so "abc" needs 5.
  std::size_t capacity;
  std::string expected;
};

TEST(WindowsText, SystemMessagesEndInOneLineBreakAndAreCutAtACharacter) {
  const std::string cyrillic = "\xD0\x9E\xD1\x82\xD0\xBA\xD0\xB0\xD0\xB7";  // 5 letters, 10 bytes
  // The text gets capacity - 2 bytes. With 9 that leaves 7 for the Cyrillic word: three letters
  // take 6, and the seventh byte would be half a letter, so it is dropped. With 1 there is no room
  // for the line break, and the result is empty.
  const MessageCase cases[] = {
      {"the system's line break", "Access is denied.\r\n", 256, "Access is denied.\n"},
      {"none at all", "File not found.", 256, "File not found.\n"},
      {"one inside", "First line.\r\nSecond line.\r\n", 256, "First line.\nSecond line.\n"},
      {"blanks before it", "Sharing violation.  \r\n", 256, "Sharing violation.\n"},
      {"a lone \\r inside stays", "a\rb\r\n", 256, "a\rb\n"},
      {"fits exactly", "abc\r\n", 5, "abc\n"},
      {"one byte short", "abc\r\n", 4, "ab\n"},
      {"cut between letters", cyrillic + "\r\n", 8, "\xD0\x9E\xD1\x82\xD0\xBA\n"},
      {"cut inside a letter", cyrillic + "\r\n", 9, "\xD0\x9E\xD1\x82\xD0\xBA\n"},
      {"cut before a pair", "ab\xF0\x9F\x8E\xB5", 6, "ab\n"},
      {"room for the line break only", "abc", 2, "\n"},
      {"room for the terminator only", "abc", 1, ""},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra byte lies past the capacity passed on, and its '#' shows whether messageText wrote
    // too far.
    std::vector<char> out(c.capacity + 1, '#');
    const std::size_t length = messageText(c.system, out.data(), c.capacity);
    EXPECT_EQ(std::string(out.data()), c.expected);
    // The length counts the line break but not the terminator.
    EXPECT_EQ(length, c.expected.size());
    EXPECT_EQ(out[c.capacity], '#') << "nothing written past the capacity";
  }
}

struct StreamCase {
  const char* name;
  std::string text;
  std::string stream;
  std::u16string console;
};

TEST(WindowsText, StreamAndConsoleText) {
  // The two outputs differ on purpose in the table: the stream gains "\r" and the console does
  // not. An unpaired surrogate becomes U+FFFD in the stream but stays a unit on the console, while
  // a byte that is not UTF-8 passes through the stream unchanged and becomes U+FFFD on the
  // console.
  const StreamCase cases[] = {
      {"line breaks", "a\nb\n", "a\r\nb\r\n", u"a\nb\n"},
      {"a name", "\xD0\x96 \xE6\xBC\xA2\n", "\xD0\x96 \xE6\xBC\xA2\r\n", u"\u0416 \u6F22\n"},
      {"a pair", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5", u"\xD83C\xDFB5"},
      {"unpaired surrogate", "a\xED\xA0\x80z", "a\xEF\xBF\xBDz", u"a\xD800z"},
      {"a byte that is not UTF-8", "[\xA9nam]", "[\xA9nam]", u"[\xFFFDnam]"},
      {"the copyright sign", "[\xC2\xA9nam]", "[\xC2\xA9nam]", u"[\u00A9nam]"},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    char bytes[64];
    std::size_t written = 0;
    // The return value counts input bytes taken, and `written` counts output units. They differ as
    // soon as a line break grows or a character is converted.
    EXPECT_EQ(toStreamText(c.text, bytes, sizeof bytes, written), c.text.size());
    EXPECT_EQ(std::string(bytes, written), c.stream);
    Unit wideUnits[64];
    EXPECT_EQ(toConsoleText(c.text, wideUnits, 64, written), c.text.size());
    EXPECT_EQ(units(WideView(wideUnits, written)), c.console);
  }
}

// A conversion that runs out of room stops before the character that does not fit, so the
// caller carries on from there with nothing split: neither a "\r\n" nor a pair of surrogates.
TEST(WindowsText, ConversionsStopAtACharacterThatDoesNotFit) {
  char bytes[8];
  std::size_t written = 0;
  // "abc" fills 3 of the 4 bytes and "\r\n" needs 2, so the conversion stops in front of the "\n"
  // and leaves one byte unused.
  EXPECT_EQ(toStreamText("abc\nd", bytes, 4, written), 3u);
  EXPECT_EQ(std::string(bytes, written), "abc");
  EXPECT_EQ(toStreamText("a\xE6\xBC\xA2", bytes, 3, written), 1u);
  EXPECT_EQ(written, 1u);

  Unit wideUnits[4];
  // One unit is left after "ab" and the pair needs two, so it stops at input byte 2.
  EXPECT_EQ(toConsoleText("ab\xF0\x9F\x8E\xB5", wideUnits, 3, written), 2u);
  EXPECT_EQ(written, 2u);
  // Room for exactly the pair is enough: 4 bytes are taken and 2 units written.
  EXPECT_EQ(toConsoleText("\xF0\x9F\x8E\xB5", wideUnits, 2, written), 4u);
  EXPECT_EQ(written, 2u);
}

}  // namespace
}  // namespace varnok::platform::text
