#include <gtest/gtest.h>

#include <string>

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
