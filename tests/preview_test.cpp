/*
 * Pins down the short picture varnok::previewBytes draws of raw bytes: the longest run of four or
 * more printable bytes as text, or else the leading bytes as lower-case hex. One test compares a
 * table of inputs with exact strings, the other feeds long runs into a fenced buffer to catch
 * stray writes. Both pass a capacity of 21, which sets the cut points in the table.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "atoms/walker.h"

namespace {

struct PreviewCase {
  const char* name;
  std::vector<std::uint8_t> data;
  const char* expected;
};

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Zero bytes come in through head, since a literal turned into std::string ends at its first NUL.
std::vector<std::uint8_t> prefixed(std::vector<std::uint8_t> head, const std::string& s) {
  head.insert(head.end(), s.begin(), s.end());
  return head;
}

TEST(PreviewBytes, HexAndTextPictures) {
  const PreviewCase cases[] = {
      {"three bytes as hex", {0x00, 0x01, 0x02}, "00 01 02 "},
      {"six bytes, all shown", {0, 1, 2, 3, 4, 5}, "00 01 02 03 04 05 "},
      {"seven bytes cut to five", {0, 1, 2, 3, 4, 5, 6}, "00 01 02 03 04 .."},
      {"lower-case hex digits", {0xAB, 0xCD, 0xEF}, "ab cd ef "},
      {"first of equal text runs",
       {'a', 'b', 0, 'c', 'd', 'e', 'f', 0, 'g', 'h', 'i', 'j'},
       "..cdef"},
      {"three printable bytes stay hex", {'a', 'b', 'c', 0}, "61 62 63 00 "},
      {"four printable bytes are text", bytesOf("abcd"), "abcd"},
      {"text at the start, no dots", prefixed({}, "hello world"), "hello world"},
      {"text later gets leading dots", prefixed({0, 1}, "hello world"), "..hello world"},
      {"twenty at the start fit", bytesOf("abcdefghijklmnopqrst"), "abcdefghijklmnopqrst"},
      {"twenty-one at the start cut to 18", bytesOf("abcdefghijklmnopqrstu"),
       "abcdefghijklmnopqr.."},
      {"eighteen later fit", prefixed({0}, "abcdefghijklmnopqr"), "..abcdefghijklmnopqr"},
      {"nineteen later cut to 16", prefixed({0}, "abcdefghijklmnopqrs"), "..abcdefghijklmnop.."},
      {"a longer later run beats an earlier one",
       prefixed(prefixed({}, "abcd"), std::string("\x01") + "efghij"), "..efghij"},
      {"0x7F is not printable", {'a', 'b', 0x7F, 'c', 'd'}, "61 62 7f 63 64 "},
      {"blank is printable", bytesOf("a  b"), "a  b"},
      {"empty data", {}, ""},
  };
  for (const PreviewCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Twenty characters and the NUL. Dots count towards the twenty: a later run of 19 keeps 16, as
    // 2 + 16 + 2 = 20.
    char text[21];
    varnok::previewBytes(text, sizeof text, c.data.data(),
                         static_cast<std::uint32_t>(c.data.size()));
    EXPECT_STREQ(text, c.expected);
  }
}

TEST(PreviewBytes, NeverWritesPastItsCapacity) {
  // A long printable run and a long binary run, into a buffer fenced on both sides.
  for (const std::vector<std::uint8_t>& data :
       {std::vector<std::uint8_t>(300, 'x'), std::vector<std::uint8_t>(300, 0x01),
        prefixed({0}, std::string(300, 'y'))}) {
    // Indexes 1 to 21 are handed over; 0 and 22 are the fences.
    char fenced[23];
    std::fill(std::begin(fenced), std::end(fenced), '#');
    varnok::previewBytes(fenced + 1, 21, data.data(), static_cast<std::uint32_t>(data.size()));
    EXPECT_EQ(fenced[0], '#');
    EXPECT_EQ(fenced[22], '#');
    // A length of at most 20 shows that the NUL landed inside the 21 bytes.
    EXPECT_LE(std::string(fenced + 1).size(), 20u);
  }
}

}  // namespace
