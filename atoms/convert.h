// The single entry into atom processing.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "common/conversion.h"

namespace varnok {

// The largest input a conversion takes: 256 MiB.
inline constexpr std::uint64_t kMaxInputSize = 268435456;

// Checks the file-type atom's major brand, walks the whole `input` into `output` (which is
// as large as the input) and, in output mode, runs the finishing steps: the refusals of
// protected files, of leftover purchase data and of fragmented files whose fragments the
// drops would move, and the chunk offset adjustment. Prints as `options.log` says. The report's
// `bytes` are those emitted into `output`, at most the input's size, or 0 after the refusal's
// message. Reads `input` and never writes it; writes nothing outside `output` and the caller's
// edit list.
ConversionReport convertFile(const ConversionOptions& options, Bytes input, MutableBytes output);

}  // namespace varnok
