#include "atoms/walker.h"

#include <algorithm>
#include <cstring>

#include "atoms/edits.h"
#include "atoms/leftover.h"
#include "atoms/preview.h"
#include "atoms/rules.h"
#include "atoms/run_state.h"
#include "common/log.h"

namespace varnok {
namespace {

bool isTypeByte(std::uint32_t b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == ' ' ||
         b == 0xA9;
}

static_assert(kMaxWalkDepth <= kMaxActivePatches, "one patch a level");

std::uint32_t inputOffset(const RunState& state, const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at - state.inputBase);
}

// True when a patch in force covers any of input bytes [from, from + length).
bool patchesTouch(const RunState& state, std::uint32_t from, std::uint32_t length) {
  for (std::uint32_t i = 0; i < state.patchCount; ++i) {
    const Edit& patch = state.patches[i];
    if (patch.offset < from + std::uint64_t{length} &&
        from < patch.offset + std::uint64_t{patch.length})
      return true;
  }
  return false;
}

// Gives `copy`, which holds the input bytes at `from`, the patches in force, in the order the
// walk met them.
void patchCopy(const RunState& state, std::uint32_t from, MutableBytes copy) {
  for (std::uint32_t i = 0; i < state.patchCount; ++i) applyEditAt(state.patches[i], from, copy);
}

// Copies `bytes` of the input, as the patches in force make them, to the output at
// `outputPos` and advances it.
void emit(const RunState& state, Bytes bytes, MutableBytes output, std::uint32_t& outputPos) {
  if (bytes.empty()) return;
  const MutableBytes into = output.subspan(outputPos, bytes.size());
  std::memcpy(into.data(), bytes.data(), bytes.size());
  if (state.patchCount != 0) patchCopy(state, inputOffset(state, bytes.data()), into);
  outputPos += static_cast<std::uint32_t>(bytes.size());
}

// The eight bytes at `at` as the patches in force make them.
AtomHeader readHeader(const RunState& state, Bytes at, std::uint32_t room) {
  const std::span<const std::uint8_t, 8> header = at.first<8>();
  if (state.patchCount == 0) return readAtomHeader(header, room);
  const std::uint32_t from = inputOffset(state, header.data());
  if (!patchesTouch(state, from, 8)) return readAtomHeader(header, room);
  std::uint8_t patched[8];
  std::memcpy(patched, header.data(), 8);
  patchCopy(state, from, patched);
  return readAtomHeader(patched, room);
}

}  // namespace

bool isAtomType(FourCC type) {
  // Taggers keep freeform items (loudness, gapless data) under "----"; an item list must
  // not stop being walked at the first of them.
  if (type == atom::freeform) return true;
  for (int i = 0; i < 4; ++i) {
    if (!isTypeByte(static_cast<std::uint32_t>(typeChar(type, i)))) return false;
  }
  return true;
}

std::uint32_t headerLength(FourCC type) {
  switch (type) {
    case atom::stsd:
      return 16;  // size, type, version and flags, entry count
    case atom::mp4a:
    case atom::alac:
      return 36;  // size, type and the audio sample entry's 28 fixed bytes
    case atom::meta:
      return 12;  // size, type, version and flags
    default:
      return 8;
  }
}

std::uint32_t walkAtoms(RunState& state, std::uint32_t depth, Bytes region, FourCC parentType,
                        MutableBytes output, std::uint32_t& outputPos) {
  const auto length = static_cast<std::uint32_t>(region.size());
  if (length == 0) return 0;
  if (depth >= kMaxWalkDepth) {
    const std::uint32_t at = outputPos;
    emit(state, region, output, outputPos);
    // Copied without being walked, whatever its parent: a purchase atom here would survive.
    if (state.options.outputMode) {
      state.report.purchaseTypesLeft |= findLeftovers(output.subspan(at, length));
    }
    return length;
  }

  // "| " once per level and once more (depth is below kMaxWalkDepth here), then the type in
  // brackets and the terminator.
  char prefix[115];
  static_assert(2 * kMaxWalkDepth + 1 + kMaxTypeText + 1 + 1 <= sizeof prefix);
  std::uint32_t prefixLength = 0;
  for (std::uint32_t level = 0; level <= depth; ++level) {
    prefix[prefixLength++] = '|';
    prefix[prefixLength++] = ' ';
  }

  std::uint32_t total = 0;
  std::uint32_t pos = 0;
  int loopIndex = 0;
  while (pos < length) {
    ++loopIndex;
    const std::uint32_t rest = length - pos;
    AtomHeader header;
    if (rest >= 8) header = readHeader(state, region.subspan(pos), rest);
    const std::uint32_t declared = header.size;
    const FourCC type = header.type;

    if (!header.recognised) {
      const Bytes run = region.subspan(pos);
      const std::uint32_t from = inputOffset(state, run.data());
      const MutableBytes copy = output.subspan(outputPos, rest);
      // The run is copied in the pass that makes its preview; its line is printed after. A run
      // that a patch changes is previewed as it is emitted, from its copy.
      // Without a trace (a library run) no preview is made: the run is only copied.
      const bool patched = state.patchCount != 0 && patchesTouch(state, from, rest);
      const bool traced = state.options.log.verbosity == Verbosity::trace;
      char preview[21] = "";
      if (patched) {
        std::uint32_t at = outputPos;
        emit(state, run, output, at);
        if (traced) previewBytes(preview, sizeof preview, copy.data(), rest);
      } else if (traced || state.options.helper != platform::Helper::never) {
        copyAndPreviewBytes(preview, sizeof preview, run.data(), rest, copy.data(),
                            state.options.helper);
      } else {
        std::memcpy(copy.data(), run.data(), rest);
      }
      prefix[prefixLength] = '\0';
      logAt(state.options.log, Verbosity::trace, "{%2d:%-2d} %8d/%-8d:%s[%d bytes]:%s\n",
            static_cast<int>(depth), loopIndex, static_cast<int>(from), static_cast<int>(outputPos),
            prefix, static_cast<int>(rest), preview);
      // A raw run is copied without being walked, so a purchase atom in it would survive. The
      // media data's content is the audio, which may hold any bytes, and is not searched.
      // A run that begins with a purchase type is an atom of that type whose size does not fit
      // (below 8, or past its parent): readers that take such a size as reaching to the end
      // of the parent still find the purchase item in it.
      if (state.options.outputMode && parentType != atom::mdat) {
        state.report.purchaseTypesLeft |=
            purchaseBit(type) | findLeftovers(patched ? Bytes(copy) : run);
      }
      outputPos += rest;
      total += rest;
      break;
    }

    const Bytes atomBytes = region.subspan(pos, declared);
    char* bracketed = prefix + prefixLength;
    bracketed[0] = '[';
    const std::size_t typeLength = writeTypeText(type, bracketed + 1);
    bracketed[1 + typeLength] = ']';
    bracketed[2 + typeLength] = '\0';
    logAt(state.options.log, Verbosity::trace, "{%2d:%-2d} %8d/%-8d:%s size = %d\n",
          static_cast<int>(depth), loopIndex,
          static_cast<int>(inputOffset(state, atomBytes.data())), static_cast<int>(outputPos),
          prefix, static_cast<int>(declared));

    const AtomView view{atomBytes, type, parentType, depth, loopIndex, outputPos};
    const RuleAnswer answer = applyAtomRules(state, view);
    if (answer == RuleAnswer::drop) {
      pos += declared;
      continue;
    }

    // An atom shorter than its type's header is copied whole as its header.
    const std::uint32_t h = std::min(headerLength(type), declared);
    const std::uint32_t headerPos = outputPos;
    emit(state, atomBytes.first(h), output, outputPos);
    const std::uint32_t emittedSize = readBE32(output.subspan(headerPos).first<4>());
    const std::uint32_t content =
        walkAtoms(state, depth + 1, atomBytes.subspan(h), type, output, outputPos);
    const std::uint32_t emitted = h + content;
    if (emitted != emittedSize) writeBE32(output.subspan(headerPos).first<4>(), emitted);
    // A patch is in force for the atom's header and content, and for nothing after them.
    if (answer == RuleAnswer::patched) --state.patchCount;
    total += emitted;
    pos += declared;
  }
  return total;
}

}  // namespace varnok
