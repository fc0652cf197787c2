#include "atoms/walker.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "atoms/leftover.h"
#include "atoms/rules.h"
#include "common/log.h"
#include "common/run_state.h"
#include "platform/platform.h"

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
      // The run is copied in the pass that makes its preview; its line is printed after.
      char preview[21];
      copyAndPreviewBytes(preview, sizeof preview, run.data(), rest,
                          output.subspan(outputPos, rest).data());
      prefix[prefixLength] = '\0';
      logAt(state, 3, "{%2d:%-2d} %8d/%-8d:%s[%d bytes]:%s\n", static_cast<int>(depth), loopIndex,
            static_cast<int>(inputOffset(state, run.data())), static_cast<int>(outputPos), prefix,
            static_cast<int>(rest), preview);
      // A raw run is copied without being walked, so a purchase atom in it would survive. The
      // media data's content is the audio, which may hold any bytes, and is not searched.
      if (state.outputMode && parentType != atom::mdat)
        state.purchaseTypesLeft |= findLeftovers(run);
      outputPos += rest;
      total += rest;
      break;
    }

    const MutableBytes atomBytes = region.subspan(pos, declared);
    char* typeText = prefix + prefixLength;
    typeText[0] = '[';
    for (int i = 0; i < 4; ++i) typeText[1 + i] = static_cast<char>(typeChar(type, i));
    typeText[5] = ']';
    typeText[6] = '\0';
    logAt(state, 3, "{%2d:%-2d} %8d/%-8d:%s size = %d\n", static_cast<int>(depth), loopIndex,
          static_cast<int>(inputOffset(state, atomBytes.data())), static_cast<int>(outputPos),
          prefix, static_cast<int>(declared));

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

namespace {

bool isPrintable(std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }

struct Run {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
};

// The longest run of printable bytes found so far, and the run that reaches the end of what
// has been scanned.
struct RunScan {
  Run best;
  std::uint32_t runStart = 0;
  std::uint32_t run = 0;
};

// Only a strictly longer run replaces the best, so the first of equals wins.
void consider(Run& best, std::uint32_t start, std::uint32_t length) {
  if (length > best.length) best = {start, length};
}

void scanByte(RunScan& s, std::uint8_t b, std::uint32_t at) {
  if (isPrintable(b)) {
    if (s.run == 0) s.runStart = at;
    ++s.run;
  } else {
    consider(s.best, s.runStart, s.run);
    s.run = 0;
  }
}

// True when `bits` holds a run of more than `length` set bits.
bool hasRunLongerThan(std::uint64_t bits, std::uint32_t length) {
  if (length >= 64) return false;
  // A run of 15 or more set bits fills at least one whole byte: most blocks fail this first.
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  if (length >= 14 && ((~bits - kOnes) & bits & kHighs) == 0) return false;
  const std::uint32_t wanted = length + 1;
  std::uint32_t have = 1;
  while (have * 2 <= wanted) {
    bits &= bits >> have;
    have *= 2;
  }
  if (have < wanted) bits &= bits >> (wanted - have);
  return bits != 0;
}

// Takes in 64 bytes at `at` whose printable bytes are the set bits of `mask`. A block is looked
// at bit by bit only when it holds a run that would beat the best so far, which in media data
// is almost never.
void scanBlock(RunScan& s, std::uint64_t mask, std::uint32_t at) {
  // The common block of media data: no 8 printable bytes in a row at a byte boundary, so no
  // run of 15 or more, and at most 7 continuing from before: nothing here can beat a best of
  // 14 or more. Only the run reaching into the next block is kept.
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  if (s.best.length >= 14 && s.run <= 7 && ((~mask - kOnes) & mask & kHighs) == 0) {
    s.run = static_cast<std::uint32_t>(std::countl_one(mask));
    s.runStart = at + 64 - s.run;
    return;
  }
  if (mask == ~std::uint64_t{0}) {
    if (s.run == 0) s.runStart = at;
    s.run += 64;
    return;
  }
  const auto lead = static_cast<std::uint32_t>(std::countr_one(mask));
  const auto trail = static_cast<std::uint32_t>(std::countl_one(mask));
  consider(s.best, s.run > 0 ? s.runStart : at, s.run + lead);
  // The runs strictly inside the block, after the leading and before the trailing one.
  std::uint64_t inner = mask & (~std::uint64_t{0} << lead);
  if (trail > 0) inner &= ~std::uint64_t{0} >> trail;
  if (inner != 0 && hasRunLongerThan(inner, s.best.length)) {
    while (inner != 0) {
      const auto first = static_cast<std::uint32_t>(std::countr_zero(inner));
      const auto ones = static_cast<std::uint32_t>(std::countr_one(inner >> first));
      consider(s.best, at + first, ones);
      inner &= ~(((std::uint64_t{1} << ones) - 1) << first);
    }
  }
  s.run = trail;
  s.runStart = at + 64 - trail;
}

#if defined(__x86_64__)
// b + 0x60 maps 0x20..0x7E onto -128..-34 as a signed byte and every other byte above that.
std::uint64_t printableBits(__m128i bytes, int lane) {
  const __m128i printable =
      _mm_cmplt_epi8(_mm_add_epi8(bytes, _mm_set1_epi8(0x60)), _mm_set1_epi8(-33));
  return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(printable))} << (16 * lane);
}
#endif

// Bit i is set when data[i] is printable, for 64 bytes.
std::uint64_t printableMask(const std::uint8_t* data) {
  std::uint64_t mask = 0;
#if defined(__x86_64__)
  for (int lane = 0; lane < 4; ++lane) {
    mask |=
        printableBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * lane)), lane);
  }
#else
  for (int i = 0; i < 64; ++i) mask |= std::uint64_t{isPrintable(data[i])} << i;
#endif
  return mask;
}

// The longest run of printable bytes in `data`, the first of equals.
Run scanRun(const std::uint8_t* data, std::uint32_t length) {
  RunScan s;
  std::uint32_t i = 0;
  for (; length - i >= 64; i += 64) scanBlock(s, printableMask(data + i), i);
  for (; i < length; ++i) scanByte(s, data[i], i);
  consider(s.best, s.runStart, s.run);
  return s.best;
}

// Raw runs this long (media data) are copied and scanned in one pass where the processor
// allows it: the copy and the scan then cost about what the copy alone costs.
constexpr std::uint32_t kOnePass = 1u << 20;

#if defined(__x86_64__)
// scanRun of `data`, copying it to `out` on the way with stores that bypass the cache (the
// output is written to the file long after, and would only push other data out of the cache).
__attribute__((target("avx2"))) Run copyAndScanWide(const std::uint8_t* data, std::uint32_t length,
                                                    std::uint8_t* out) {
  RunScan s;
  std::uint32_t i = 0;
  // The stores need a 32-byte aligned destination: the bytes before it go one at a time.
  const auto misaligned = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(out) & 31u);
  for (const std::uint32_t head = std::min((32 - misaligned) & 31u, length); i < head; ++i) {
    out[i] = data[i];
    scanByte(s, data[i], i);
  }
  // b + 0x60 maps 0x20..0x7E onto -128..-34 as a signed byte and every other byte above that.
  const __m256i shift = _mm256_set1_epi8(0x60);
  const __m256i limit = _mm256_set1_epi8(-33);
  const __m256i ones = _mm256_set1_epi8(-1);
  // 256 bytes at a time first: what scanBlock's quiet test asks of one block, asked of four at
  // once (no 8 printable bytes in a row at a byte boundary anywhere in them).
  for (; length - i >= 256; i += 256) {
    __m256i printable[8];
    __m256i full = _mm256_setzero_si256();
    for (int k = 0; k < 8; ++k) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32 * k));
      _mm256_stream_si256(reinterpret_cast<__m256i*>(out + i + 32 * k), bytes);
      printable[k] = _mm256_cmpgt_epi8(limit, _mm256_add_epi8(bytes, shift));
      full = _mm256_or_si256(full, _mm256_cmpeq_epi64(printable[k], ones));
    }
    if (s.best.length >= 14 && s.run <= 7 && _mm256_testz_si256(full, full) != 0) {
      s.run = static_cast<std::uint32_t>(
          std::countl_one(static_cast<std::uint32_t>(_mm256_movemask_epi8(printable[7]))));
      s.runStart = i + 256 - s.run;
      continue;
    }
    for (int k = 0; k < 8; k += 2) {
      const auto lowBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(printable[k]));
      const auto highBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(printable[k + 1]));
      scanBlock(s, std::uint64_t{highBits} << 32 | lowBits, i + 32 * static_cast<std::uint32_t>(k));
    }
  }
  for (; length - i >= 64; i += 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out + i), low);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out + i + 32), high);
    const auto lowBits = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpgt_epi8(limit, _mm256_add_epi8(low, shift))));
    const auto highBits = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpgt_epi8(limit, _mm256_add_epi8(high, shift))));
    scanBlock(s, std::uint64_t{highBits} << 32 | lowBits, i);
  }
  _mm_sfence();
  for (; i < length; ++i) {
    out[i] = data[i];
    scanByte(s, data[i], i);
  }
  consider(s.best, s.runStart, s.run);
  return s.best;
}
#endif

// Copies `data` to `out` and returns its longest printable run, in this thread.
Run copyAndScanHere(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out) {
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide && length >= kOnePass) return copyAndScanWide(data, length, out);
#endif
  std::memcpy(out, data, length);
  return scanRun(data, length);
}

// Raw runs this long are copied and scanned in two halves, the second on another processor
// where there is one.
constexpr std::uint32_t kSplitCopy = 4u << 20;

struct FarHalf {
  const std::uint8_t* data;
  std::uint32_t length;
  std::uint8_t* out;
  Run best;
};

void copyFarHalf(void* argument) {
  auto* half = static_cast<FarHalf*>(argument);
  half->best = copyAndScanHere(half->data, half->length, half->out);
}

// The longest run of the whole from those of its halves, split at `split`: the first half's,
// then the run across the split, then the second half's, so that the first of equals wins.
Run joinHalves(const std::uint8_t* data, std::uint32_t length, std::uint32_t split, Run nearBest,
               Run farBest) {
  std::uint32_t before = 0;
  while (before < split && isPrintable(data[split - 1 - before])) ++before;
  std::uint32_t after = 0;
  while (split + after < length && isPrintable(data[split + after])) ++after;
  Run best = nearBest;
  consider(best, split - before, before + after);
  consider(best, split + farBest.start, farBest.length);
  return best;
}

// Copies `data` to `out` and returns its longest printable run.
Run copyAndScan(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out) {
  if (length >= kSplitCopy) {
    const std::uint32_t split = (length / 2) & ~std::uint32_t{63};
    FarHalf far{data + split, length - split, out + split, {}};
    if (platform::runBeside(copyFarHalf, &far)) {
      const Run nearBest = copyAndScanHere(data, split, out);
      platform::finishBeside();
      return joinHalves(data, length, split, nearBest, far.best);
    }
  }
  return copyAndScanHere(data, length, out);
}

// Writes the picture of `data` whose longest printable run is `best` into `text`.
void formatPreview(char* text, std::size_t capacity, const std::uint8_t* data, std::uint32_t length,
                   Run best) {
  std::memset(text, 0, capacity);
  if (best.length >= 4) {
    std::size_t room = capacity;
    char* out = text;
    if (best.start != 0) {
      out[0] = '.';
      out[1] = '.';
      out += 2;
      room -= 2;
    }
    if (best.length > room - 1) {
      out[room - 3] = '.';
      out[room - 2] = '.';
      room -= 2;
    }
    std::memcpy(out, data + best.start, std::min<std::size_t>(best.length, room - 1));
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

}  // namespace

void previewBytes(char* text, std::size_t capacity, const std::uint8_t* data,
                  std::uint32_t length) {
  formatPreview(text, capacity, data, length, scanRun(data, length));
}

void copyAndPreviewBytes(char* text, std::size_t capacity, const std::uint8_t* data,
                         std::uint32_t length, std::uint8_t* out) {
  formatPreview(text, capacity, data, length, copyAndScan(data, length, out));
}

}  // namespace varnok
