#include "tests/support/convert_run.h"

#include "atoms/convert.h"
#include "common/run_state.h"
#include "tests/support/fake_platform.h"

namespace build {

namespace {

Conversion run(const Blob& input, bool outputMode, int failAllocation) {
  fake::reset();
  fake::world().failAllocation = failAllocation;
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

}  // namespace

Conversion convert(const Blob& input, bool outputMode) { return run(input, outputMode, 0); }

Conversion convertFailingAllocation(const Blob& input, int failAllocation) {
  return run(input, true, failAllocation);
}

}  // namespace build
