// Fragmented files: the copy refuses one when the scrub would drop bytes that its fragments'
// offsets count over, and converts one whose drops all lie after its fragments and index.
#include <gtest/gtest.h>

#include <string>

#include "atoms/convert.h"
#include "atoms/edits.h"
#include "tests/support/atom_builder.h"
#include "tests/support/convert_run.h"

namespace {

using build::atom;
using build::be32;
using build::Blob;
using build::join;
using build::text;
using build::zeros;
using varnok::Refusal;

const char kFragmentedMessage[] = "\nFragmented files are not supported - aborting...\n";

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

Blob apID() { return atom("apID", {atom("data", join({be32(1), zeros(4), text("buyer@x.y")}))}); }

// The movie atom of a fragmented file, as ffmpeg writes it: an empty chunk offset table, and the
// item list given.
Blob movie(const Blob& items) {
  return atom("moov", {atom("trak", {build::stco({})}),
                       atom("udta", {atom("meta", {zeros(4), atom("ilst", {items})})})});
}

// A movie fragment whose track fragment holds `extra` after its header, and its media data.
Blob fragment(const Blob& extra = {}) {
  return join(
      {atom("moof", {atom("mfhd", zeros(8)), atom("traf", {atom("tfhd", zeros(16)), extra})}),
       atom("mdat", zeros(24))});
}

Blob fragmentIndex() { return atom("mfra", {atom("tfra", zeros(16)), atom("mfro", zeros(8))}); }

Blob title() { return atom("\xA9nam", {atom("data", join({be32(1), zeros(4), text("Song")}))}); }

TEST(Fragments, RefusedWhenTheScrubWouldDropBytesBeforeTheirEnd) {
  const Blob ftyp = build::ftyp("M4A ");
  const Blob clean = movie(title());
  const Blob bought = movie(join({title(), apID()}));
  struct Case {
    const char* name;
    Blob input;
    Refusal refusal;
  };
  const Case cases[] = {
      {"purchase data in the movie atom, before the fragments",
       join({ftyp, bought, fragment(), fragment(), fragmentIndex()}), Refusal::fragmented},
      {"only an index after it", join({ftyp, bought, atom("mdat", zeros(8)), fragmentIndex()}),
       Refusal::fragmented},
      {"only a fragment after it, no index", join({ftyp, bought, fragment()}), Refusal::fragmented},
      {"an apID between a fragment and its media data",
       join({ftyp, clean, atom("moof", {atom("mfhd", zeros(8))}), apID(), atom("mdat", zeros(8))}),
       Refusal::fragmented},
      {"an apID inside the last fragment", join({ftyp, clean, fragment(apID())}),
       Refusal::fragmented},
      {"an apID inside the last fragment's media data",
       join({ftyp, clean, atom("moof", {atom("mfhd", zeros(8))}), atom("mdat", apID())}),
       Refusal::fragmented},
      {"no purchase data", join({ftyp, clean, fragment(), fragmentIndex()}), Refusal::none},
      {"purchase data only after the index",
       join({ftyp, clean, fragment(), fragmentIndex(), atom("udta", {apID()})}), Refusal::none},
      {"purchase data only after the last media data",
       join({ftyp, clean, fragment(), atom("udta", {apID()})}), Refusal::none},
      {"a fragment that is not at the top level is none",
       join({ftyp, movie(join({title(), apID()})), atom("free", {fragment()}),
             atom("mdat", zeros(8))}),
       Refusal::none},
      {"purchase data before media data, with no fragment",
       join({ftyp, bought, atom("mdat", zeros(8))}), Refusal::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const build::Conversion info = build::convert(c.input, false);
    EXPECT_EQ(info.output, c.input) << "information mode lists it as ever";
    EXPECT_EQ(info.trace.find("Fragmented"), std::string::npos);

    const build::Conversion out = build::convert(c.input, true);
    EXPECT_EQ(out.refusal, c.refusal) << out.trace;
    if (c.refusal == Refusal::fragmented) {
      EXPECT_EQ(out.count, 0u);
      EXPECT_TRUE(endsWith(out.trace, kFragmentedMessage)) << out.trace;
      EXPECT_EQ(out.purchaseTypesDropped, varnok::kPurchaseApID) << "what the file carries";
      EXPECT_EQ(out.purchaseTypesLeft, 0u);
    } else {
      EXPECT_NE(out.count, 0u) << out.trace;
      EXPECT_EQ(out.trace.find("Fragmented"), std::string::npos);
    }
  }
}

TEST(Fragments, TheEarlierRefusalsComeFirst) {
  const Blob ftyp = build::ftyp("M4A ");
  // An apID after an item whose size is 0 is left in a raw run; a drms atom marks a protected
  // file. Either is refused as before, with the fragments after both.
  const Blob leftover =
      join({ftyp, movie(join({apID(), build::atomSized("trkn", 0, zeros(8)), apID()})), fragment(),
            fragmentIndex()});
  const build::Conversion left = build::convert(leftover, true);
  EXPECT_EQ(left.refusal, Refusal::leftover);
  EXPECT_TRUE(
      endsWith(left.trace, "\nPurchase data remains where it cannot be removed - aborting...\n"));
  EXPECT_EQ(left.trace.find("Fragmented"), std::string::npos);

  const Blob protectedFile =
      join({ftyp, movie(apID()), atom("drms", zeros(8)), fragment(), fragmentIndex()});
  EXPECT_EQ(build::convert(protectedFile, true).refusal, Refusal::drm);

  // The chunk offset tables are looked at after the fragments: one that is missing is told only
  // of a file that passes.
  const Blob noTable = join({ftyp, atom("moov", {atom("udta", {apID()})}), fragment()});
  EXPECT_EQ(build::convert(noTable, true).refusal, Refusal::fragmented);
  const Blob noTableClean = join({ftyp, atom("moov", Blob{}), fragment()});
  EXPECT_EQ(build::convert(noTableClean, true).refusal, Refusal::noChunkOffsets);
}

TEST(Fragments, TheRefusedConversionStillListsThePatchInPlace) {
  // A patch in place moves nothing: it takes the edits of the refused conversion.
  const Blob input =
      join({build::ftyp("M4A "), movie(join({title(), apID()})), fragment(), fragmentIndex()});
  varnok::EditList edits;
  varnok::ConversionOptions options;
  options.outputMode = true;
  options.edits = &edits;
  Blob output(input.size());
  const varnok::ConversionReport report = varnok::convertFile(options, input, output);
  EXPECT_EQ(report.refusal, Refusal::fragmented);
  ASSERT_EQ(edits.count, 1u);
  EXPECT_EQ(edits.edits[0].kind, varnok::EditKind::freeSpace);
  EXPECT_EQ(edits.edits[0].offset, build::findAtom(input, "apID"));
  EXPECT_EQ(edits.edits[0].length, apID().size());
}

}  // namespace
