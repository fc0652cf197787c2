#include "atoms/convert.h"

#include <cstring>

#include "atoms/chunk_offsets.h"
#include "atoms/leftover.h"
#include "atoms/rules.h"
#include "atoms/run_state.h"
#include "atoms/walker.h"
#include "common/log.h"

namespace varnok {
namespace {

bool hasBrand(Bytes input, const char (&typeAndBrand)[9]) {
  return std::memcmp(input.subspan(4, 8).data(), typeAndBrand, 8) == 0;
}

// Prints the refusal's message and notes why in the report.
ConversionReport refuse(RunState& state, Refusal why, const char* message) {
  logAt(state.options.log, Verbosity::trace, message);
  state.report.refusal = why;
  return state.report;
}

// The report of a walk that emitted `total` bytes of the input's `inputSize`, when its
// finishing steps `passed`.
ConversionReport finish(RunState& state, bool passed, std::uint32_t total, std::size_t inputSize) {
  if (!passed) return state.report;
  state.report.bytes = total;
  // Only a drop makes the output shorter; with none, every chunk offset keeps its value.
  state.report.changed = state.options.outputMode && (total != inputSize || state.patchedSomething);
  return state.report;
}

}  // namespace

ConversionReport convertFile(const ConversionOptions& options, Bytes input, MutableBytes output) {
  RunState state;
  state.options = options;
  state.inputBase = input.data();
  // Only the major brand decides: bytes 4 to 11 are the type code and the brand. A file too
  // short to hold them is no M4A file.
  if (input.size() < 12) return refuse(state, Refusal::notM4A, "Not a valid M4A file, aborting.");
  if (hasBrand(input, "ftypM4P ")) {
    return refuse(state, Refusal::protectedBrand,
                  "File is DRM protected; such files are not supported.\n");
  }
  if (hasBrand(input, "ftypM4V ")) {
    return refuse(state, Refusal::video,
                  "File is video - such files are not yet supported in this release.\n");
  }
  if (!hasBrand(input, "ftypM4A ")) {
    return refuse(state, Refusal::notM4A, "Not a valid M4A file, aborting.");
  }

  // "Internal Error #1" means one fault wherever it is printed: an output that would not fit
  // the room it has. Here the room is the caller's buffer, which must hold the input's length
  // (the most the walk emits); refused rather than overrun.
  if (output.size() < input.size()) {
    return refuse(state, Refusal::internal, "Internal Error #1 - aborting...\n");
  }
  output = output.first(input.size());
  if (state.options.outputMode) state.dropStore = output;
  std::uint32_t outputPos = 0;
  const std::uint32_t total = walkAtoms(state, 0, input, 0, output, outputPos);
  const bool passed =
      !state.options.outputMode ||
      (refuseProtectedFile(state) && refuseLeftovers(state) && refuseFragmentedFile(state) &&
       adjustChunkOffsets(state, input, output, total));
  releaseChunkOffsetTables(state);
  return finish(state, passed, total, input.size());
}

}  // namespace varnok
