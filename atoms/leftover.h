// Purchase data that the walk would copy without walking it. A raw run outside the media data
// and a region too deep to walk go to the output verbatim, so a purchase atom standing inside
// one (after an atom whose size lies, inside a sample entry whose fixed fields the walker does
// not know, or 16 levels down) would survive the drop list. The walk searches each such stretch
// and the conversion refuses the file when it finds one. A raw run (above 16 levels, outside the
// media data) that begins with a purchase type counts as well: that atom's size does not fit,
// and readers that take such a size to reach the end of its parent read its item.
#pragma once

#include <cstdint>

#include "atoms/run_state.h"
#include "common/bytes.h"

namespace varnok {

// The purchase types of the leftovers in `stretch`, as bits (kPurchaseApID, kPurchaseOwnr,
// kPurchasePurd, kPurchasePinf; 0 for none). A leftover is a position p, at least 4 bytes after
// the stretch's first byte, where the four bytes are `apID`, `ownr`, `purd` or `pinf` and the
// big-endian size at p - 4 is at least 8 and at most the bytes from p - 4 to the stretch's end:
// an atom of that type that would fit where it stands. Reads nothing outside `stretch`;
// allocates nothing.
std::uint32_t findLeftovers(Bytes stretch);

// The finishing step after the refusal of protected files, in output mode: false, after its
// message and with `state.refusal` set, when the walk noted any leftover in
// `state.purchaseTypesLeft`.
[[nodiscard]] bool refuseLeftovers(RunState& state);

}  // namespace varnok
