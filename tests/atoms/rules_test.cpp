// The scrubbing rules, end to end through the in-memory conversion: what is dropped, reset
// and rewritten, what the trace says about it, and that the result is exactly the file one
// would have built without the buyer's data.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "atoms/convert.h"
#include "atoms/edits.h"
#include "tests/support/atom_builder.h"
#include "tests/support/convert_run.h"

namespace {

using build::atom;
using build::Blob;
using build::join;
using build::Layout;
using build::m4a;
using build::readAt;
using build::text;
using build::zeros;

// The rule lines of a trace, but for the chunk offset capture that every file has.
std::vector<std::string> ruleLines(const std::string& trace) {
  std::vector<std::string> lines;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    // A rule line has its star right after the level and loop braces, as in "{ 4:2 } * skipping
    // [apID]...", where an atom line has blanks and byte positions, so these four characters tell
    // the two apart.
    if (line.find("} * ") != std::string::npos && line.find("saving stco") == std::string::npos)
      lines.push_back(line);
  }
  return lines;
}

// The value sits in a nested data atom, behind eight bytes of its own. With two 8-byte headers,
// item("apID", "Jane") comes to 8 + 8 + 8 + 4 = 28 bytes.
Blob item(const std::string& type, const std::string& value) {
  return atom(type, {atom("data", join({build::be32(1), zeros(4), text(value)}))});
}

// The first character of the name is a placeholder that gets overwritten, so the name must not be
// empty: xnam becomes the bytes A9 6E 61 6D.
Blob xa9(std::string type) {
  type[0] = '\xA9';
  return Blob(type.begin(), type.end());
}

// The atom is built under a dummy type first and bytes 4 to 7 are replaced afterwards, which
// leaves the size field right. The type must be four bytes long; a longer one would run into the
// size of the nested data atom at byte 8.
Blob itemBytes(const Blob& type, const std::string& value) {
  Blob a = item("xxxx", value);
  std::copy(type.begin(), type.end(), a.begin() + 4);
  return a;
}

// Inside moov (level 0) this puts udta at level 1, meta at 2, ilst at 3 and the items at 4, hence
// the "{ 4:n }" in the expected traces. The four zero bytes belong to the 12-byte header of meta;
// without them the walk would look for ilst in the wrong place.
Blob metadata(std::initializer_list<Blob> items) {
  return atom("udta", {atom("meta", {zeros(4), atom("ilst", Blob(join(items)))})});
}

// Three children stand here where a plain item has one, yet in the item list the whole counts as a
// single sibling: an apID placed after it is "{ 4:2 }". The text of mean and name follows four
// zero bytes, that of data follows eight.
Blob freeform(const std::string& name, const std::string& value) {
  return atom("----", {atom("mean", join({zeros(4), text("com.apple.iTunes")})),
                       atom("name", join({zeros(4), text(name)})),
                       atom("data", join({build::be32(1), zeros(4), text(value)}))});
}

// The extensions end up at level 7: moov 0, trak 1, mdia 2, minf 3, stbl 4, stsd 5, mp4a 6. The
// fixed fields of mp4a must add up to 28 bytes (6 + 2 + 8 + 4 + 4 + 4), which with the 8-byte atom
// header makes the 36 that the walk skips before it looks for extensions.
Blob sampleEntry(std::initializer_list<Blob> extensions) {
  // stsd (16-byte header) holding one mp4a (36-byte header) with its extension atoms.
  return atom(
      "trak",
      {atom(
          "mdia",
          {atom("minf",
                {atom("stbl", {atom("stsd", {zeros(4), build::be32(1),
                                             atom("mp4a", Blob(join({zeros(6), Blob{0, 1}, zeros(8),
                                                                     Blob{0, 2, 0, 16}, zeros(4),
                                                                     Blob{0xAC, 0x44, 0, 0},
                                                                     join(extensions)})))})})})})});
}

// One input, the file it must turn into, and the drops in the order the walk meets them. The
// expected result is given as a layout and built by the same m4a, so a parent whose size was not
// reduced by the dropped child shows up as a difference in bytes.
struct DropCase {
  const char* name;
  Layout input;
  Layout expected;  // the same file built without the purchase atoms
  std::vector<std::string> lines;
  std::uint32_t types;  // the report's bits of the types dropped
};

// The loop number in a trace line counts siblings as they stand in the input, dropped ones
// included: with apID, title and purd in the list, the drops are "{ 4:1 }" and "{ 4:3 }". At the
// top level ftyp is number 1, so an atom placed before the movie is "{ 0:2 }", and with ftyp,
// purd, media data and moov ahead of it a trailing apID is "{ 0:5 }".
TEST(ScrubbingRules, PurchaseAtomsAreDroppedWhereverTheyStand) {
  const Blob title = itemBytes(xa9("xnam"), "Song");
  const Blob esds = atom("esds", zeros(20));
  const DropCase cases[] = {
      {"apID in the item list",
       {.moovExtra = metadata({title, item("apID", "buyer@example.invalid")})},
       {.moovExtra = metadata({title})},
       {"{ 4:2 } * skipping [apID]..."},
       varnok::kPurchaseApID},
      {"apID and purd together",
       {.moovExtra = metadata(
            {item("apID", "buyer@example.invalid"), title, item("purd", "2007-05-01 10:00:00")})},
       {.moovExtra = metadata({title})},
       {"{ 4:1 } * skipping [apID]...", "{ 4:3 } * skipping [purd]..."},
       varnok::kPurchaseApID | varnok::kPurchasePurd},
      {"ownr beside apID, adjacent drops",
       {.moovExtra =
            metadata({item("ownr", "Jane Buyer"), item("apID", "buyer@example.invalid"), title})},
       {.moovExtra = metadata({title})},
       {"{ 4:1 } * skipping [ownr]...", "{ 4:2 } * skipping [apID]..."},
       varnok::kPurchaseOwnr | varnok::kPurchaseApID},
      {"pinf inside the audio sample entry, after esds",
       {.moovExtra = sampleEntry({esds, atom("pinf", text("Jane Buyer purchase info"))})},
       {.moovExtra = sampleEntry({esds})},
       {"{ 7:2 } * skipping [pinf]..."},
       varnok::kPurchasePinf},
      {"purd at the top level, before the movie",
       {.beforeMoov = item("purd", "2007-05-01")},
       {},
       {"{ 0:2 } * skipping [purd]..."},
       varnok::kPurchasePurd},
      {"items after a freeform item",
       {.moovExtra = metadata({freeform("iTunNORM", " 00000A2B"),
                               item("apID", "buyer@example.invalid"), item("ownr", "Jane Buyer")})},
       {.moovExtra = metadata({freeform("iTunNORM", " 00000A2B")})},
       {"{ 4:2 } * skipping [apID]...", "{ 4:3 } * skipping [ownr]..."},
       varnok::kPurchaseApID | varnok::kPurchaseOwnr},
      {"purchase atoms after the media data",
       {.moovExtra = metadata({title, item("apID", "buyer@example.invalid")}),
        .afterMoov = item("ownr", "Jane"),
        .mediaFirst = true},
       {.moovExtra = metadata({title}), .mediaFirst = true},
       {"{ 4:2 } * skipping [apID]...", "{ 0:4 } * skipping [ownr]..."},
       varnok::kPurchaseApID | varnok::kPurchaseOwnr},
      {"purchase atoms on both sides of the media data",
       {.beforeMoov = item("purd", "2007"),
        .afterMoov = item("apID", "buyer@example.invalid"),
        .mediaFirst = true},
       {.mediaFirst = true},
       {"{ 0:2 } * skipping [purd]...", "{ 0:5 } * skipping [apID]..."},
       varnok::kPurchasePurd | varnok::kPurchaseApID},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Blob input = m4a(c.input);
    const build::Conversion run = build::convert(input, true);
    // A count of 0 means that the conversion refused the file. An ASSERT here leaves the whole
    // test, so the cases after a refused one do not run.
    ASSERT_NE(run.count, 0u) << run.trace;
    std::vector<std::string> lines;
    // Lines of other rules are left out of this comparison, but what such a rule did to the bytes
    // would still show when the output is compared below.
    for (const std::string& line : ruleLines(run.trace)) {
      if (line.find("skipping") != std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines) << run.trace;
    EXPECT_EQ(run.output, m4a(c.expected)) << run.trace;
    EXPECT_EQ(run.purchaseTypesDropped, c.types);
    EXPECT_EQ(build::convert(input, false).purchaseTypesDropped, 0u)
        << "information mode drops nothing";
  }
}

// The input holds something for three rules at once: an apID to drop, an mvhd long enough to have
// its time reset, and a drms atom that makes a scrub refuse the file. A listing must pass over all
// three and copy the bytes as they are.
TEST(ScrubbingRules, InformationModeAppliesNoRule) {
  const Blob input = m4a({.moovExtra = join({metadata({item("apID", "a@b.invalid")}),
                                             atom("mvhd", zeros(100)), atom("drms", zeros(4))})});
  const build::Conversion run = build::convert(input, false);
  EXPECT_EQ(run.count, input.size());
  EXPECT_EQ(run.output, input);
  // The run's own view of the input is compared as well, because a rule that patched its source in
  // place could go unnoticed if only the output were checked.
  EXPECT_EQ(run.input, input) << "nothing patched";
  EXPECT_TRUE(ruleLines(run.trace).empty()) << run.trace;
  EXPECT_NE(run.trace.find("[apID] size = "), std::string::npos);
}

// The modification time of a version 0 header is at bytes 16 to 19 of the atom: 8 bytes of atom
// header, 4 of version and flags, 4 of creation time. A different fill byte in each header makes a
// write at a wrong place visible. The first trace line says "{ 1:2 }" because the built movie atom
// already has a child before the extras.
TEST(ScrubbingRules, HeadersGetTheFixedModificationTime) {
  const Blob headers = join(
      {atom("mvhd", Blob(100, 0x11)),
       atom("trak", {atom("tkhd", Blob(84, 0x22)), atom("mdia", {atom("mdhd", Blob(24, 0x33))})})});
  const Blob input = m4a({.moovExtra = headers});
  const build::Conversion run = build::convert(input, true);
  ASSERT_NE(run.count, 0u) << run.trace;
  EXPECT_EQ(ruleLines(run.trace),
            (std::vector<std::string>{"{ 1:2 } * adjusting modification date for [mvhd]",
                                      "{ 2:1 } * adjusting modification date for [tkhd]",
                                      "{ 3:1 } * adjusting modification date for [mdhd]"}));
  Blob expected = input;
  // Positions found in the input hold for the output too, since this rule overwrites four bytes
  // and moves nothing.
  for (const char* type : {"mvhd", "tkhd", "mdhd"}) {
    const std::size_t at = build::findAtom(input, type);
    build::writeAt(expected, at + 16, 0xC28155C0u);
  }
  EXPECT_EQ(run.output, expected);
  // 0xC28155C0 seconds after 1904-01-01 is 2007-05-29 04:00:00 UTC.
  EXPECT_EQ(0xC28155C0u - 2082844800u, 1180411200u);
}

// The field ends with byte 19, so 20 is the smallest atom that has all of it. At size 19 a reset
// would also write the first byte of the free atom that follows, which is why that atom is there.
TEST(ScrubbingRules, ShortHeadersAreLeftAlone) {
  struct Case {
    // Size of the whole atom, its 8-byte header included.
    std::uint32_t size;
    bool reset;
  };
  for (const Case& c : {Case{8, false}, Case{19, false}, Case{20, true}, Case{21, true}}) {
    SCOPED_TRACE(c.size);
    const Blob input =
        m4a({.moovExtra = join({atom("mdhd", Blob(c.size - 8, 0x44)), atom("free", Blob{})})});
    const build::Conversion run = build::convert(input, true);
    ASSERT_NE(run.count, 0u) << run.trace;
    EXPECT_EQ(ruleLines(run.trace).size(), c.reset ? 1u : 0u);
    Blob expected = input;
    if (c.reset) build::writeAt(expected, build::findAtom(input, "mdhd") + 16, 0xC28155C0u);
    EXPECT_EQ(run.output, expected) << "nothing written past the header";
  }
}

// The rule does not consult the version byte: the same four bytes at offset 16 are set as in a
// version 0 header, and the rest of the atom stays as it was.
TEST(ScrubbingRules, VersionOneHeadersAreOverwrittenAllTheSame) {
  Blob content(100, 0x55);
  content[0] = 1;  // version 1: bytes 16 to 19 are the low half of the creation time
  const Blob input = m4a({.moovExtra = atom("mvhd", content)});
  const build::Conversion run = build::convert(input, true);
  Blob expected = input;
  build::writeAt(expected, build::findAtom(input, "mvhd") + 16, 0xC28155C0u);
  EXPECT_EQ(run.output, expected);
}

Blob handler(const Blob& content) { return atom("hdlr", content); }

// The parent decides here: the hdlr inside meta is rewritten, the one inside mdia keeps its bytes.
// Both are in one file, so a rule that went by the type alone would add a second trace line and
// fail the test.
TEST(ScrubbingRules, MetadataHandlerIsRewrittenTrackHandlerIsNot) {
  const Blob clientHandler =
      join({Blob{0, 0, 0, 1}, text("abcdxxxxvend"), zeros(8), text("Client 7.1.2"), Blob{0}});
  const Blob trackHandler =
      join({zeros(8), text("soun"), zeros(12), text("SoundHandler"), Blob{0}});
  const Blob input =
      m4a({.moovExtra = join({atom("trak", {atom("mdia", {handler(trackHandler)})}),
                              atom("udta", {atom("meta", {zeros(4), handler(clientHandler),
                                                          atom("ilst", Blob{})})})})});
  const build::Conversion run = build::convert(input, true);
  ASSERT_NE(run.count, 0u) << run.trace;
  EXPECT_EQ(ruleLines(run.trace),
            (std::vector<std::string>{"{ 3:1 } * adjusting client version number for meta/hdlr"}));

  // The content keeps its length: 8 zeros, the 8 letters and 37 - 16 = 21 more zeros make 37 bytes
  // again. No size field or chunk offset has to change.
  const Blob rewritten = join({zeros(8), text("mdirappl"), Blob(clientHandler.size() - 16, 0)});
  Blob expected = input;
  const std::size_t meta = build::findAtom(input, "meta");
  // The search starts from meta, because the track's hdlr comes earlier in the file and would be
  // found first.
  const std::size_t at = build::findAtom(input, "hdlr", meta) + 8;
  std::copy(rewritten.begin(), rewritten.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
  EXPECT_EQ(run.output, expected);
  // The rewritten handler is whole: its size and type are still those of a handler atom.
  EXPECT_EQ(readAt(run.output, at - 8), clientHandler.size() + 8);
  EXPECT_EQ(std::string(run.output.begin() + static_cast<std::ptrdiff_t>(at) - 4,
                        run.output.begin() + static_cast<std::ptrdiff_t>(at)),
            "hdlr");
}

// The rewrite is cut to the content that the atom has. At size 20 that is 12 bytes, eight zeros
// and "mdir"; at size 8 nothing is written, yet the trace line is still printed. The fill byte
// 0x77 makes written zeros visible, and the free atom behind shows an overrun.
TEST(ScrubbingRules, ShortMetadataHandlerIsRewrittenOnlyInsideItself) {
  for (std::uint32_t size : {8u, 12u, 16u, 20u, 23u, 24u, 25u}) {
    SCOPED_TRACE(size);
    const Blob input =
        m4a({.moovExtra = atom("udta", {atom("meta", {zeros(4), handler(Blob(size - 8, 0x77)),
                                                      atom("free", text("next"))})})});
    const build::Conversion run = build::convert(input, true);
    ASSERT_NE(run.count, 0u) << run.trace;
    EXPECT_EQ(ruleLines(run.trace).size(), 1u);
    // These 17 bytes are enough for the largest case, as size 25 leaves 25 - 8 = 17 bytes of
    // content.
    const Blob full = join({zeros(8), text("mdirappl"), zeros(1)});
    Blob expected = input;
    const std::size_t at = build::findAtom(input, "hdlr") + 8;
    for (std::uint32_t i = 0; i < size - 8; ++i) expected[at + i] = full[i];
    EXPECT_EQ(run.output, expected) << "the next atom keeps its bytes";
  }
}

// A rule changes an atom's bytes in what is emitted, never in the input, and the walk of the
// atom's content reads them as changed: the headers it recognises, the runs it previews. Each
// case shows a trace line of the listing (no rule runs) that the scrub must not print, and
// the line it prints instead.
TEST(ScrubbingRules, TheWalkReadsAnAtomAsItsRuleChangedIt) {
  struct Case {
    const char* name;
    Blob atoms;            // inside moov
    const char* listed;    // in the listing's trace
    const char* scrubbed;  // in the scrub's trace, where the listing has `listed`
  };
  // In the first case the size of the inner free atom falls on bytes 16 to 19 of mvhd. Once that
  // is 0xC28155C0 it exceeds the bytes left, so the 16 bytes become a raw run. In the second the
  // handler has 8 + 4 + 12 + 16 = 40 bytes of content before and after, so the two lines differ in
  // the preview alone.
  const Case cases[] = {
      // The header's first 8 content bytes are a nested atom; the 8 after it would be one
      // too, but their first four are the modification time that the rule resets.
      {"a header whose time stood as a size",
       atom("mvhd", join({atom("abcd", Blob{}), atom("free", zeros(8))})), "[free] size = 16",
       "[16 bytes]:..free"},
      // The handler's old name is gone from the run's preview.
      {"a metadata handler's name",
       atom("udta",
            {atom("meta", join({zeros(4), atom("hdlr", join({zeros(8), text("mhlr"), zeros(12),
                                                             text("Old handler name")}))}))}),
       "[40 bytes]:..Old handler name", "[40 bytes]:..mdirappl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Blob input = m4a({.moovExtra = c.atoms});
    const build::Conversion listing = build::convert(input, false);
    const build::Conversion scrub = build::convert(input, true);
    ASSERT_NE(scrub.count, 0u) << scrub.trace;
    // The four searches go crosswise: each line must be in its own trace and absent from the
    // other. A text that both traces contain would therefore not do for a new case.
    EXPECT_NE(listing.trace.find(c.listed), std::string::npos) << listing.trace;
    EXPECT_EQ(listing.trace.find(c.scrubbed), std::string::npos) << listing.trace;
    EXPECT_EQ(scrub.trace.find(c.listed), std::string::npos) << scrub.trace;
    EXPECT_NE(scrub.trace.find(c.scrubbed), std::string::npos) << scrub.trace;
    EXPECT_TRUE(scrub.changed);
  }
}

// The drms atom is refused in output mode only, and the message must be the very end of the trace.
TEST(ScrubbingRules, ProtectedFilesAreListedButNotModified) {
  const Blob input = m4a({.moovExtra = sampleEntry({atom("drms", zeros(8))})});
  const build::Conversion info = build::convert(input, false);
  EXPECT_EQ(info.count, input.size());
  EXPECT_NE(info.trace.find("[drms] size = 16"), std::string::npos);
  // The search respects case, so the listed "[drms]" does not count as a match.
  EXPECT_EQ(info.trace.find("DRM"), std::string::npos);

  const build::Conversion out = build::convert(input, true);
  EXPECT_EQ(out.count, 0u);
  const std::string tail = "\nFile is DRM protected; such files will not be modified.\n";
  ASSERT_GE(out.trace.size(), tail.size());
  EXPECT_EQ(out.trace.substr(out.trace.size() - tail.size()), tail)
      << "refused before the chunk offsets";
  EXPECT_EQ(out.trace.find("Adjusting"), std::string::npos);
  EXPECT_EQ(out.refusal, varnok::Refusal::drm);
  EXPECT_EQ(info.refusal, varnok::Refusal::none);
}

}  // namespace

// Fragmented files: the copy refuses one when the scrub would drop bytes that its fragments'
// offsets count over, and converts one whose drops all lie after its fragments and index.
namespace {

using build::be32;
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
