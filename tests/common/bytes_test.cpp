#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "common/bytes.h"

namespace {

TEST(Bytes, FitsInAtTheBoundaries) {
  struct Case {
    std::uint32_t size, offset, length;
    bool fits;
  };
  const Case cases[] = {
      {16, 12, 4, true},
      {16, 13, 4, false},
      {16, 16, 0, true},
      {16, 17, 0, false},
      {0, 0, 0, true},
      {0, 0, 1, false},
      {16, 4, 0xFFFFFFFFu, false},
      {0xFFFFFFFFu, 0xFFFFFFFCu, 4, false},
      {0xFFFFFFFFu, 0xFFFFFFFBu, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.offset << " " << c.length);
    EXPECT_EQ(varnok::fitsIn(c.size, c.offset, c.length), c.fits);
  }
}

TEST(Bytes, BigEndianFieldsRoundTrip) {
  std::array<std::uint8_t, 6> data{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  EXPECT_EQ(varnok::readBE32(std::span(data).subspan(2).first<4>()), 0x56789ABCu);
  varnok::writeBE32(std::span(data).first<4>(), 0xC28155C0u);
  EXPECT_EQ(data, (std::array<std::uint8_t, 6>{0xC2, 0x81, 0x55, 0xC0, 0x9A, 0xBC}));
}

}  // namespace
