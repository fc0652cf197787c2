#include "atoms/leftover.h"

#include <bit>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "atoms/rules.h"
#include "atoms/walker.h"
#include "common/cpu.h"
#include "common/fourcc.h"
#include "common/log.h"

namespace varnok {
namespace {

// The bit of the leftover whose type stands at `p`, or 0 when there is none there.
std::uint32_t leftoverAt(Bytes stretch, std::size_t p) {
  if (p < 4 || p > stretch.size() || stretch.size() - p < 4) return 0;
  const std::uint32_t bit = purchaseBit(readBE32(stretch.subspan(p, 4).first<4>()));
  if (bit == 0) return 0;
  // The header starts at p - 4, so the atom may reach exactly to the stretch's end.
  return readAtomHeader(stretch.subspan(p - 4).first<8>(), stretch.size() - (p - 4)).recognised
             ? bit
             : 0;
}

// The first bytes of the purchase types: the wide search below looks for these three.
constexpr bool canBeginPurchaseType(std::uint8_t b) { return b == 'a' || b == 'o' || b == 'p'; }
static_assert([] {
  for (const PurchaseType& purchase : kPurchaseTypes) {
    if (!canBeginPurchaseType(static_cast<std::uint8_t>(typeChar(purchase.type, 0)))) return false;
  }
  return true;
}());

#if defined(__x86_64__) && defined(__GNUC__)
// Looks closely at each place from `p` whose bit is set in `mask`.
std::uint32_t leftoversAtBits(Bytes stretch, std::size_t p, std::uint64_t mask) {
  std::uint32_t found = 0;
  for (; mask != 0; mask &= mask - 1)
    found |= leftoverAt(stretch, p + static_cast<std::size_t>(std::countr_zero(mask)));
  return found;
}

// The search from `p` in blocks of 64 places while a whole block fits before `last`, with
// 32-byte registers; returns where it stopped. Most blocks hold no byte that can begin a
// purchase type and cost one test.
__attribute__((target("avx2"))) std::size_t searchWide(Bytes stretch, std::size_t p,
                                                       std::size_t last, std::uint32_t& found) {
  const __m256i a = _mm256_set1_epi8('a');
  const __m256i o = _mm256_set1_epi8('o');
  const __m256i pe = _mm256_set1_epi8('p');
  for (; p + 63 <= last; p += 64) {
    const std::uint8_t* block = stretch.subspan(p, 64).data();
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    const __m256i lowFirst =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(low, a), _mm256_cmpeq_epi8(low, o)),
                        _mm256_cmpeq_epi8(low, pe));
    const __m256i highFirst =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(high, a), _mm256_cmpeq_epi8(high, o)),
                        _mm256_cmpeq_epi8(high, pe));
    const __m256i any = _mm256_or_si256(lowFirst, highFirst);
    if (_mm256_testz_si256(any, any) != 0) continue;
    const auto lowBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(lowFirst));
    const auto highBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(highFirst));
    found |= leftoversAtBits(stretch, p, std::uint64_t{highBits} << 32 | lowBits);
  }
  return p;
}
#endif

}  // namespace

std::uint32_t findLeftovers(Bytes stretch) {
  if (stretch.size() < 8) return 0;
  // Every place from the fifth byte on whose four bytes fit.
  const std::size_t last = stretch.size() - 4;
  std::uint32_t found = 0;
  std::size_t p = 4;
#if defined(__x86_64__) && defined(__GNUC__)
  // Only the places whose byte can begin a purchase type are looked at closely: in bytes that
  // look random (sample tables, cover art) about one place in 85. 64 places at a time where the
  // processor has 32-byte registers, then one by one.
  if (haveWideVectors()) p = searchWide(stretch, p, last, found);
#endif
  for (; p <= last; ++p) {
    if (canBeginPurchaseType(stretch[p])) found |= leftoverAt(stretch, p);
  }
  return found;
}

bool refuseLeftovers(RunState& state) {
  if (state.report.purchaseTypesLeft == 0) return true;
  logAt(state.options.log, Verbosity::trace,
        "\nPurchase data remains where it cannot be removed - aborting...\n");
  state.report.refusal = Refusal::leftover;
  return false;
}

}  // namespace varnok
