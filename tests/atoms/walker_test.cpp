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

// The header length of each type whose header is longer than 8 bytes, and of one that is not.
struct HeaderOf {
  const char* type;
  std::uint32_t header;
};
constexpr HeaderOf kHeaders[] = {
    {"stsd", 16}, {"mp4a", 36}, {"alac", 36}, {"meta", 12}, {"moov", 8}};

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

TEST(WalkAtoms, HeaderLengthsByType) {
  for (const HeaderOf& c : kHeaders) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(varnok::headerLength(build::readAt(text(c.type), 0)), c.header);
  }
}

// How a line of the trace is checked: the whole line, its start, or a part of it.
enum class Match { whole, start, part };

struct LineCheck {
  std::size_t line;
  Match match;
  std::string text;
};

// A region walked at `depth` in information mode: its trace has exactly `lines` lines, each
// check holds, and no line holds `nowhere`.
struct TraceCase {
  std::string name;
  Blob region;
  std::uint32_t depth = 0;
  std::size_t lines = 0;
  std::vector<LineCheck> checks;
  std::string nowhere;
};

std::vector<TraceCase> traceCases() {
  std::vector<TraceCase> cases;
  for (std::size_t n = 1; n <= 7; ++n) {
    cases.push_back({"a short region of " + std::to_string(n) + " bytes is one raw run",
                     Blob(n, 0x61),
                     0,
                     1,
                     {{0, Match::part, "[" + std::to_string(n) + " bytes]"}}});
  }
  cases.push_back({"an empty region prints nothing", Blob{}, 0, 0, {}});

  // A good atom, then garbage, then what would be another good atom: the second stays raw.
  cases.push_back({"unrecognised bytes end the region as one run",
                   join({atom("free", Blob{1, 2}), Blob{0, 0, 0, 3}, atom("skip", Blob{})}),
                   0,
                   3,
                   {{0, Match::whole, "{ 0:1 }        0/0       :| [free] size = 10"},
                    {1, Match::whole, "{ 1:1 }        8/8       :| | [2 bytes]:01 02 "},
                    {2, Match::whole, "{ 0:2 }       10/10      :| [12 bytes]:..skip"}}});
  cases.push_back({"leaf content that looks like atoms is walked",
                   atom("free", {atom("abcd", text("wxyz")), Blob{9}}),
                   0,
                   4,
                   {{1, Match::whole, "{ 1:1 }        8/8       :| | [abcd] size = 12"},
                    {2, Match::whole, "{ 2:1 }       16/16      :| | | [4 bytes]:wxyz"},
                    {3, Match::whole, "{ 1:2 }       20/20      :| | [1 bytes]:09 "}}});

  // The content line starts right after the header.
  for (const auto& [type, header] : kHeaders) {
    cases.push_back({std::string(type) + "'s content starts after its header",
                     atom(type, join({zeros(header - 8), atom("free", Blob{})})),
                     0,
                     2,
                     {{1, Match::part, " " + std::to_string(header) + "/"},
                      {1, Match::part, "[free] size = 8"}}});
  }
  // An atom shorter than its header is copied whole as its header, with no content line; the
  // atom after it is still walked.
  for (const auto& [type, size] : {std::pair{"stsd", 8u},
                                   {"stsd", 15u},
                                   {"mp4a", 35u},
                                   {"mp4a", 20u},
                                   {"alac", 35u},
                                   {"meta", 11u},
                                   {"meta", 8u}}) {
    cases.push_back(
        {std::string(type) + " of " + std::to_string(size) + " bytes, shorter than its header",
         join({atom(type, Blob(size - 8, 0x01)), atom("free", Blob{})}),
         0,
         2,
         {{1, Match::part, "[free]"}}});
  }

  // Seventeen nested atoms: levels 0 to 15 are listed, the innermost region is copied as is.
  Blob nest = atom("free", text("deep"));
  for (int i = 0; i < 16; ++i) nest = atom("nest", nest);
  cases.push_back({"regions at depth 16 are copied without a trace",
                   nest,
                   0,
                   16,
                   {{15, Match::start, "{15:1 }"}},
                   "deep"});
  // Asked to walk at depth 16 directly: one verbatim copy, nothing printed.
  cases.push_back({"a walk at depth 16 prints nothing", atom("free", Blob{1}), 16, 0, {}});

  cases.push_back(
      {"loop indices and offsets count from the file start",
       atom("moov", {atom("aaaa", Blob{}), atom("bbbb", Blob{}), atom("cccc", Blob{7})}),
       0,
       5,
       {{1, Match::whole, "{ 1:1 }        8/8       :| | [aaaa] size = 8"},
        {2, Match::whole, "{ 1:2 }       16/16      :| | [bbbb] size = 8"},
        {3, Match::whole, "{ 1:3 }       24/24      :| | [cccc] size = 9"},
        {4, Match::whole, "{ 2:1 }       32/32      :| | | [1 bytes]:07 "}}});

  // 0xA9 prints as the sign in UTF-8; the rest of the line is as for any other type, and the
  // file keeps its byte.
  cases.push_back({"type byte 0xA9 prints as the copyright sign",
                   withType(atom("xnam", Blob{}), {0xA9, 'n', 'a', 'm'}),
                   0,
                   1,
                   {{0, Match::whole, "{ 0:1 }        0/0       :| [\xC2\xA9nam] size = 8"}}});
  // The longest line there is: the deepest level listed and a type of four such bytes.
  std::string bars;
  for (int level = 0; level <= 15; ++level) bars += "| ";
  cases.push_back(
      {"the longest line: the deepest level listed, four 0xA9 bytes",
       withType(atom("xxxx", Blob{1}), {0xA9, 0xA9, 0xA9, 0xA9}),
       15,
       1,
       {{0, Match::whole,
         "{15:1 }        0/0       :" + bars + "[\xC2\xA9\xC2\xA9\xC2\xA9\xC2\xA9] size = 9"}}});
  return cases;
}

TEST(WalkAtoms, EachRegionIsTracedAndCopiedExactly) {
  for (const TraceCase& c : traceCases()) {
    SCOPED_TRACE(c.name);
    const Walk w = walk(c.region, c.depth);
    ASSERT_EQ(w.lines.size(), c.lines);
    for (const LineCheck& check : c.checks) {
      const std::string& line = w.lines[check.line];
      switch (check.match) {
        case Match::whole:
          EXPECT_EQ(line, check.text);
          break;
        case Match::start:
          EXPECT_EQ(line.substr(0, check.text.size()), check.text);
          break;
        case Match::part:
          EXPECT_NE(line.find(check.text), std::string::npos) << line;
          break;
      }
    }
    if (!c.nowhere.empty()) {
      for (const std::string& line : w.lines) EXPECT_EQ(line.find(c.nowhere), std::string::npos);
    }
    // Information mode copies every region exactly, at every depth.
    EXPECT_EQ(w.count, c.region.size());
    EXPECT_EQ(w.outputPos, c.region.size());
    EXPECT_EQ(w.output, c.region);
  }
}

}  // namespace
