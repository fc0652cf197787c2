#include "atoms/convert.h"

#include <cstring>

#include "atoms/chunk_offsets.h"
#include "atoms/rules.h"
#include "atoms/walker.h"
#include "common/log.h"
#include "common/run_state.h"

namespace varnok {
namespace {

bool hasBrand(Bytes input, const char (&typeAndBrand)[9]) {
  return std::memcmp(input.subspan(4, 8).data(), typeAndBrand, 8) == 0;
}

}  // namespace

std::uint32_t convertFile(MutableBytes input, MutableBytes output) {
  // Only the major brand decides: bytes 4 to 11 are the type code and the brand. A file too
  // short to hold them is no M4A file.
  if (input.size() < 12) {
    logAt(3, "Not a valid M4A file, aborting.");
    return 0;
  }
  if (hasBrand(input, "ftypM4P ")) {
    logAt(3, "File is DRM protected; such files are not supported.\n");
    return 0;
  }
  if (hasBrand(input, "ftypM4V ")) {
    logAt(3, "File is video - such files are not yet supported in this release.\n");
    return 0;
  }
  if (!hasBrand(input, "ftypM4A ")) {
    logAt(3, "Not a valid M4A file, aborting.");
    return 0;
  }

  // The walk emits at most the input's length; an output buffer any smaller is a caller's
  // fault, refused rather than overrun.
  if (output.size() < input.size()) {
    logAt(3, "Internal Error #1 - aborting...\n");
    return 0;
  }
  output = output.first(input.size());
  if (runState.outputMode) runState.dropStore = output;
  std::uint32_t outputPos = 0;
  const std::uint32_t total = walkAtoms(0, input, 0, output, outputPos);
  if (!runState.outputMode) return total;

  const bool adjusted = refuseProtectedFile() && adjustChunkOffsets(input, output, total);
  releaseChunkOffsetTables();
  return adjusted ? total : 0;
}

}  // namespace varnok
