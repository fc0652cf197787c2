// Feeds arbitrary bytes to the conversion in both modes, in memory, and checks what must
// hold for every input: no count beyond the input, an exact copy in information mode, and in
// output mode exactly the bytes not dropped and no purchase data left. The sanitizers watch
// every read and write.
//
// Built with libFuzzer when the compiler is clang (the fuzz preset); otherwise with a small
// main that replays the files named on its command line, which the ordinary tests run over
// the fixtures and the regression inputs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "atoms/convert.h"
#include "atoms/leftover.h"
#include "atoms/walker.h"
#include "common/bytes.h"
#include "common/run_state.h"

namespace {

// The bytes that the drop records say were dropped.
std::uint32_t droppedBytes(const varnok::RunState& s) {
  if (s.dropCount == 0) return 0;
  // The last record's second word, a native integer.
  std::uint32_t through = 0;
  std::memcpy(&through, s.dropStore.data() + s.dropStore.size() - 8 * s.dropCount + 4, 4);
  return through;
}

std::uint32_t convertOnce(varnok::RunState& state, std::vector<std::uint8_t>& in,
                          std::vector<std::uint8_t>& out, bool outputMode) {
  state = varnok::RunState{};
  state.verbosity = 0;
  state.outputMode = outputMode;
  state.inputBase = in.data();
  return varnok::convertFile(state, in, out);
}

// Walks `region` of a converted output as the walker walks its input, and traps on a purchase
// atom it recognises or a leftover in a stretch that it would copy without walking: a run that
// converts leaves neither, outside the media data's content, at any depth.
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
      if (parent != varnok::atom::mdat && varnok::findLeftovers(rest) != 0) __builtin_trap();
      return;
    }
    if (type == varnok::atom::apID || type == varnok::atom::ownr || type == varnok::atom::purd ||
        type == varnok::atom::pinf)
      __builtin_trap();
    const std::uint32_t h = std::min(varnok::headerLength(type), size);
    expectNoPurchaseData(rest.subspan(h, size - h), depth + 1, type);
    pos += size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<std::uint8_t> in(data, data + size);
  std::vector<std::uint8_t> out(size);

  varnok::RunState state;
  // As given: whatever the brand says, never a count beyond the input.
  if (convertOnce(state, in, out, false) > size) __builtin_trap();

  // Past the brand test: information mode first, as it patches nothing.
  if (size < 12) return 0;
  std::memcpy(in.data() + 4, "ftypM4A ", 8);
  const std::vector<std::uint8_t> original = in;
  const std::uint32_t listed = convertOnce(state, in, out, false);
  if (listed != size || !std::equal(in.begin(), in.end(), out.begin()) || in != original)
    __builtin_trap();

  std::fill(out.begin(), out.end(), 0);
  const std::uint32_t written = convertOnce(state, in, out, true);
  const std::uint32_t dropped = droppedBytes(state);
  if (written > size) __builtin_trap();
  // Every byte that was not dropped is emitted exactly once.
  if (written != 0 && written != size - dropped) __builtin_trap();
  if (written != 0) expectNoPurchaseData(varnok::Bytes(out).first(written), 0, 0);
  return 0;
}

#ifndef VARNOK_LIBFUZZER
#include <fstream>
#include <iostream>
#include <iterator>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::cout << "replayed " << argc - 1 << " inputs\n";
  return 0;
}
#endif
