// Purchase data that the walk would copy without walking it. A raw run outside the media data
// and a region too deep to walk go to the output verbatim, so a purchase atom standing inside
// one (after an atom whose size lies, inside a sample entry whose fixed fields the walker does
// not know, or 16 levels down) would survive the drop list. The walk searches each such stretch
// and the conversion refuses the file when it finds one.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace varnok {

// Bits for the purchase types, as findLeftovers answers them.
inline constexpr std::uint32_t kPurchaseApID = 1;
inline constexpr std::uint32_t kPurchaseOwnr = 2;
inline constexpr std::uint32_t kPurchasePurd = 4;
inline constexpr std::uint32_t kPurchasePinf = 8;

// The purchase types of the leftovers in `stretch`, as bits (0 for none). A leftover is a
// position p, at least 4 bytes after the stretch's first byte, where the four bytes are `apID`,
// `ownr`, `purd` or `pinf` and the big-endian size at p - 4 is at least 8 and at most the bytes
// from p - 4 to the stretch's end: an atom of that type that would fit where it stands. Reads
// nothing outside `stretch`; allocates nothing.
std::uint32_t findLeftovers(Bytes stretch);

}  // namespace varnok
