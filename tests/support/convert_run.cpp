#include "tests/support/convert_run.h"

#include <new>

#include "atoms/convert.h"

namespace {

// The allocation of this thread's that is to fail, counted down; 0 when none is.
thread_local int nothrowArrayAllocationsToFail = 0;

}  // namespace

// The tool allocates its buffers and lists with new (std::nothrow) T[n]. The unit tests link
// this replacement of that form, which fails where a test asks and otherwise takes the memory
// from the ordinary form, so that delete[] matches it (also under AddressSanitizer).
void* operator new[](std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
  if (nothrowArrayAllocationsToFail > 0 && --nothrowArrayAllocationsToFail == 0) return nullptr;
  return ::operator new[](size);
}

namespace build {

void appendToString(void* context, const char* text, std::size_t length) {
  static_cast<std::string*>(context)->append(text, length);
}

namespace {

Conversion run(const Blob& input, bool outputMode, int failAllocation) {
  Conversion result;
  varnok::RunState state;
  state.verbosity = varnok::Verbosity::trace;
  state.outputMode = outputMode;
  state.sink = {appendToString, &result.trace};
  result.input = input;
  Blob output(input.size(), 0xEE);
  state.inputBase = result.input.data();
  nothrowArrayAllocationsToFail = failAllocation;
  result.count = varnok::convertFile(state, result.input, output);
  nothrowArrayAllocationsToFail = 0;
  output.resize(result.count);
  result.output = output;
  result.refusal = state.refusal;
  result.purchaseTypesDropped = state.purchaseTypesDropped;
  result.purchaseTypesLeft = state.purchaseTypesLeft;
  return result;
}

}  // namespace

Conversion convert(const Blob& input, bool outputMode) { return run(input, outputMode, 0); }

Conversion convertFailingAllocation(const Blob& input, int failAllocation) {
  return run(input, true, failAllocation);
}

}  // namespace build
