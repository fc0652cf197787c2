// Feeds M4A-shaped files to the conversion in both modes, in memory, and holds every result
// against an independent reading of the same bytes (atom_model.h): information mode copies
// exactly; output mode finds the same leftovers and converts exactly when it must, and then
// emits the tree of the input without the purchase atoms, every size repaired (a walk of the
// output meets the same atoms with the sizes of what was emitted), every chunk offset moved by
// exactly the bytes dropped before the place it points to, and no purchase data left; the
// input is never written, and the report says whether the output differs from it. The
// sanitizers watch every read and write.
//
// Under libFuzzer (clang's fuzz preset) a structure-aware mutator edits the atom tree of the
// corpus files (types, sizes, insertions of purchase atoms and tables, table entries and
// counts) and mostly keeps the tables pointing at bytes that stay, so that most runs convert.
// Elsewhere a small main replays the files named on its command line, which the ordinary
// tests run over the fixtures and the regression inputs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "atoms/convert.h"
#include "atoms/edits.h"
#include "atoms/leftover.h"
#include "atoms/walker.h"
#include "common/bytes.h"
#include "tests/fuzz/atom_model.h"
#include "tests/fuzz/structure_mutator.h"

namespace {

using model::Blob;

varnok::ConversionReport convertOnce(const Blob& in, Blob& out, bool outputMode,
                                     varnok::EditList* edits = nullptr) {
  varnok::ConversionOptions options;
  options.outputMode = outputMode;
  options.edits = edits;
  return varnok::convertFile(options, in, out);
}

// The input as the rules' changes make it, which is what the walk reads: the header times and
// the metadata handler from the edits (a dropped atom's edit is for a writer in place only).
Blob asPatched(const Blob& in, const varnok::EditList& edits) {
  Blob patched = in;
  for (std::uint32_t i = 0; i < edits.count; ++i) {
    const varnok::Edit& edit = edits.edits[i];
    if (edit.kind != varnok::EditKind::freeSpace && !varnok::applyEdit(edit, patched))
      __builtin_trap();
  }
  return patched;
}

varnok::Refusal refusalOf(model::Outcome outcome) {
  switch (outcome) {
    case model::Outcome::drm:
      return varnok::Refusal::drm;
    case model::Outcome::leftover:
      return varnok::Refusal::leftover;
    case model::Outcome::fragmented:
      return varnok::Refusal::fragmented;
    case model::Outcome::noTable:
      return varnok::Refusal::noChunkOffsets;
    case model::Outcome::badTable:
      return varnok::Refusal::badChunkOffsets;
    case model::Outcome::converts:
      break;
  }
  return varnok::Refusal::none;
}

std::uint32_t typesIn(const std::vector<model::Range>& drops, const Blob& input) {
  std::uint32_t bits = 0;
  for (const model::Range& r : drops) {
    const std::uint32_t type = model::readBE32(input, r.start + 4);
    if (type == model::typeOf("apID")) bits |= varnok::kPurchaseApID;
    if (type == model::typeOf("ownr")) bits |= varnok::kPurchaseOwnr;
    if (type == model::typeOf("purd")) bits |= varnok::kPurchasePurd;
    if (type == model::typeOf("pinf")) bits |= varnok::kPurchasePinf;
  }
  return bits;
}

// A converted output against what the model expects of `input` (the input as the walk left
// it, patched by the rules).
bool outputIsSound(const Blob& input, const Blob& output, std::uint32_t written,
                   const model::Expected& e) {
  if (written != input.size() - e.dropped) return false;
  const Blob emitted(output.begin(), output.begin() + written);
  // The sizes nest: a walk of the output meets the kept atoms and runs, in the same order at
  // the same depths, each atom with the size of all it emitted; and they sum to the count.
  if (model::shapeOf(model::walkFile(emitted)) != e.shape) return false;
  for (const model::Table& t : e.tables) {
    if (!std::equal(input.begin() + t.in + 4, input.begin() + t.in + 16,
                    emitted.begin() + t.out + 4))
      return false;
    const std::uint32_t count = model::readBE32(input, t.in + 12);
    if (t.out + 16 + std::uint64_t{4} * count > written) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Every entry points at the input byte it pointed at, in that byte's place in the output.
      std::uint32_t moved = 0;
      if (!model::shifted(e, model::readBE32(input, t.in + 16 + 4 * i), moved) ||
          model::readBE32(emitted, t.out + 16 + 4 * i) != moved)
        return false;
    }
  }
  return true;
}

bool isPurchaseType(varnok::FourCC type) {
  return type == varnok::atom::apID || type == varnok::atom::ownr || type == varnok::atom::purd ||
         type == varnok::atom::pinf;
}

// Walks `region` of a converted output as the walker walks its input, and traps on a purchase
// atom it recognises, on one whose size does not fit, or on a leftover in a stretch that it
// would copy without walking: a run that converts leaves none, outside the media data's
// content, at any depth.
void expectNoPurchaseData(varnok::Bytes region, std::uint32_t depth, varnok::FourCC parent) {
  if (depth >= varnok::kMaxWalkDepth) {
    if (varnok::findLeftovers(region) != 0) __builtin_trap();
    return;
  }
  for (std::size_t pos = 0; pos < region.size();) {
    const varnok::Bytes rest = region.subspan(pos);
    std::uint32_t size = 0;
    varnok::FourCC type = 0;
    if (rest.size() >= 8) {
      size = varnok::readBE32(rest.first<4>());
      type = varnok::readBE32(rest.subspan(4).first<4>());
    }
    if (rest.size() < 8 || !varnok::isAtomType(type) || size < 8 || size > rest.size()) {
      if (parent != varnok::atom::mdat &&
          (isPurchaseType(type) || varnok::findLeftovers(rest) != 0))
        __builtin_trap();
      return;
    }
    if (isPurchaseType(type)) __builtin_trap();
    const std::uint32_t h = std::min(varnok::headerLength(type), size);
    expectNoPurchaseData(rest.subspan(h, size - h), depth + 1, type);
    pos += size;
  }
}

// How the output-mode runs ended, by the model's outcome, for the statistics line.
std::uint64_t runs = 0;
std::uint64_t converted = 0;
std::uint64_t convertedFragmented = 0;  // of them, files with fragments that nothing moved
std::uint64_t outcomes[6] = {};

void printStatistics() {
  std::fprintf(
      stderr,
      "walk_fuzzer: %llu of %llu runs converted (%llu fragmented); refused: %llu DRM, %llu "
      "leftover, %llu fragmented, %llu no table, %llu bad table\n",
      static_cast<unsigned long long>(converted), static_cast<unsigned long long>(runs),
      static_cast<unsigned long long>(convertedFragmented),
      static_cast<unsigned long long>(outcomes[1]), static_cast<unsigned long long>(outcomes[2]),
      static_cast<unsigned long long>(outcomes[3]), static_cast<unsigned long long>(outcomes[4]),
      static_cast<unsigned long long>(outcomes[5]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  Blob in(data, data + size);
  Blob out(size);

  // As given: whatever the brand says, never a count beyond the input.
  if (convertOnce(in, out, false).bytes > size) __builtin_trap();

  // Past the brand test: information mode first, as it changes nothing.
  if (size < 12) return 0;
  std::memcpy(in.data() + 4, "ftypM4A ", 8);
  const Blob original = in;
  const varnok::ConversionReport listing = convertOnce(in, out, false);
  if (listing.bytes != size || listing.changed || !std::equal(in.begin(), in.end(), out.begin()))
    __builtin_trap();

  std::fill(out.begin(), out.end(), 0);
  varnok::EditList edits;
  const varnok::ConversionReport report = convertOnce(in, out, true, &edits);
  const std::uint32_t written = report.bytes;
  if (in != original || edits.failed) __builtin_trap();
  if (report.changed !=
      (written != 0 && (written != size || !std::equal(in.begin(), in.end(), out.begin()))))
    __builtin_trap();
  // The walk reads what the rules' changes make of the input, and so does the model.
  in = asPatched(original, edits);
  const model::Expected expected = model::expectOutputMode(in, model::walkFile(in));
  ++runs;
  ++outcomes[static_cast<int>(expected.outcome)];
  if (report.purchaseTypesLeft != expected.left) __builtin_trap();
  if (expected.outcome != model::Outcome::converts) {
    if (written != 0 || report.refusal != refusalOf(expected.outcome)) __builtin_trap();
  } else {
    if (written == 0 || report.refusal != varnok::Refusal::none) __builtin_trap();
    if (!outputIsSound(in, out, written, expected)) __builtin_trap();
    if (report.purchaseTypesDropped != typesIn(expected.drops, in)) __builtin_trap();
    expectNoPurchaseData(varnok::Bytes(out).first(written), 0, 0);
    ++converted;
    if (expected.fragmented) ++convertedFragmented;
  }
  if ((runs & 0x3FFFu) == 0) printStatistics();
  return 0;
}

#ifdef VARNOK_LIBFUZZER
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned seed) {
  return mutateStructure(data, size, maxSize, seed, LLVMFuzzerMutate);
}
#else
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

// A stand-in for libFuzzer's byte mutation: a few bytes changed, sometimes one added.
std::size_t flipBytes(std::uint8_t* data, std::size_t size, std::size_t maxSize) {
  static std::uint32_t x = 2463534242u;
  auto next = [] { return x ^= x << 13, x ^= x >> 17, x ^= x << 5; };
  if (size < maxSize && next() % 4 == 0) data[size++] = static_cast<std::uint8_t>(next());
  for (int i = 0; size > 0 && i < 3; ++i) data[next() % size] = static_cast<std::uint8_t>(next());
  return size;
}

}  // namespace

// walk_fuzzer FILE...             replays each file
// walk_fuzzer --mutate N FILE...  also runs N structure-mutated descendants of the files
int main(int argc, char** argv) {
  int first = 1;
  unsigned mutations = 0;
  if (argc > 2 && std::string(argv[1]) == "--mutate") {
    mutations = static_cast<unsigned>(std::stoul(argv[2]));
    first = 3;
  }
  std::vector<Blob> inputs;
  for (int i = first; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(inputs.back().data(), inputs.back().size());
  }
  std::cout << "replayed " << inputs.size() << " inputs, " << converted << " converted\n";
  if (mutations == 0 || inputs.empty()) return 0;

  // Each descendant is mutated from a parent, a replayed input or an earlier descendant, as
  // a fuzzer's corpus grows.
  const std::uint64_t convertedBefore = converted;
  constexpr std::size_t kRoom = 1u << 16;
  for (unsigned seed = 1; seed <= mutations; ++seed) {
    Blob parent = inputs[seed % inputs.size()];
    parent.resize(std::max(parent.size(), kRoom));
    const std::size_t size = mutateStructure(parent.data(), inputs[seed % inputs.size()].size(),
                                             parent.size(), seed, flipBytes);
    parent.resize(size);
    LLVMFuzzerTestOneInput(parent.data(), parent.size());
    if (seed % 4 == 0) inputs.push_back(std::move(parent));
  }
  std::cout << "ran " << mutations << " mutated inputs, " << converted - convertedBefore
            << " converted" << std::endl;
  printStatistics();
  return 0;
}
#endif
