/*
 * Checks the atom walker on small regions built in memory: which eight bytes count as an atom
 * header, where an atom's content starts, how deep nesting is followed, and the exact text of the
 * trace. The tests go through walk(), which calls walkAtoms in information mode and hands back its
 * count, the output position, the copied bytes and the trace split into lines. As that mode copies
 * a region unchanged whatever was recognised in it, the trace is what reveals the walker's
 * decisions, while the bytes show that nothing was lost.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "atoms/run_state.h"
#include "atoms/walker.h"
#include "tests/support/atom_builder.h"
#include "tests/support/fake_platform.h"

namespace {

using build::atom;
using build::atomSized;
using build::Blob;
using build::join;
using build::text;
using build::zeros;

// The count is what walkAtoms returns and outputPos is what it advanced by reference; in
// information mode both must equal the size of the region.
struct Walk {
  std::uint32_t count = 0;
  std::uint32_t outputPos = 0;
  std::vector<std::string> lines;
  Blob output;
};

// Walks `region` at `depth` in information mode, into an output buffer fenced by guard bytes.
Walk walk(Blob region, std::uint32_t depth = 0) {
  // The trace is collected by the fake platform, so it is reset before the walk and taken right
  // after it; otherwise lines of an earlier walk could mix in.
  fake::reset();
  varnok::RunState state;
  state.options.log.verbosity = varnok::Verbosity::trace;
  state.inputBase = region.data();
  // Eight guard bytes stand on each side, and the walker is handed just the part between them.
  Blob output(region.size() + 16, 0xEE);
  Walk w;
  w.count = varnok::walkAtoms(state, depth, region, 0,
                              varnok::MutableBytes(output.data() + 8, region.size()), w.outputPos);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(output[i], 0xEE) << "written before the output buffer";
    EXPECT_EQ(output[output.size() - 1 - i], 0xEE) << "written past the output buffer";
  }
  w.output.assign(output.begin() + 8, output.begin() + 8 + w.count);
  std::istringstream trace(fake::takeOutput());
  for (std::string line; std::getline(trace, line);) w.lines.push_back(line);
  return w;
}

// The type is patched after the atom has been built, so size and content stay as they were. It
// must be four bytes long, or it would run on into the content.
Blob withType(Blob atomBytes, std::initializer_list<std::uint8_t> type) {
  std::copy(type.begin(), type.end(), atomBytes.begin() + 4);
  return atomBytes;
}

struct RecognitionCase {
  const char* name;
  Blob region;
  bool recognised;
};

// An atom is recognised when its size lies between 8 and the bytes left and its four type bytes
// are digits, letters, blanks or 0xA9, or are four hyphens. The body makes the plain atom 12 bytes
// long, so a size field of 12 just fits and 13 does not.
TEST(WalkAtoms, RecognitionTestOnTheEightHeaderBytes) {
  const Blob body = text("\x01\x02\x03\x04");
  const RecognitionCase cases[] = {
      {"size equal to the bytes left", atom("free", body), true},
      {"size one more than the bytes left", atomSized("free", 13, body), false},
      {"size 8, empty content", atom("free", Blob{}), true},
      {"size 7", atomSized("free", 7, body), false},
      {"size 1", atomSized("free", 1, body), false},
      {"size 0 does not run to the end", atomSized("free", 0, body), false},
      {"size 0xFFFFFFFF", atomSized("free", 0xFFFFFFFFu, body), false},
      {"digits and upper case", atom("A9Z0", body), true},
      {"a blank in the type", atom("url ", body), true},
      {"an underscore in the type", atom("fr_e", body), false},
      {"a control byte in the type", withType(atom("free", body), {'f', 'r', 0x01, 'e'}), false},
      {"0xA9 leads item names", withType(atom("xnam", body), {0xA9, 'n', 'a', 'm'}), true},
      {"freeform item type", atom("----", body), true},
      {"hyphens only all four together", atom("---a", body), false},
      {"0xA9 anywhere counts", withType(atom("free", body), {'f', 0xA9, 0xA9, 'e'}), true},
      {"0xAA is outside the set", withType(atom("free", body), {0xAA, 'r', 'e', 'e'}), false},
      {"seven bytes are too short", Blob{0, 0, 0, 8, 'f', 'r', 'e'}, false},
  };
  for (const RecognitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Walk w = walk(c.region);
    ASSERT_FALSE(w.lines.empty());
    // An atom line contains " size = ", while a raw run says "[n bytes]", so the first line tells
    // how the region was taken.
    EXPECT_EQ(w.lines[0].find(" size = ") != std::string::npos, c.recognised) << w.lines[0];
    if (!c.recognised) {
      EXPECT_EQ(w.lines.size(), 1u) << "the whole region is one raw run";
      EXPECT_NE(w.lines[0].find("[" + std::to_string(c.region.size()) + " bytes]"),
                std::string::npos);
    }
    // Whatever it recognised, information mode copies the region exactly.
    EXPECT_EQ(w.count, c.region.size());
    EXPECT_EQ(w.outputPos, c.region.size());
    EXPECT_EQ(w.output, c.region);
  }
}

// Fewer than eight bytes cannot hold a size and a type. An empty region prints no line at all.
TEST(WalkAtoms, ShortRegionsAreOneRawRun) {
  for (std::size_t n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    const Walk w = walk(Blob(n, 0x61));
    ASSERT_EQ(w.lines.size(), 1u);
    EXPECT_NE(w.lines[0].find("[" + std::to_string(n) + " bytes]"), std::string::npos);
    EXPECT_EQ(w.output, Blob(n, 0x61));
  }
  EXPECT_TRUE(walk(Blob{}).lines.empty());
}

// At offset 10 the walker reads size 3 and, as the type, the size field 00 00 00 08 of the skip
// atom, and both fail the test. The run then takes the 4 + 8 = 12 bytes to the end of the region
// instead of trying again further on.
TEST(WalkAtoms, UnrecognisedBytesEndTheRegionAsOneRun) {
  // A good atom, then garbage, then what would be another good atom: the second stays raw.
  const Blob region = join({atom("free", Blob{1, 2}), Blob{0, 0, 0, 3}, atom("skip", Blob{})});
  const Walk w = walk(region);
  ASSERT_EQ(w.lines.size(), 3u);
  EXPECT_EQ(w.lines[0], "{ 0:1 }        0/0       :| [free] size = 10");
  EXPECT_EQ(w.lines[1], "{ 1:1 }        8/8       :| | [2 bytes]:01 02 ");
  EXPECT_EQ(w.lines[2], "{ 0:2 }       10/10      :| [12 bytes]:..skip");
  EXPECT_EQ(w.output, region);
}

// No list of container types is consulted: the 13 content bytes of free start with a valid header,
// so they are walked as a 12-byte abcd atom at offset 8 and a 1-byte run at offset 20.
TEST(WalkAtoms, LeafContentThatLooksLikeAtomsIsWalked) {
  const Blob region = atom("free", {atom("abcd", text("wxyz")), Blob{9}});
  const Walk w = walk(region);
  ASSERT_EQ(w.lines.size(), 4u);
  EXPECT_EQ(w.lines[1], "{ 1:1 }        8/8       :| | [abcd] size = 12");
  EXPECT_EQ(w.lines[2], "{ 2:1 }       16/16      :| | | [4 bytes]:wxyz");
  EXPECT_EQ(w.lines[3], "{ 1:2 }       20/20      :| | [1 bytes]:09 ");
  EXPECT_EQ(w.output, region);
}

TEST(WalkAtoms, HeaderLengthsByType) {
  struct Case {
    const char* type;
    std::uint32_t header;
  };
  for (const Case& c :
       {Case{"stsd", 16}, Case{"mp4a", 36}, Case{"alac", 36}, Case{"meta", 12}, Case{"moov", 8}}) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(varnok::headerLength(build::readAt(text(c.type), 0)), c.header);
    // The content line starts right after the header.
    const Blob region = atom(c.type, join({zeros(c.header - 8), atom("free", Blob{})}));
    const Walk w = walk(region);
    ASSERT_GE(w.lines.size(), 2u);
    // The leading blank pins the whole number, so that " 8/" cannot match inside a longer
    // position.
    EXPECT_NE(w.lines[1].find(" " + std::to_string(c.header) + "/"), std::string::npos)
        << w.lines[1];
    EXPECT_NE(w.lines[1].find("[free] size = 8"), std::string::npos) << w.lines[1];
    EXPECT_EQ(w.output, region);
  }
}

// The header length is clipped to the size of the atom: an stsd of 15 bytes is copied whole as
// header and has no content left to list. Taking the full 16 would swallow the first byte of the
// atom behind it.
TEST(WalkAtoms, AtomShorterThanItsHeaderIsCopiedWholeAsItsHeader) {
  struct Case {
    const char* type;
    std::uint32_t size;
  };
  for (const Case& c : {Case{"stsd", 8}, Case{"stsd", 15}, Case{"mp4a", 35}, Case{"mp4a", 20},
                        Case{"alac", 35}, Case{"meta", 11}, Case{"meta", 8}}) {
    SCOPED_TRACE(std::string(c.type) + " of " + std::to_string(c.size));
    // The atom is followed by another, which must still be walked after it.
    const Blob region = join({atom(c.type, Blob(c.size - 8, 0x01)), atom("free", Blob{})});
    const Walk w = walk(region);
    ASSERT_EQ(w.lines.size(), 2u) << "no content line for the clipped atom";
    EXPECT_NE(w.lines[1].find("[free]"), std::string::npos);
    EXPECT_EQ(w.output, region);
  }
}

TEST(WalkAtoms, RegionsAtDepthSixteenAreCopiedWithoutTrace) {
  // Seventeen nested atoms: levels 0 to 15 are listed, the innermost region is copied as is.
  Blob inner = atom("free", text("deep"));
  // Sixteen nest atoms fill levels 0 to 15, which puts free in a region of depth 16, where the
  // bytes are copied with no line printed.
  for (int i = 0; i < 16; ++i) inner = atom("nest", inner);
  const Walk w = walk(inner);
  ASSERT_EQ(w.lines.size(), 16u);
  EXPECT_EQ(w.lines[15].substr(0, 7), "{15:1 }");
  for (const std::string& line : w.lines) EXPECT_EQ(line.find("deep"), std::string::npos);
  EXPECT_EQ(w.output, inner);

  // Asked to walk at depth 16 directly: one verbatim copy, nothing printed.
  const Walk deep = walk(atom("free", Blob{1}), 16);
  EXPECT_TRUE(deep.lines.empty());
  EXPECT_EQ(deep.count, 9u);
}

// The loop number starts again at 1 in a new region, while positions keep counting from the start
// of the file: 8, 16 and 24 for the children and 32 for the last one's content.
TEST(WalkAtoms, LoopIndicesAndOffsetsCountFromTheFileStart) {
  const Blob region =
      atom("moov", {atom("aaaa", Blob{}), atom("bbbb", Blob{}), atom("cccc", Blob{7})});
  const Walk w = walk(region);
  ASSERT_EQ(w.lines.size(), 5u);
  EXPECT_EQ(w.lines[1], "{ 1:1 }        8/8       :| | [aaaa] size = 8");
  EXPECT_EQ(w.lines[2], "{ 1:2 }       16/16      :| | [bbbb] size = 8");
  EXPECT_EQ(w.lines[3], "{ 1:3 }       24/24      :| | [cccc] size = 9");
  EXPECT_EQ(w.lines[4], "{ 2:1 }       32/32      :| | | [1 bytes]:07 ");
}

TEST(WalkAtoms, TypeByteA9PrintsAsTheCopyrightSign) {
  // 0xA9 prints as the sign in UTF-8; the rest of the line is as for any other type.
  const Blob region = withType(atom("xnam", Blob{}), {0xA9, 'n', 'a', 'm'});
  const Walk w = walk(region);
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_EQ(w.lines[0], "{ 0:1 }        0/0       :| [\xC2\xA9nam] size = 8");
  EXPECT_EQ(w.output, region) << "the file keeps its byte";

  // The longest line there is: the deepest level listed and a type of four such bytes.
  const Walk deep = walk(withType(atom("xxxx", Blob{1}), {0xA9, 0xA9, 0xA9, 0xA9}), 15);
  std::string bars;
  for (int level = 0; level <= 15; ++level) bars += "| ";
  ASSERT_EQ(deep.lines.size(), 1u);
  EXPECT_EQ(deep.lines[0],
            "{15:1 }        0/0       :" + bars + "[\xC2\xA9\xC2\xA9\xC2\xA9\xC2\xA9] size = 9");
}

}  // namespace
