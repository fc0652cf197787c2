#include "atoms/convert.h"

#include <cstring>

#include "atoms/chunk_offsets.h"
#include "atoms/leftover.h"
#include "atoms/rules.h"
#include "atoms/walker.h"
#include "common/log.h"
#include "common/run_state.h"

namespace varnok {
namespace {

bool hasBrand(Bytes input, const char (&typeAndBrand)[9]) {
  return std::memcmp(input.subspan(4, 8).data(), typeAndBrand, 8) == 0;
}

// Prints the refusal's message and notes why in the report.
std::uint32_t refuse(RunState& state, Refusal why, const char* message) {
  logAt(state, Verbosity::trace, message);
  state.refusal = why;
  return 0;
}

}  // namespace

std::uint32_t convertFile(RunState& state, MutableBytes input, MutableBytes output) {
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

  // The walk emits at most the input's length; an output buffer any smaller is a caller's
  // fault, refused rather than overrun.
  if (output.size() < input.size()) {
    return refuse(state, Refusal::internal, "Internal Error #1 - aborting...\n");
  }
  output = output.first(input.size());
  if (state.outputMode) state.dropStore = output;
  std::uint32_t outputPos = 0;
  const std::uint32_t total = walkAtoms(state, 0, input, 0, output, outputPos);
  if (!state.outputMode) return total;

  const bool adjusted = refuseProtectedFile(state) && refuseLeftovers(state) &&
                        adjustChunkOffsets(state, input, output, total);
  releaseChunkOffsetTables(state);
  return adjusted ? total : 0;
}

}  // namespace varnok
