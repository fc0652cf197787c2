// Whole conversions: the major brand decides what is listed, scrubbed or refused; what follows
// the brand is copied exactly; purchase data where the walk does not go is refused; and
// conversions on several threads at once.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/atom_builder.h"
#include "tests/support/convert_run.h"
#include "tests/support/leftover_files.h"

namespace {

using build::atom;
using build::Blob;
using build::join;
using build::text;
using build::zeros;

TEST(ConvertFile, TheMajorBrandDecides) {
  struct Case {
    const char* name;
    Blob input;
    const char* message;  // empty: accepted
    varnok::Refusal refusal;
  };
  using varnok::Refusal;
  const Blob rest = atom("mdat", zeros(4));
  const Case cases[] = {
      {"protected audio", join({build::ftyp("M4P "), rest}),
       "File is DRM protected; such files are not supported.\n", Refusal::protectedBrand},
      {"video", join({build::ftyp("M4V "), rest}),
       "File is video - such files are not yet supported in this release.\n", Refusal::video},
      {"another brand, M4A among the compatible ones", join({build::ftyp("mp42", {"M4A "}), rest}),
       "Not a valid M4A file, aborting.", Refusal::notM4A},
      {"lower-case brand", join({build::ftyp("m4a "), rest}), "Not a valid M4A file, aborting.",
       Refusal::notM4A},
      {"first atom not ftyp", join({atom("free", zeros(4)), build::ftyp("M4A ")}),
       "Not a valid M4A file, aborting.", Refusal::notM4A},
      {"eleven bytes",
       text(std::string("\0\0\0\x0b"
                        "ftypM4A",
                        11)),
       "Not a valid M4A file, aborting.", Refusal::notM4A},
      {"empty file", Blob{}, "Not a valid M4A file, aborting.", Refusal::notM4A},
      {"just the twelve bytes", text(std::string("\0\0\0\x0c", 4) + "ftypM4A "), "", Refusal::none},
      {"size of ftyp not looked at", join({atom("ftyp", text("M4A ")), rest}), "", Refusal::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool outputMode : {false, true}) {
      const build::Conversion run = build::convert(c.input, outputMode);
      if (*c.message != '\0') {
        EXPECT_EQ(run.count, 0u);
        EXPECT_EQ(run.trace, c.message) << "refused before the walk, in both modes";
        EXPECT_EQ(run.refusal, c.refusal);
      } else if (!outputMode) {
        EXPECT_EQ(run.count, c.input.size());
        EXPECT_EQ(run.output, c.input);
        EXPECT_EQ(run.refusal, Refusal::none);
      }
    }
  }
}

TEST(ConvertFile, ValidFileWithoutTableIsRefusedOnlyInOutputMode) {
  const Blob input = join({build::ftyp("M4A "), atom("moov", Blob{}), atom("mdat", zeros(8))});
  EXPECT_EQ(build::convert(input, false).count, input.size());
  const build::Conversion out = build::convert(input, true);
  EXPECT_EQ(out.count, 0u);
  EXPECT_NE(out.trace.find("Missing chunk offset table - aborting...\n"), std::string::npos);
  EXPECT_EQ(out.refusal, varnok::Refusal::noChunkOffsets);
}

TEST(ConvertFile, GarbageAfterTheBrandIsCopiedExactly) {
  // An M4A header followed by bytes that lie about every size: information mode still
  // copies the whole input, and output mode never emits more than it read.
  Blob input = join({build::ftyp("M4A "), zeros(4)});
  for (std::uint32_t i = 0; i < 500; ++i) input.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  const build::Conversion info = build::convert(input, false);
  EXPECT_EQ(info.count, input.size());
  EXPECT_EQ(info.output, input);
  EXPECT_LE(build::convert(input, true).count, input.size());
}

}  // namespace

namespace {

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(ConvertFile, PurchaseDataWhereTheWalkDoesNotGoIsRefused) {
  const std::string protectedFile = "\nFile is DRM protected; such files will not be modified.\n";
  for (const build::LeftoverFile& f : build::leftoverFiles()) {
    SCOPED_TRACE(f.name);
    const build::Conversion info = build::convert(f.input, false);
    EXPECT_EQ(info.count, f.input.size()) << "information mode lists every file";
    EXPECT_EQ(info.output, f.input);
    EXPECT_EQ(info.trace.find("Purchase data"), std::string::npos);

    const build::Conversion out = build::convert(f.input, true);
    EXPECT_EQ(out.purchaseTypesLeft, f.left);
    switch (f.ending) {
      case build::Ending::converted:
        EXPECT_NE(out.count, 0u) << out.trace;
        EXPECT_EQ(out.refusal, varnok::Refusal::none);
        EXPECT_EQ(out.output, f.expected);
        break;
      case build::Ending::leftover:
        EXPECT_EQ(out.count, 0u);
        EXPECT_EQ(out.refusal, varnok::Refusal::leftover);
        EXPECT_TRUE(endsWith(out.trace, build::kLeftoverMessage)) << out.trace;
        EXPECT_EQ(out.trace.find("chunk offsets in"), std::string::npos)
            << "refused before the chunk offsets";
        EXPECT_EQ(out.trace.find("Missing chunk offset table"), std::string::npos);
        break;
      case build::Ending::protectedFile:
        EXPECT_EQ(out.count, 0u);
        EXPECT_EQ(out.refusal, varnok::Refusal::drm);
        EXPECT_TRUE(endsWith(out.trace, protectedFile)) << out.trace;
        EXPECT_EQ(out.trace.find("Purchase data"), std::string::npos);
        break;
    }
  }
}

}  // namespace

namespace {

TEST(ConvertFile, APurchaseAtomWhoseSizeLiesAtTheTopLevelIsRefusedByTheCopy) {
  // The last atom of the file: a size of 0 says "to the end of the file" to readers, 1 that a
  // 64-bit size follows; the walk takes neither, and the run it leaves begins with the type.
  const Blob ownr = atom("ownr", {atom("data", join({build::be32(1), zeros(4), text("Jane")}))});
  const Blob song = build::m4a(build::Layout());
  for (const std::uint32_t size :
       {0u, 1u, 4u, 7u, static_cast<std::uint32_t>(ownr.size() + 1), 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    Blob input = join({song, ownr});
    build::writeAt(input, song.size(), size);
    const build::Conversion info = build::convert(input, false);
    EXPECT_EQ(info.output, input);
    EXPECT_EQ(info.trace.find("Purchase data"), std::string::npos);
    const build::Conversion out = build::convert(input, true);
    EXPECT_EQ(out.count, 0u);
    EXPECT_EQ(out.refusal, varnok::Refusal::leftover);
    EXPECT_EQ(out.purchaseTypesLeft, varnok::kPurchaseOwnr);
    EXPECT_TRUE(endsWith(out.trace, build::kLeftoverMessage)) << out.trace;
  }
  // A run that begins with other bytes and holds the type later is searched as before: the
  // type with a size that does not fit is no leftover there.
  Blob later = join({song, build::atomSized("free", 0, zeros(8)), ownr});
  build::writeAt(later, song.size() + 16, 0);
  EXPECT_EQ(build::convert(later, true).refusal, varnok::Refusal::none);
}

}  // namespace

// Conversions on several threads at once, each with its own state and its own sink, give
// exactly what each gives alone: the same trace, the same output bytes and the same report.
// Meant to be run under ThreadSanitizer as well, which then also sees any state they share.
namespace {

Blob fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURES_DIR) + "/" + name, std::ios::binary);
  return Blob{std::istreambuf_iterator<char>(in), {}};
}

// A conversion that prints no trace (a library run's) copies its raw runs without picturing
// them: it gives the same bytes and the same report as one that prints the trace.
TEST(ConvertFile, WithoutATraceTheSameBytesAndReport) {
  std::vector<std::pair<std::string, Blob>> inputs = {{"the example file", build::exampleFile()}};
  for (const char* name : {"sample.m4a", "two_tracks.m4a", "alac.m4a", "alac_pinf.m4a",
                           "tail_moov.m4a", "co64.m4a", "dated.m4a"}) {
    inputs.emplace_back(name, fixture(name));
    ASSERT_GT(inputs.back().second.size(), 1000u) << name;
  }
  // A purchase header whose size lies, left in a raw run: refused as leftover purchase data.
  Blob lying = fixture("sample.m4a");
  const Blob ownr = build::atomSized("ownr", 4, text("Jane Buyer"));
  lying = join({lying, atom("free", ownr)});
  inputs.emplace_back("leftover purchase data", lying);
  for (const auto& [name, input] : inputs) {
    for (const bool outputMode : {false, true}) {
      SCOPED_TRACE(name + (outputMode ? ", output" : ", information"));
      const build::Conversion traced = build::convert(input, outputMode);
      if (outputMode && name == "leftover purchase data") {
        EXPECT_EQ(traced.refusal, varnok::Refusal::leftover);
      }
      for (const varnok::Verbosity quiet :
           {varnok::Verbosity::silent, varnok::Verbosity::messages}) {
        const build::Conversion untraced = build::convert(input, outputMode, quiet);
        EXPECT_EQ(untraced.count, traced.count);
        EXPECT_TRUE(untraced.output == traced.output) << "the same bytes";
        EXPECT_EQ(untraced.refusal, traced.refusal);
        EXPECT_EQ(untraced.purchaseTypesDropped, traced.purchaseTypesDropped);
        EXPECT_EQ(untraced.purchaseTypesLeft, traced.purchaseTypesLeft);
        EXPECT_EQ(untraced.changed, traced.changed);
        EXPECT_EQ(untraced.trace.find('['), std::string::npos) << "no trace line";
      }
    }
  }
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
