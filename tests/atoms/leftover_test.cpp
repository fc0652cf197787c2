// The search for purchase atoms in the stretches that the walk copies without walking them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atoms/leftover.h"
#include "tests/support/atom_builder.h"

namespace {

using build::be32;
using build::Blob;
using build::join;
using build::text;
using build::zeros;

using varnok::kPurchaseApID;
using varnok::kPurchaseOwnr;
using varnok::kPurchasePinf;
using varnok::kPurchasePurd;

struct PurchaseType {
  const char* name;
  std::uint32_t bit;
};
const PurchaseType kTypes[] = {{"apID", kPurchaseApID},
                               {"ownr", kPurchaseOwnr},
                               {"purd", kPurchasePurd},
                               {"pinf", kPurchasePinf}};

// Searches a heap copy of exactly the stretch's bytes, so that the sanitizers see any read
// past either end.
std::uint32_t search(const Blob& stretch) {
  const std::vector<std::uint8_t> exact(stretch.begin(), stretch.end());
  return varnok::findLeftovers(exact);
}

struct LeftoverCase {
  const char* name;
  Blob stretch;
  bool found;
};

TEST(FindLeftovers, EachTypeAtTheEdgesOfTheDefinition) {
  for (const PurchaseType& t : kTypes) {
    SCOPED_TRACE(t.name);
    const Blob type = text(t.name);
    const Blob junk = text("\x01\x02\x03\x04\x05");
    const LeftoverCase cases[] = {
        {"an atom filling the stretch, size 8", join({be32(8), type}), true},
        {"at the last possible place", join({junk, be32(8), type}), true},
        {"size reaching exactly to the end", join({junk, be32(13), type, junk}), true},
        {"size one past the end", join({junk, be32(14), type, junk}), false},
        {"size 7", join({junk, be32(7), type, junk}), false},
        {"size 1", join({junk, be32(1), type, junk}), false},
        {"size 0", join({junk, be32(0), type, junk}), false},
        {"size 0xFFFFFFFF", join({junk, be32(0xFFFFFFFFu), type, junk}), false},
        {"type at the first byte: its size would stand before the stretch", join({type, zeros(8)}),
         false},
        {"type at the fourth byte", join({zeros(3), type, zeros(8)}), false},
        {"type at the fifth byte", join({be32(8), type, zeros(8)}), true},
        {"three of the type's bytes at the end",
         join({junk, be32(8), Blob(type.begin(), type.end() - 1)}), false},
        {"a later one fits when an earlier one does not",
         join({be32(0xFFFFu), type, be32(8), type}), true},
    };
    for (const LeftoverCase& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(search(c.stretch), c.found ? t.bit : 0u);
    }
  }
}

TEST(FindLeftovers, OnlyTheFourTypesExactly) {
  const LeftoverCase cases[] = {
      {"empty", Blob{}, false},
      {"seven bytes", join({be32(8), text("apI")}), false},
      {"other atoms", join({be32(8), text("stco"), be32(8), text("drms"), be32(8), text("free")}),
       false},
      {"case matters", join({be32(8), text("apid"), be32(8), text("Pinf"), be32(8), text("OWNR")}),
       false},
      {"one byte off", join({be32(8), text("apIE"), be32(8), text("purc"), be32(8), text("pinF")}),
       false},
      {"printable text around the names",
       text("the owner's apID, purd and pinf are written in text, sizes and all"), false},
  };
  for (const LeftoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search(c.stretch), 0u);
  }
}

TEST(FindLeftovers, EveryTypeFoundIsAnswered) {
  const Blob stretch = join({zeros(3), be32(12), text("pinf"), text("xxxx"), be32(8), text("apID"),
                             zeros(20), be32(8), text("purd"), be32(8), text("apID")});
  EXPECT_EQ(search(stretch), kPurchasePinf | kPurchaseApID | kPurchasePurd);
  EXPECT_EQ(search(join({stretch, be32(8), text("ownr")})),
            kPurchasePinf | kPurchaseApID | kPurchasePurd | kPurchaseOwnr);
}

TEST(FindLeftovers, AtEveryPlaceOfStretchesOfEveryShortLength) {
  // Each type at every length and place up to a few blocks of 64 and of 16, so that places on
  // both sides of every block boundary and in the tail after the last block are met, among
  // bytes that are each the first of some type, which the wide search looks at closely.
  for (const PurchaseType& t : kTypes) {
    for (const char filler : {'\x5A', 'a', 'p'}) {
      for (std::size_t length = 8; length <= 160; ++length) {
        for (std::size_t p = 4; p + 4 <= length; ++p) {
          SCOPED_TRACE(std::string(t.name) + ", length " + std::to_string(length) + ", type at " +
                       std::to_string(p) + ", among " + filler);
          const std::uint32_t fits = static_cast<std::uint32_t>(length - (p - 4));
          for (const std::uint32_t size : {std::uint32_t{8}, fits, fits + 1}) {
            Blob stretch(length, static_cast<std::uint8_t>(filler));
            for (std::size_t i = 1; filler == 'a' && i < length; i += 2) stretch[i] = 'p';
            build::writeAt(stretch, p - 4, size);
            build::writeAt(stretch, p, build::readAt(text(t.name), 0));
            EXPECT_EQ(search(stretch), size <= fits ? t.bit : 0u) << "size " << size;
          }
        }
      }
    }
  }
}

TEST(FindLeftovers, NothingBeforeTheStretchIsLookedAt) {
  // The size of the atom stands just before the stretch, inside the same buffer.
  const Blob buffer = join({be32(8), text("apID"), zeros(8)});
  EXPECT_EQ(varnok::findLeftovers(varnok::Bytes(buffer).subspan(4)), 0u);
  EXPECT_EQ(varnok::findLeftovers(varnok::Bytes(buffer).first(7)), 0u) << "type cut at the end";
  EXPECT_EQ(varnok::findLeftovers(varnok::Bytes(buffer).first(8)), kPurchaseApID);
}

}  // namespace
