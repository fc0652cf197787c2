// The single entry into atom processing.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/run_state.h"

namespace varnok {

// The largest input a conversion takes: 256 MiB.
inline constexpr std::uint64_t kMaxInputSize = 268435456;

// Checks the file-type atom's major brand, walks the whole `input` into `output` (which is
// as large as the input) and, in output mode, runs the finishing steps: the refusal of
// protected files and the chunk offset adjustment. `state` is this conversion's own: the
// caller sets `verbosity`, `outputMode`, `sink` and `inputBase` (= input.data()) and reads
// the report fields afterwards. Returns the bytes emitted into `output`, at most the input's
// size, or 0 after printing why the file is refused and setting `state.refusal`. The input
// buffer may be patched in place; the file behind it never is.
std::uint32_t convertFile(RunState& state, MutableBytes input, MutableBytes output);

}  // namespace varnok
