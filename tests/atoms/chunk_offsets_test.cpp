// Chunk offset tables: every entry keeps pointing at the same audio bytes, whatever was
// dropped and wherever, and broken tables are refused without reaching outside them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/atom_builder.h"
#include "tests/support/convert_run.h"

namespace {

using build::atom;
using build::atomSized;
using build::Blob;
using build::join;
using build::Layout;
using build::m4a;
using build::text;
using build::zeros;

Blob purchase(const std::string& type, std::size_t length) { return atom(type, Blob(length, 'x')); }

// For every table of the output, the bytes each entry points at are those its input entry
// pointed at.
void expectEntriesFollowTheAudio(const Blob& input, const Blob& output) {
  const std::vector<std::size_t> in = build::findAll(input, "stco");
  const std::vector<std::size_t> out = build::findAll(output, "stco");
  ASSERT_EQ(in.size(), out.size());
  for (std::size_t t = 0; t < in.size(); ++t) {
    const std::vector<std::uint32_t> before = build::tableEntries(input, in[t]);
    const std::vector<std::uint32_t> after = build::tableEntries(output, out[t]);
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      ASSERT_LE(after[i] + 4, output.size());
      EXPECT_EQ(build::readAt(output, after[i]), build::readAt(input, before[i]))
          << "table " << t << " entry " << i;
    }
  }
}

// What the finishing steps printed: all after the walk's last trace line.
std::string afterWalk(const std::string& trace) {
  const std::size_t last = trace.rfind("\n{");
  return trace.substr(trace.find('\n', last + 1) + 1);
}

TEST(ChunkOffsets, SpecificNumbers) {
  // Three entries 300, 400, 500 with 31 bytes dropped before them become 269, 369, 469.
  const Blob input = join({build::ftyp("M4A "), purchase("apID", 23),
                           atom("moov", {atom("trak", {build::stco({300, 400, 500})})}),
                           atom("mdat", zeros(260))});
  const build::Conversion run = build::convert(input, true);
  ASSERT_NE(run.count, 0u) << run.trace;
  EXPECT_EQ(build::tableEntries(run.output, build::findAtom(run.output, "stco")),
            (std::vector<std::uint32_t>{269, 369, 469}));
  EXPECT_EQ(afterWalk(run.trace), "\nAdjusting 3 chunk offsets in \"stco\" atom...\n");
}

TEST(ChunkOffsets, EntriesFollowTheAudioInEveryLayout) {
  const Blob items =
      atom("udta",
           {atom("meta", {zeros(4), atom("ilst", {purchase("apID", 20), purchase("ownr", 9)})})});
  struct Case {
    const char* name;
    Layout layout;
    std::size_t tables;
  };
  const Case cases[] = {
      {"nothing to drop", {}, 1},
      {"metadata before the media", {.moovExtra = items}, 1},
      {"metadata after the media", {.moovExtra = items, .mediaFirst = true}, 1},
      {"two tracks", {.moovExtra = items, .tables = 2}, 2},
      {"two tracks, media first", {.moovExtra = items, .mediaFirst = true, .tables = 2}, 2},
      {"drops before and after the media",
       {.beforeMoov = purchase("purd", 10), .moovExtra = items, .mediaFirst = true},
       1},
      {"three tracks", {.beforeMoov = purchase("purd", 10), .tables = 3}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Blob input = m4a(c.layout);
    const build::Conversion run = build::convert(input, true);
    ASSERT_NE(run.count, 0u) << run.trace;
    expectEntriesFollowTheAudio(input, run.output);
    std::string expectedTail;
    for (std::size_t t = 0; t < c.tables; ++t)
      expectedTail += "\nAdjusting 2 chunk offsets in \"stco\" atom...\n";
    EXPECT_EQ(afterWalk(run.trace), expectedTail);
    std::size_t saving = 0;
    for (std::size_t at = 0;
         (at = run.trace.find("* saving stco location...", at)) != std::string::npos; ++at)
      ++saving;
    EXPECT_EQ(saving, c.tables);
  }
}

TEST(ChunkOffsets, NothingDroppedRewritesEveryEntryWithItsOwnValue) {
  const Blob input = m4a({.tables = 2});
  const build::Conversion run = build::convert(input, true);
  EXPECT_EQ(run.output, input);
}

struct Refusal {
  const char* name;
  Blob input;
  std::string tail;  // all that follows the walk's last line
  varnok::Refusal refusal = varnok::Refusal::badChunkOffsets;
};

TEST(ChunkOffsets, RefusedTablesAndEntries) {
  const std::string invalid = "Invalid chunk offset table. Aborting...";
  const std::string adjusting2 = "\nAdjusting 2 chunk offsets in \"stco\" atom...\n";
  const Blob moovTail = atom("mdat", zeros(16));
  auto file = [&](const Blob& before, const Blob& table) {
    return join({build::ftyp("M4A "), before, atom("moov", {atom("trak", {table})}), moovTail});
  };
  const Blob apid = purchase("apID", 12);  // 20 bytes at offset 28 (after the 28-byte ftyp)
  const Blob ownr = purchase("ownr", 4);   // 12 bytes at offset 48, adjacent: merged
  const Refusal cases[] = {
      {"no table at all",
       join({build::ftyp("M4A "), atom("moov", {atom("trak", Blob{})}), moovTail}),
       "Missing chunk offset table - aborting...\n", varnok::Refusal::noChunkOffsets},
      {"only a 64-bit table",
       join({build::ftyp("M4A "),
             atom("moov", {atom("co64", join({zeros(4), build::be32(1), zeros(8)}))}), moovTail}),
       "Missing chunk offset table - aborting...\n", varnok::Refusal::noChunkOffsets},
      {"entry at a dropped atom's first byte", file(apid, build::stco({28, 100})),
       adjusting2 + invalid},
      {"entry at a dropped atom's last byte", file(apid, build::stco({47, 100})),
       adjusting2 + invalid},
      {"entry inside the second of two merged drops", file(join({apid, ownr}), build::stco({55})),
       "\nAdjusting 1 chunk offsets in \"stco\" atom...\n" + invalid},
      {"table shorter than 16 bytes", file(Blob{}, atom("stco", zeros(7))), invalid},
      {"table of exactly its 8-byte header", file(Blob{}, atom("stco", Blob{})), invalid},
      {"count one more than the entries held",
       file(Blob{}, atom("stco", join({zeros(4), build::be32(3), zeros(8)}))), invalid},
      {"count that wraps 16 + 4 * count to 16",
       file(Blob{}, atom("stco", join({zeros(4), build::be32(0x40000000u)}))), invalid},
      {"count 0x3FFFFFFF",
       file(Blob{}, atom("stco", join({zeros(4), build::be32(0x3FFFFFFFu), zeros(8)}))), invalid},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const build::Conversion run = build::convert(c.input, true);
    EXPECT_EQ(run.count, 0u);
    EXPECT_EQ(afterWalk(run.trace), c.tail) << run.trace;
    EXPECT_EQ(run.refusal, c.refusal);
  }
}

TEST(ChunkOffsets, EntriesAtTheEdgesOfDroppedAtoms) {
  // apID (20 bytes) at 28..47 and ownr (12 bytes) at 48..59 merge into one range.
  const Blob input =
      join({build::ftyp("M4A "), purchase("apID", 12), purchase("ownr", 4),
            atom("moov", {atom("trak", {build::stco({0, 27, 60, 80})})}), atom("mdat", zeros(16))});
  const build::Conversion run = build::convert(input, true);
  ASSERT_NE(run.count, 0u) << run.trace;
  EXPECT_EQ(build::tableEntries(run.output, build::findAtom(run.output, "stco")),
            (std::vector<std::uint32_t>{0, 27, 28, 48}));
}

TEST(ChunkOffsets, TablesAreTakenInFileOrder) {
  // The first table is good and is adjusted; the second is short and refused before its line.
  const Blob input = join({build::ftyp("M4A "),
                           atom("moov", {atom("trak", {build::stco({100, 104})}),
                                         atom("trak", {atom("stco", zeros(4))})}),
                           atom("mdat", zeros(16))});
  const build::Conversion run = build::convert(input, true);
  EXPECT_EQ(run.count, 0u);
  EXPECT_EQ(
      afterWalk(run.trace),
      "\nAdjusting 2 chunk offsets in \"stco\" atom...\nInvalid chunk offset table. Aborting...");
}

TEST(ChunkOffsets, EmptyTableSucceeds) {
  const Blob input =
      join({build::ftyp("M4A "), atom("moov", {build::stco({})}), atom("mdat", zeros(4))});
  const build::Conversion run = build::convert(input, true);
  EXPECT_EQ(run.count, input.size());
  EXPECT_EQ(afterWalk(run.trace), "\nAdjusting 0 chunk offsets in \"stco\" atom...\n");
}

TEST(ChunkOffsets, ManyTablesGrowTheList) {
  // More tables than the list's first capacity, each adjusted.
  Blob tracks;
  for (std::uint32_t t = 0; t < 40; ++t) {
    const Blob track = atom("trak", {build::stco({1000 + t})});
    tracks.insert(tracks.end(), track.begin(), track.end());
  }
  const Blob input = join(
      {build::ftyp("M4A "), purchase("apID", 2), atom("moov", tracks), atom("mdat", zeros(4))});
  const build::Conversion run = build::convert(input, true);
  ASSERT_NE(run.count, 0u) << run.trace;
  const std::vector<std::size_t> tables = build::findAll(run.output, "stco");
  ASSERT_EQ(tables.size(), 40u);
  for (std::uint32_t t = 0; t < 40; ++t)
    EXPECT_EQ(build::tableEntries(run.output, tables[t])[0], 1000 + t - 10);
}

}  // namespace

namespace {

TEST(ChunkOffsets, TableListThatCannotGrowRefusesTheFile) {
  // The list starts with room for 16 tables: the first allocation holds them, the second
  // doubles it for the 17th.
  for (const auto& [tablesInFile, failing] : {std::pair{1, 1}, std::pair{17, 2}}) {
    SCOPED_TRACE(tablesInFile);
    Blob tracks;
    for (int t = 0; t < tablesInFile; ++t) {
      const Blob track = atom("trak", {build::stco({100})});
      tracks.insert(tracks.end(), track.begin(), track.end());
    }
    const Blob input = join({build::ftyp("M4A "), atom("moov", tracks), atom("mdat", zeros(8))});
    const build::Conversion run = build::convertFailingAllocation(input, failing);
    EXPECT_EQ(run.count, 0u);
    EXPECT_EQ(afterWalk(run.trace),
              "Insufficient system memory for the chunk offset tables - aborting...\n");
    EXPECT_EQ(run.refusal, varnok::Refusal::outOfMemory);
    std::size_t saving = 0;
    for (std::size_t at = 0; (at = run.trace.find("* saving stco", at)) != std::string::npos; ++at)
      ++saving;
    EXPECT_EQ(saving, static_cast<std::size_t>(tablesInFile))
        << "every capture still prints its line";
  }
}

}  // namespace
