#include "tests/support/convert_run.h"

#include <new>

#include <gtest/gtest.h>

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

Conversion run(const Blob& input, bool outputMode, int failAllocation,
               varnok::Verbosity verbosity = varnok::Verbosity::trace) {
  Conversion result;
  varnok::ConversionOptions options;
  options.log = {verbosity, {appendToString, &result.trace}};
  options.outputMode = outputMode;
  result.input = input;
  Blob output(input.size(), 0xEE);
  nothrowArrayAllocationsToFail = failAllocation;
  const varnok::ConversionReport report = varnok::convertFile(options, result.input, output);
  nothrowArrayAllocationsToFail = 0;
  // Every conversion a test makes is also a test that the input is only read.
  EXPECT_EQ(result.input, input) << "the conversion wrote into its input";
  result.count = report.bytes;
  output.resize(result.count);
  // Whether anything changed, as the report says and as the bytes say.
  EXPECT_EQ(report.changed, outputMode && result.count != 0 && output != input)
      << "the report's `changed` against the bytes";
  result.output = output;
  result.refusal = report.refusal;
  result.purchaseTypesDropped = report.purchaseTypesDropped;
  result.purchaseTypesLeft = report.purchaseTypesLeft;
  result.changed = report.changed;
  return result;
}

}  // namespace

Conversion convert(const Blob& input, bool outputMode, varnok::Verbosity verbosity) {
  return run(input, outputMode, 0, verbosity);
}

Conversion convertFailingAllocation(const Blob& input, int failAllocation) {
  return run(input, true, failAllocation);
}

}  // namespace build
