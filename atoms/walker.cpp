#include "atoms/walker.h"

#include <algorithm>
#include <cstring>

#include "atoms/leftover.h"
#include "atoms/preview.h"
#include "atoms/rules.h"
#include "common/log.h"
#include "common/run_state.h"

namespace varnok {
namespace {

bool isTypeByte(std::uint32_t b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == ' ' ||
         b == 0xA9;
}

// Copies `bytes` to the output at `outputPos` and advances it.
void emit(Bytes bytes, MutableBytes output, std::uint32_t& outputPos) {
  if (bytes.empty()) return;
  std::memcpy(output.subspan(outputPos, bytes.size()).data(), bytes.data(), bytes.size());
  outputPos += static_cast<std::uint32_t>(bytes.size());
}

std::uint32_t inputOffset(const RunState& state, const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at - state.inputBase);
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

std::uint32_t walkAtoms(RunState& state, std::uint32_t depth, MutableBytes region,
                        FourCC parentType, MutableBytes output, std::uint32_t& outputPos) {
  const auto length = static_cast<std::uint32_t>(region.size());
  if (length == 0) return 0;
  if (depth >= kMaxWalkDepth) {
    emit(region, output, outputPos);
    // Copied without being walked, whatever its parent: a purchase atom here would survive.
    if (state.outputMode) state.purchaseTypesLeft |= findLeftovers(region);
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
    if (rest >= 8) header = readAtomHeader(region.subspan(pos).first<8>(), rest);
    const std::uint32_t declared = header.size;
    const FourCC type = header.type;

    if (!header.recognised) {
      const MutableBytes run = region.subspan(pos);
      // The run is copied in the pass that makes its preview; its line is printed after.
      char preview[21];
      copyAndPreviewBytes(preview, sizeof preview, run.data(), rest,
                          output.subspan(outputPos, rest).data());
      prefix[prefixLength] = '\0';
      logAt(state, Verbosity::trace, "{%2d:%-2d} %8d/%-8d:%s[%d bytes]:%s\n",
            static_cast<int>(depth), loopIndex, static_cast<int>(inputOffset(state, run.data())),
            static_cast<int>(outputPos), prefix, static_cast<int>(rest), preview);
      // A raw run is copied without being walked, so a purchase atom in it would survive. The
      // media data's content is the audio, which may hold any bytes, and is not searched.
      if (state.outputMode && parentType != atom::mdat)
        state.purchaseTypesLeft |= findLeftovers(run);
      outputPos += rest;
      total += rest;
      break;
    }

    const MutableBytes atomBytes = region.subspan(pos, declared);
    char* bracketed = prefix + prefixLength;
    bracketed[0] = '[';
    const std::size_t typeLength = writeTypeText(type, bracketed + 1);
    bracketed[1 + typeLength] = ']';
    bracketed[2 + typeLength] = '\0';
    logAt(state, Verbosity::trace, "{%2d:%-2d} %8d/%-8d:%s size = %d\n", static_cast<int>(depth),
          loopIndex, static_cast<int>(inputOffset(state, atomBytes.data())),
          static_cast<int>(outputPos), prefix, static_cast<int>(declared));

    const AtomView view{atomBytes, type, parentType, depth, loopIndex, outputPos};
    if (applyAtomRules(state, view) == RuleAnswer::drop) {
      pos += declared;
      continue;
    }

    // An atom shorter than its type's header is copied whole as its header.
    const std::uint32_t h = std::min(headerLength(type), declared);
    const std::uint32_t headerPos = outputPos;
    emit(atomBytes.first(h), output, outputPos);
    const std::uint32_t emittedSize = readBE32(output.subspan(headerPos).first<4>());
    const std::uint32_t content =
        walkAtoms(state, depth + 1, atomBytes.subspan(h), type, output, outputPos);
    const std::uint32_t emitted = h + content;
    if (emitted != emittedSize) writeBE32(output.subspan(headerPos).first<4>(), emitted);
    total += emitted;
    // Step by the size read above, not by anything a rule wrote into the input.
    pos += declared;
  }
  return total;
}

}  // namespace varnok
