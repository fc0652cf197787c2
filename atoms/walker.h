// The atom walker: goes through a region of the input buffer, recognises atoms by their
// eight header bytes, prints one trace line for each atom and each run of other bytes,
// hands each atom to the rules step and copies what the rules keep, as they change it, into
// the output.
#pragma once

#include <cstdint>
#include <span>

#include "atoms/run_state.h"
#include "common/bytes.h"
#include "common/fourcc.h"

namespace varnok {

// Regions at this depth or deeper are copied verbatim, with no trace line and no rules.
inline constexpr std::uint32_t kMaxWalkDepth = 16;

// True for the four type bytes of an atom the walker recognises: digits, letters, the
// blank and 0xA9 in each place, or the freeform item type "----".
bool isAtomType(FourCC type);

// What eight bytes say when they stand where an atom may begin, `room` bytes before the end
// of what holds them: the declared size (the first four, big-endian), the type (the next four)
// and whether they begin an atom: a type the walker recognises and a size from 8 to `room`.
// The one reading of an atom's header: the walk, the plan of a library run's reading and the
// search for leftover purchase data all take it.
struct AtomHeader {
  std::uint32_t size = 0;
  FourCC type = 0;
  bool recognised = false;
};
inline AtomHeader readAtomHeader(std::span<const std::uint8_t, 8> header, std::uint64_t room) {
  AtomHeader atom;
  atom.size = readBE32(header.first<4>());
  atom.type = readBE32(header.last<4>());
  // The size first: it is cheaper to look at, and rules out most bytes that are no header.
  atom.recognised = atom.size >= 8 && atom.size <= room && isAtomType(atom.type);
  return atom;
}

// The bytes copied as the header of an atom of `type` before its content is walked.
std::uint32_t headerLength(FourCC type);

// Walks `region` (part of the input buffer, which it never writes) at `depth`; `parentType` is
// the type of the atom whose content it is, 0 for the whole file. Prints through `state`,
// counts input offsets from `state.inputBase` and hands each atom to the rules with `state`.
// What a rule changes of an atom (`state.patches`) is what the walk reads of that atom's
// bytes: its header copy, the headers and runs of its content, their previews. Copies what it
// keeps to `output` at `outputPos` and advances `outputPos` by the count returned, the bytes
// emitted, which never exceeds the region's length.
std::uint32_t walkAtoms(RunState& state, std::uint32_t depth, Bytes region, FourCC parentType,
                        MutableBytes output, std::uint32_t& outputPos);

}  // namespace varnok
