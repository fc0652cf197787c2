// Throughput of the in-memory conversion against memcpy of the same bytes, on a 256 MiB
// file that is one large media data atom, and on a file of 1,000,000 small atoms with the
// trace written to a file.
//
//   build/bench/bench/convert_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "atoms/convert.h"
#include "atoms/preview.h"
#include "common/bytes.h"
#include "platform/platform.h"

namespace {

using Blob = std::vector<std::uint8_t>;

void put32(Blob& b, std::size_t at, std::uint32_t v) {
  varnok::writeBE32(std::span<std::uint8_t>(b).subspan(at).first<4>(), v);
}

void putAtom(Blob& b, std::size_t at, std::uint32_t size, const char* type) {
  put32(b, at, size);
  std::memcpy(b.data() + at + 4, type, 4);
}

// ftyp, a movie atom with one chunk offset table and a purchase item, and the media data.
// The media data is pseudo-random, as compressed audio looks.
Blob largeFile(std::size_t size) {
  Blob b(size);
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(b.data() + i, &x, 8);
  }
  putAtom(b, 0, 20, "ftyp");
  std::memcpy(b.data() + 8, "M4A \0\0\0\0M4A ", 12);
  putAtom(b, 20, 8 + 20 + 16, "moov");
  putAtom(b, 28, 20, "stco");
  put32(b, 36, 0);
  put32(b, 40, 1);
  put32(b, 44, 20 + 44 + 8);
  putAtom(b, 48, 16, "apID");
  putAtom(b, 64, static_cast<std::uint32_t>(size - 64), "mdat");
  return b;
}

// ftyp, then `count` 16-byte atoms each with 8 bytes of content, inside a movie atom with a
// chunk offset table, then a small media data atom.
Blob manyAtoms(std::uint32_t count) {
  const std::size_t moov = 8 + 20 + 16 * std::size_t{count};
  Blob b(20 + moov + 16, 0);
  putAtom(b, 0, 20, "ftyp");
  std::memcpy(b.data() + 8, "M4A \0\0\0\0M4A ", 12);
  putAtom(b, 20, static_cast<std::uint32_t>(moov), "moov");
  putAtom(b, 28, 20, "stco");
  put32(b, 40, 1);
  put32(b, 44, static_cast<std::uint32_t>(20 + moov + 8));
  for (std::uint32_t i = 0; i < count; ++i) putAtom(b, 48 + 16 * std::size_t{i}, 16, "free");
  putAtom(b, 20 + moov, 16, "mdat");
  return b;
}

std::uint32_t convertOnce(Blob& in, Blob& out, bool outputMode, unsigned verbosity) {
  varnok::ConversionOptions options;
  options.log.verbosity = verbosity != 0 ? varnok::Verbosity::trace : varnok::Verbosity::silent;
  options.outputMode = outputMode;
  return varnok::convertFile(options, in, out).bytes;
}

constexpr std::size_t kLarge = std::size_t{256} << 20;

void BM_Memcpy256MiB(benchmark::State& state) {
  Blob in = largeFile(kLarge), out(kLarge);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kLarge);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

// The preview alone: one scan of the media data for its longest printable run.
void BM_Preview256MiB(benchmark::State& state) {
  Blob in = largeFile(kLarge);
  char text[21];
  for (auto _ : state) {
    varnok::previewBytes(text, sizeof text, in.data(), static_cast<std::uint32_t>(kLarge));
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
}

void BM_Convert256MiB(benchmark::State& state) {
  const bool outputMode = state.range(0) != 0;
  Blob in = largeFile(kLarge), out(kLarge);
  for (auto _ : state) {
    benchmark::DoNotOptimize(convertOnce(in, out, outputMode, 3));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLarge));
  state.SetLabel(outputMode ? "output mode" : "information mode");
}

// range(0): output mode; range(1): the trace printed (3) or not (0), which shows what the
// trace itself costs.
void BM_ConvertMillionAtoms(benchmark::State& state) {
  const bool outputMode = state.range(0) != 0;
  const auto verbosity = static_cast<unsigned>(state.range(1));
  Blob in = manyAtoms(1000000), out(in.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(convertOnce(in, out, outputMode, verbosity));
    varnok::platform::flushStdout();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000000));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.SetLabel(std::string(outputMode ? "output mode" : "information mode") +
                 (verbosity ? ", trace" : ", no trace"));
}

// The walk alone, without the trace, against the number of atoms: it should grow linearly.
void BM_WalkAtoms(benchmark::State& state) {
  const auto count = static_cast<std::uint32_t>(state.range(0));
  Blob in = manyAtoms(count), out(in.size());
  for (auto _ : state) benchmark::DoNotOptimize(convertOnce(in, out, true, 0));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// The floor for the trace: the same lines formatted with one buffered printf each.
void BM_PrintfMillionLines(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 1000000; ++i) {
      std::printf("{%2d:%-2d} %8d/%-8d:%s size = %d\n", 1, i + 1, 48 + 16 * i, 48 + 16 * i,
                  "| | [free]", 16);
      std::printf("{%2d:%-2d} %8d/%-8d:%s[%d bytes]:%s\n", 2, 1, 56 + 16 * i, 56 + 16 * i, "| | | ",
                  8, "00 00 00 00 00 ..");
    }
    std::fflush(stdout);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000000));
}

}  // namespace

BENCHMARK(BM_Memcpy256MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Preview256MiB)->Unit(benchmark::kMillisecond);
// Wall time: the far half of the media data is copied on a second thread.
BENCHMARK(BM_Convert256MiB)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertMillionAtoms)
    ->Args({0, 3})
    ->Args({1, 3})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkAtoms)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintfMillionLines)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // The trace goes to a file, as when a user redirects it; the report goes to stderr.
  const int trace = open("/tmp/varnok-bench-trace.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(trace, STDOUT_FILENO);
  close(trace);
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter console;
  console.SetOutputStream(&std::cerr);
  console.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  return 0;
}
