#include "tests/support/convert_run.h"

#include "atoms/convert.h"
#include "common/run_state.h"
#include "tests/support/fake_platform.h"

namespace build {

Conversion convert(const Blob& input, bool outputMode) {
  fake::reset();
  varnok::runState.verbosity = 3;
  varnok::runState.outputMode = outputMode;
  Conversion result;
  result.input = input;
  Blob output(input.size(), 0xEE);
  varnok::runState.inputBase = result.input.data();
  result.count = varnok::convertFile(result.input, output);
  output.resize(result.count);
  result.output = output;
  result.trace = fake::takeOutput();
  return result;
}

}  // namespace build
