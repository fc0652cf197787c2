// The atom rules step: what happens to each recognised atom after its trace line and
// before anything of it is copied. In order: the DRM marker, the drop list, the chunk
// offset table capture, the time-stamp reset and the metadata handler rewrite.
#pragma once

#include <cstdint>

#include "atoms/run_state.h"
#include "common/bytes.h"
#include "common/fourcc.h"

namespace varnok {

// One recognised atom as the walker hands it over. `bytes` is the atom in the input
// buffer, exactly its declared size; no rule writes it.
struct AtomView {
  Bytes bytes;
  FourCC type = 0;
  FourCC parentType = 0;
  std::uint32_t depth = 0;
  int loopIndex = 0;
  std::uint32_t outputPos = 0;  // where the atom's header will be emitted
};

// What the rules make of one atom: keep it, drop it, or keep it with some of its bytes changed
// (the header times, the metadata handler). A patched atom's change is on top of
// `state.patches` when the answer is given, and the walker takes it off after the atom.
enum class RuleAnswer { keep, drop, patched };

// The report bit of a purchase atom type: the account (apID), the owner's name (ownr), the
// purchase date (purd) or purchase info (pinf); 0 for any other type.
// Inline: the walk asks it of every atom and the leftover search of every candidate.
inline std::uint32_t purchaseBit(FourCC type) {
  for (const PurchaseType& purchase : kPurchaseTypes) {
    if (purchase.type == type) return purchase.bit;
  }
  return 0;
}

// Runs the rules on one atom. May print rule lines and note things in `state` (the DRM marker,
// the tables, the drops, the purchase types dropped, the edits); answers whether the walker
// keeps or drops the atom, and how the bytes it keeps change.
RuleAnswer applyAtomRules(RunState& state, const AtomView& atom);

// The first finishing step in output mode: false, after its message and with
// `state.refusal` set, when a `drms` atom was met anywhere in the file.
[[nodiscard]] bool refuseProtectedFile(RunState& state);

// The finishing step after the search for leftovers: false, after its message and with
// `state.refusal` set, when the file has a top-level `moof` or `mfra` and the scrub drops an
// atom that starts before the end of the last top-level `moof`, `mdat` or `mfra`. Fragments
// point at their media data by offsets from the file's first byte, and no table of them is
// adjusted: a copy without those bytes would play wrong audio. The edits noted for a patch in
// place, which moves nothing, are complete all the same, and a writer in place may use them.
[[nodiscard]] bool refuseFragmentedFile(RunState& state);

// The modification time that every movie, track and media header gets: 2007-05-29
// 04:00:00 UTC in seconds since 1904-01-01.
inline constexpr std::uint32_t kFixedModificationTime = 3263256000u;

// The metadata handler's bytes after its 8-byte header: version, flags and pre-defined zero,
// the handler type "mdir", the first reserved word "appl"; every byte after them is zero.
inline constexpr std::uint8_t kMetadataHandler[16] = {0,   0,   0,   0,   0,   0,   0,   0,
                                                      'm', 'd', 'i', 'r', 'a', 'p', 'p', 'l'};

}  // namespace varnok
