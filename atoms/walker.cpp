#include "atoms/walker.h"

#include <algorithm>
#include <cstring>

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

std::uint32_t inputOffset(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at - runState.inputBase);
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
      return 36;  // size, type and the audio sample entry's 28 fixed bytes
    case atom::meta:
      return 12;  // size, type, version and flags
    default:
      return 8;
  }
}

std::uint32_t walkAtoms(std::uint32_t depth, MutableBytes region, FourCC parentType,
                        MutableBytes output, std::uint32_t& outputPos) {
  const auto length = static_cast<std::uint32_t>(region.size());
  if (length == 0) return 0;
  if (depth >= kMaxWalkDepth) {
    emit(region, output, outputPos);
    return length;
  }

  // "| " once per level and once more, then the type in brackets: at most 32 + 6 bytes.
  char prefix[115];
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
    std::uint32_t declared = 0;
    FourCC type = 0;
    if (rest >= 8) {
      declared = readBE32(region.subspan(pos).first<4>());
      type = readBE32(region.subspan(pos + 4).first<4>());
    }
    const bool recognised = rest >= 8 && isAtomType(type) && declared >= 8 && declared <= rest;

    if (!recognised) {
      const MutableBytes run = region.subspan(pos);
      char preview[21];
      previewBytes(preview, sizeof preview, run.data(), rest);
      prefix[prefixLength] = '\0';
      logAt(3, "{%2d:%-2d} %8d/%-8d:%s[%d bytes]:%s\n", static_cast<int>(depth), loopIndex,
            static_cast<int>(inputOffset(run.data())), static_cast<int>(outputPos), prefix,
            static_cast<int>(rest), preview);
      emit(run, output, outputPos);
      total += rest;
      break;
    }

    const MutableBytes atomBytes = region.subspan(pos, declared);
    char* typeText = prefix + prefixLength;
    typeText[0] = '[';
    for (int i = 0; i < 4; ++i) typeText[1 + i] = static_cast<char>(typeChar(type, i));
    typeText[5] = ']';
    typeText[6] = '\0';
    logAt(3, "{%2d:%-2d} %8d/%-8d:%s size = %d\n", static_cast<int>(depth), loopIndex,
          static_cast<int>(inputOffset(atomBytes.data())), static_cast<int>(outputPos), prefix,
          static_cast<int>(declared));

    const AtomView view{atomBytes, type, parentType, depth, loopIndex, outputPos};
    if (applyAtomRules(view) == RuleAnswer::drop) {
      pos += declared;
      continue;
    }

    // An atom shorter than its type's header is copied whole as its header.
    const std::uint32_t h = std::min(headerLength(type), declared);
    const std::uint32_t headerPos = outputPos;
    emit(atomBytes.first(h), output, outputPos);
    const std::uint32_t emittedSize = readBE32(output.subspan(headerPos).first<4>());
    const std::uint32_t content =
        walkAtoms(depth + 1, atomBytes.subspan(h), type, output, outputPos);
    const std::uint32_t emitted = h + content;
    if (emitted != emittedSize) writeBE32(output.subspan(headerPos).first<4>(), emitted);
    total += emitted;
    // Step by the size read above, not by anything a rule wrote into the input.
    pos += declared;
  }
  return total;
}

void previewBytes(char* text, std::size_t capacity, const std::uint8_t* data,
                  std::uint32_t length) {
  std::memset(text, 0, capacity);

  std::uint32_t bestStart = 0;
  std::uint32_t bestLength = 0;
  for (std::uint32_t i = 0; i < length;) {
    if (data[i] < 0x20 || data[i] > 0x7E) {
      ++i;
      continue;
    }
    const std::uint32_t start = i;
    while (i < length && data[i] >= 0x20 && data[i] <= 0x7E) ++i;
    // Only a strictly longer run replaces the best, so the first of equals wins.
    if (i - start > bestLength) {
      bestStart = start;
      bestLength = i - start;
    }
  }

  if (bestLength >= 4) {
    std::size_t room = capacity;
    char* out = text;
    if (bestStart != 0) {
      out[0] = '.';
      out[1] = '.';
      out += 2;
      room -= 2;
    }
    if (bestLength > room - 1) {
      out[room - 3] = '.';
      out[room - 2] = '.';
      room -= 2;
    }
    std::memcpy(out, data + bestStart, std::min<std::size_t>(bestLength, room - 1));
    return;
  }

  // Hex: as many "%02x " groups as fit; when the data is longer, one fewer and "..".
  const std::size_t fit = (capacity - 1) / 3;
  const std::size_t shown = length <= fit ? length : fit - 1;
  static constexpr char kDigits[] = "0123456789abcdef";
  char* out = text;
  for (std::size_t i = 0; i < shown; ++i) {
    *out++ = kDigits[data[i] >> 4];
    *out++ = kDigits[data[i] & 0x0F];
    *out++ = ' ';
  }
  if (shown < length) {
    out[0] = '.';
    out[1] = '.';
  }
}

}  // namespace varnok
