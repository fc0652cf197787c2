#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/fourcc.h"

namespace {

TEST(FourCC, TypeTextWritesTheCopyrightSignInUtf8) {
  struct Case {
    std::array<std::uint8_t, 4> type;
    const char* text;
  };
  const Case cases[] = {
      {{'s', 't', 'c', 'o'}, "stco"},
      {{0xA9, 'n', 'a', 'm'}, "\xC2\xA9nam"},
      {{'f', 0xA9, 0xA9, 'e'},
       "f\xC2\xA9\xC2\xA9"
       "e"},
      {{0xA9, 0xA9, 0xA9, 0xA9}, "\xC2\xA9\xC2\xA9\xC2\xA9\xC2\xA9"},
      {{'-', '-', '-', '-'}, "----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const varnok::FourCC type = varnok::readBE32(c.type);
    char fenced[varnok::kMaxTypeText + 2];
    std::fill(std::begin(fenced), std::end(fenced), '#');
    const std::size_t n = varnok::writeTypeText(type, fenced);
    EXPECT_EQ(std::string(fenced, n), c.text);
    EXPECT_EQ(fenced[varnok::kMaxTypeText], '#') << "never more than kMaxTypeText bytes";
    EXPECT_STREQ(varnok::typeText(type).text, c.text);
  }
}

TEST(FourCC, IsBigEndian) {
  static_assert(varnok::fourCC("stco") == 0x7374636Fu);
  static_assert(varnok::fourCC("apID") == 0x61704944u);
  EXPECT_EQ(varnok::typeChar(varnok::fourCC("apID"), 0), 'a');
  EXPECT_EQ(varnok::typeChar(varnok::fourCC("apID"), 3), 'D');
}

}  // namespace
