#include "atoms/preview.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VARNOK_WIDE_SCAN 1
#else
#define VARNOK_WIDE_SCAN 0
#endif

#include "common/cpu.h"
#include "platform/platform.h"

namespace varnok {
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

// What a scan does with the bytes it reads besides looking at them: nothing, or copy them to
// the output through the cache, or past it (a large run's output is written to the file long
// after, and would only push other data out of the cache).
enum class Copy { none, cached, streamed };

// The byte loop: takes in bytes [from, to) of `data`.
void scanBytes(RunScan& s, const std::uint8_t* data, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t i = from; i < to; ++i) {
    if (isPrintable(data[i])) {
      if (s.run == 0) s.runStart = i;
      ++s.run;
    } else {
      consider(s.best, s.runStart, s.run);
      s.run = 0;
    }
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

#if VARNOK_WIDE_SCAN
// The wide path, 32 bytes to a register, where the processor has such registers.
//
// The printable bytes of the 64 bytes at data + at, as lanes of 0xFF in `low` and `high`; the
// bytes are copied to out + at on the way when asked.
template <Copy kCopy>
__attribute__((target("avx2"))) inline void printable64(const std::uint8_t* data, std::uint8_t* out,
                                                        std::uint32_t at, __m256i& low,
                                                        __m256i& high) {
  low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at));
  high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + 32));
  if constexpr (kCopy == Copy::cached) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), low);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at + 32), high);
  } else if constexpr (kCopy == Copy::streamed) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out + at), low);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out + at + 32), high);
  }
  // b + 0x60 maps 0x20..0x7E onto -128..-34 as a signed byte and every other byte above that.
  const __m256i shift = _mm256_set1_epi8(0x60);
  const __m256i limit = _mm256_set1_epi8(-33);
  low = _mm256_cmpgt_epi8(limit, _mm256_add_epi8(low, shift));
  high = _mm256_cmpgt_epi8(limit, _mm256_add_epi8(high, shift));
}

// The 64 lanes as scanBlock's mask: bit i for byte i.
__attribute__((target("avx2"))) inline std::uint64_t maskOf(__m256i low, __m256i high) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32 |
         static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
}

template <Copy kCopy>
__attribute__((target("avx2"))) Run scanWide(const std::uint8_t* data, std::uint32_t length,
                                             std::uint8_t* out) {
  RunScan s;
  std::uint32_t i = 0;
  if constexpr (kCopy == Copy::streamed) {
    // The stores past the cache need a 32-byte aligned destination: the bytes before it go
    // through the byte loop.
    const auto misaligned = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(out) & 31u);
    i = std::min((32 - misaligned) & 31u, length);
    std::memcpy(out, data, i);
    scanBytes(s, data, 0, i);
  }
  // Four blocks at a time, passed over together when none of them could change the best:
  // scanBlock's quiet test (no 8 printable bytes in a row at an 8-byte boundary), asked of
  // all four at once. That is nearly every stretch of media data once a run of 14 is known.
  const __m256i ones = _mm256_set1_epi8(-1);
  for (; length - i >= 256; i += 256) {
    __m256i low, high;
    __m256i full = _mm256_setzero_si256();
    for (std::uint32_t k = 0; k < 4; ++k) {
      printable64<kCopy>(data, out, i + 64 * k, low, high);
      full = _mm256_or_si256(
          full, _mm256_or_si256(_mm256_cmpeq_epi64(low, ones), _mm256_cmpeq_epi64(high, ones)));
    }
    if (s.best.length >= 14 && s.run <= 7 && _mm256_testz_si256(full, full) != 0) {
      s.run = static_cast<std::uint32_t>(
          std::countl_one(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))));
      s.runStart = i + 256 - s.run;
      continue;
    }
    // Rarely: the four blocks one by one, read again (they are in the cache).
    for (std::uint32_t k = 0; k < 4; ++k) {
      printable64<Copy::none>(data, out, i + 64 * k, low, high);
      scanBlock(s, maskOf(low, high), i + 64 * k);
    }
  }
  for (; length - i >= 64; i += 64) {
    __m256i low, high;
    printable64<kCopy>(data, out, i, low, high);
    scanBlock(s, maskOf(low, high), i);
  }
  if constexpr (kCopy == Copy::streamed) _mm_sfence();
  if (kCopy != Copy::none && i < length) std::memcpy(out + i, data + i, length - i);
  scanBytes(s, data, i, length);
  consider(s.best, s.runStart, s.run);
  return s.best;
}

bool hasWidePath() { return haveWideVectors(); }
#endif

// The longest printable run of `data`, the first of equals, copying it to `out` when asked,
// in this thread: the wide path where the processor has it, the byte loop otherwise.
template <Copy kCopy>
Run scanHere(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out) {
#if VARNOK_WIDE_SCAN
  // A run shorter than one block (the content of a small atom) is all byte loop anyway.
  if (length >= 64 && hasWidePath()) return scanWide<kCopy>(data, length, out);
#endif
  if (kCopy != Copy::none && length > 0) std::memcpy(out, data, length);
  RunScan s;
  scanBytes(s, data, 0, length);
  consider(s.best, s.runStart, s.run);
  return s.best;
}

// Raw runs this long (media data) are copied with stores that bypass the cache.
constexpr std::uint32_t kStreamFrom = 1u << 20;

Run copyAndScanHere(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out) {
  if (length >= kStreamFrom) return scanHere<Copy::streamed>(data, length, out);
  return scanHere<Copy::cached>(data, length, out);
}

// Raw runs this long are copied and scanned in two halves, the second on a helper thread where
// one pays.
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
Run copyAndScan(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                platform::Helper helper) {
  if (length >= kSplitCopy && platform::helperPays(helper)) {
    const std::uint32_t split = (length / 2) & ~std::uint32_t{63};
    FarHalf far{data + split, length - split, out + split, {}};
    std::thread farThread;
    if (platform::startThread(farThread, copyFarHalf, &far)) {
      const Run nearBest = copyAndScanHere(data, split, out);
      farThread.join();  // the far half's bytes and its run are whole only from here on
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
  formatPreview(text, capacity, data, length, scanHere<Copy::none>(data, length, nullptr));
}

void copyAndPreviewBytes(char* text, std::size_t capacity, const std::uint8_t* data,
                         std::uint32_t length, std::uint8_t* out, platform::Helper helper) {
  formatPreview(text, capacity, data, length, copyAndScan(data, length, out, helper));
}

}  // namespace varnok
