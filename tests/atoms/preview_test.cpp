#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "atoms/preview.h"
#include "platform/platform.h"
#include "tests/support/fake_platform.h"

namespace {

struct PreviewCase {
  const char* name;
  std::vector<std::uint8_t> data;
  const char* expected;
};

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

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
    char fenced[23];
    std::fill(std::begin(fenced), std::end(fenced), '#');
    varnok::previewBytes(fenced + 1, 21, data.data(), static_cast<std::uint32_t>(data.size()));
    EXPECT_EQ(fenced[0], '#');
    EXPECT_EQ(fenced[22], '#');
    EXPECT_LE(std::string(fenced + 1).size(), 20u);
  }
}

}  // namespace

namespace {

// The picture made the plain way, one byte at a time, to hold the fast scan against.
std::string plainPreview(const std::vector<std::uint8_t>& data) {
  std::size_t bestStart = 0, bestLength = 0;
  for (std::size_t i = 0; i < data.size();) {
    if (data[i] < 0x20 || data[i] > 0x7E) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < data.size() && data[i] >= 0x20 && data[i] <= 0x7E) ++i;
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }
  if (bestLength < 4) {
    std::string hex;
    const std::size_t shown = data.size() <= 6 ? data.size() : 5;
    char group[4];
    for (std::size_t i = 0; i < shown; ++i) {
      std::snprintf(group, sizeof group, "%02x ", data[i]);
      hex += group;
    }
    return data.size() > 6 ? hex + ".." : hex;
  }
  const std::string run(data.begin() + static_cast<std::ptrdiff_t>(bestStart),
                        data.begin() + static_cast<std::ptrdiff_t>(bestStart + bestLength));
  const std::size_t room = bestStart == 0 ? 20 : 18;
  const std::string shown = run.size() > room ? run.substr(0, room - 2) + ".." : run;
  return (bestStart == 0 ? "" : "..") + shown;
}

TEST(PreviewBytes, FastScanAgreesWithThePlainOne) {
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  // Densities of printable bytes from none to nearly all, lengths around the 64-byte blocks.
  for (int round = 0; round < 4000; ++round) {
    const std::uint32_t density = next() % 101;
    const std::size_t length = next() % 400;
    std::vector<std::uint8_t> data(length);
    for (auto& b : data) {
      b = next() % 100 < density
              ? static_cast<std::uint8_t>(0x20 + next() % 95)
              : static_cast<std::uint8_t>(next() % 2 ? next() % 0x20 : 0x7F + next() % 0x81);
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ", " << length << " bytes");
    char text[21];
    varnok::previewBytes(text, sizeof text, data.data(), static_cast<std::uint32_t>(data.size()));
    ASSERT_EQ(std::string(text), plainPreview(data));
    // The copying form, to a destination fenced after its end, gives the same picture.
    std::vector<std::uint8_t> out(length + 1, 0xEE);
    varnok::copyAndPreviewBytes(text, sizeof text, data.data(),
                                static_cast<std::uint32_t>(data.size()), out.data(),
                                varnok::platform::Helper::ifProcessors);
    ASSERT_EQ(std::string(text), plainPreview(data));
    ASSERT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    ASSERT_EQ(out[length], 0xEE);
  }
}

TEST(PreviewBytes, RunsAcrossBlockBoundaries) {
  // A run of printable bytes that spans whole 64-byte blocks, starting and ending mid-block,
  // against an earlier run of the same length (which must win) and a later longer one.
  for (std::size_t start : {0u, 1u, 63u, 64u, 65u, 127u}) {
    for (std::size_t length : {4u, 63u, 64u, 65u, 130u}) {
      std::vector<std::uint8_t> data(start + length + 200, 0x01);
      for (std::size_t i = 0; i < length; ++i)
        data[start + i] = static_cast<std::uint8_t>('a' + i % 26);
      for (std::size_t i = 0; i < length; ++i) data[start + length + 50 + i % 100] = 'Z';
      SCOPED_TRACE(testing::Message() << start << "+" << length);
      char text[21];
      varnok::previewBytes(text, sizeof text, data.data(), static_cast<std::uint32_t>(data.size()));
      EXPECT_EQ(std::string(text), plainPreview(data));
    }
  }
}

}  // namespace

namespace {

// Pseudo-random bytes, as compressed audio looks, each with the bits of `set` set.
std::vector<std::uint8_t> mediaBytes(std::size_t length, std::uint32_t seed, std::uint8_t set) {
  std::vector<std::uint8_t> data(length);
  std::uint32_t x = seed;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x | set);
  }
  return data;
}

TEST(PreviewBytes, CopyingLargeRunsInOnePass) {
  // Runs of media data of a few MiB, copied to destinations at every alignment, with the
  // longest printable run placed before, across and after the bytes copied one at a time.
  const std::size_t length = (3u << 20) + 37;
  const std::vector<std::uint8_t> data = mediaBytes(length, 2463534242u, 0);
  // Late in the data the best run so far is already long, so most 256-byte stretches are
  // passed over whole: a longer run there, also across a stretch's edge, must still be found.
  for (std::size_t at : {0u, 3u, 30u, 1000u, (1u << 20) + 250u, (2u << 20) + 3u,
                         static_cast<unsigned>(length - 40)}) {
    std::vector<std::uint8_t> text = data;
    for (std::size_t i = 0; i < 40; ++i) text[at + i] = static_cast<std::uint8_t>('A' + i % 26);
    for (std::size_t offset : {0u, 1u, 7u, 31u}) {
      SCOPED_TRACE(testing::Message() << "run at " << at << ", destination offset " << offset);
      std::vector<std::uint8_t> out(length + 64, 0xEE);
      char copied[21], plain[21];
      varnok::copyAndPreviewBytes(copied, sizeof copied, text.data(),
                                  static_cast<std::uint32_t>(length), out.data() + offset,
                                  varnok::platform::Helper::ifProcessors);
      varnok::previewBytes(plain, sizeof plain, text.data(), static_cast<std::uint32_t>(length));
      EXPECT_STREQ(copied, plain);
      EXPECT_STREQ(copied, plainPreview(text).c_str());
      ASSERT_TRUE(
          std::equal(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(offset)));
      EXPECT_EQ(out[offset + length], 0xEE) << "nothing written past the copy";
      EXPECT_EQ(out[offset == 0 ? out.size() - 1 : offset - 1], 0xEE)
          << "nothing written before it";
    }
  }
}

}  // namespace

namespace {

// Media data long enough to be copied in two halves: the longest printable run must be the
// same as one pass finds, wherever it stands against the split near the middle: before it,
// ending or starting there, across it, after it, and against an equal run on the other side.
TEST(PreviewBytes, CopyingInTwoHalves) {
  const std::size_t length = (4u << 20) + 37;
  const std::size_t middle = length / 2;
  const std::vector<std::uint8_t> noise = mediaBytes(length, 88172645u, 0x80);  // never printable
  struct Placed {
    std::size_t at;
    std::size_t length;
  };
  std::vector<std::vector<Placed>> layouts;
  for (std::size_t at = middle - 130; at < middle + 70; at += 13) {
    for (std::size_t runLength : {5u, 64u, 100u}) layouts.push_back({{at, runLength}});
  }
  // Equal runs on both sides of the middle: the first must win, also when the second is
  // the one crossing the split.
  for (std::size_t gap : {30u, 100u, 300u}) {
    layouts.push_back({{middle - gap - 40, 40}, {middle - 20, 40}});
    layouts.push_back({{middle - 20, 40}, {middle + gap, 40}});
    layouts.push_back({{middle - gap - 40, 40}, {middle + gap, 40}});
  }
  layouts.push_back({{0, length}});  // all printable: one run across everything
  layouts.push_back({{0, middle + 3}, {middle + 10, length - middle - 10}});

  fake::reset();
  for (const auto& layout : layouts) {
    std::vector<std::uint8_t> data = noise;
    for (const Placed& p : layout) {
      for (std::size_t i = 0; i < p.length; ++i)
        data[p.at + i] = static_cast<std::uint8_t>('a' + (p.at + i) % 26);
    }
    SCOPED_TRACE(testing::Message() << "first run at " << layout[0].at << ", length "
                                    << layout[0].length << ", " << layout.size() << " runs");
    std::vector<std::uint8_t> out(length, 0xEE);
    char copied[21];
    const int startedBefore = fake::threadsStarted();
    varnok::copyAndPreviewBytes(copied, sizeof copied, data.data(),
                                static_cast<std::uint32_t>(length), out.data(),
                                varnok::platform::Helper::ifProcessors);
    EXPECT_EQ(fake::threadsStarted(), startedBefore + 1) << "the far half went to a helper";
    EXPECT_STREQ(copied, plainPreview(data).c_str());
    ASSERT_TRUE(data == out);
  }
  fake::reset();
}

// Where the caller allows no helper, or none pays, or none can be had, one pass on the
// caller's thread does it all, with the same picture and the same bytes.
TEST(PreviewBytes, CopyingInOnePassWithoutAHelper) {
  const std::size_t length = (4u << 20) + 37;
  std::vector<std::uint8_t> data = mediaBytes(length, 88172645u, 0x80);
  // A run across the middle, where the halves would meet.
  for (std::size_t i = length / 2 - 50; i < length / 2 + 50; ++i) data[i] = 'x';
  using varnok::platform::Helper;
  const struct {
    const char* name;
    Helper helper;
    bool pays;
    bool threads;
  } cases[] = {{"the caller allows none", Helper::never, true, true},
               {"no helper pays", Helper::ifProcessors, false, true},
               {"no thread to be had", Helper::ifProcessors, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::reset();
    fake::world().helperThreads = c.pays;
    fake::world().refuseThreads = !c.threads;
    std::vector<std::uint8_t> out(length, 0xEE);
    char copied[21];
    varnok::copyAndPreviewBytes(copied, sizeof copied, data.data(),
                                static_cast<std::uint32_t>(length), out.data(), c.helper);
    EXPECT_EQ(fake::threadsStarted(), 0);
    EXPECT_STREQ(copied, plainPreview(data).c_str());
    EXPECT_TRUE(data == out);
  }
  fake::reset();
}

}  // namespace
