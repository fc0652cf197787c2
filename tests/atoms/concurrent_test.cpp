// Conversions on several threads at once, each with its own state and its own sink, give
// exactly what each gives alone: the same trace, the same output bytes and the same report.
// Meant to be run under ThreadSanitizer as well, which then also sees any state they share.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/atom_builder.h"
#include "tests/support/convert_run.h"

namespace {

using build::atom;
using build::Blob;
using build::join;
using build::text;
using build::zeros;

Blob fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURES_DIR) + "/" + name, std::ios::binary);
  return Blob{std::istreambuf_iterator<char>(in), {}};
}

struct Job {
  std::string name;
  Blob input;
  bool outputMode;
};

bool sameResult(const build::Conversion& a, const build::Conversion& b) {
  return a.count == b.count && a.trace == b.trace && a.output == b.output && a.input == b.input &&
         a.refusal == b.refusal && a.purchaseTypesDropped == b.purchaseTypesDropped;
}

TEST(ConcurrentConversions, EachGivesWhatItGivesAlone) {
  const Blob items = atom(
      "udta", {atom("meta", {zeros(4), atom("ilst", {atom("apID", text("buyer@example.invalid")),
                                                     atom("ownr", text("Jane Buyer"))})})});
  // A media data atom of 1.5 MiB: long enough for the wide copy, short of the split copy,
  // which hands its far half to the platform.
  Blob media(3u << 19);
  for (std::size_t i = 0; i < media.size(); ++i)
    media[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  std::vector<Blob> inputs = {
      build::exampleFile(),
      build::m4a({.moovExtra = items, .tables = 3}),
      build::m4a(
          {.beforeMoov = atom("purd", text("2007")), .moovExtra = items, .mediaFirst = true}),
      join({build::ftyp("M4A "), atom("moov", {atom("trak", {build::stco({48})}), items}),
            atom("mdat", media)}),
      build::m4a({.moovExtra = atom("drms", zeros(8))}),                         // refused: DRM
      join({build::ftyp("M4A "), atom("moov", items), atom("mdat", zeros(8))}),  // no table
      join({build::ftyp("M4V "), atom("mdat", zeros(8))}),                       // refused: video
  };
  for (const char* name : {"sample.m4a", "two_tracks.m4a", "alac.m4a", "tail_moov.m4a"}) {
    inputs.push_back(fixture(name));
    ASSERT_GT(inputs.back().size(), 1000u) << name;
  }
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (bool outputMode : {false, true})
      jobs.push_back({"input " + std::to_string(i) + (outputMode ? ", output" : ", information"),
                      inputs[i], outputMode});
  }

  std::vector<build::Conversion> alone;
  for (const Job& job : jobs) alone.push_back(build::convert(job.input, job.outputMode));

  // Every thread runs every job, each thread starting at another one, so that different
  // conversions overlap.
  constexpr std::size_t kThreads = 8;
  constexpr int kRounds = 3;
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (std::size_t k = 0; k < jobs.size(); ++k) {
          const std::size_t j = (k + t * 3) % jobs.size();
          if (!sameResult(build::convert(jobs[j].input, jobs[j].outputMode), alone[j]))
            mismatches[t].push_back(jobs[j].name);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < kThreads; ++t)
    EXPECT_TRUE(mismatches[t].empty()) << "thread " << t << ": " << mismatches[t].front();

  // The references themselves are real conversions, with traces and, in output mode, a file
  // scrubbed or refused as expected.
  ASSERT_EQ(alone[1].count, 225u);
  EXPECT_NE(alone[0].trace.find("[apID] size = 31"), std::string::npos);
  EXPECT_EQ(alone[9].refusal, varnok::Refusal::drm);
  EXPECT_EQ(alone[11].refusal, varnok::Refusal::noChunkOffsets);
  EXPECT_EQ(alone[13].refusal, varnok::Refusal::video);
  for (std::size_t j : {3u, 5u, 7u, 15u, 17u})
    EXPECT_NE(alone[j].purchaseTypesDropped, 0u) << jobs[j].name << "\n" << alone[j].trace;
}

}  // namespace
