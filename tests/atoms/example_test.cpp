// The 256-byte example file through the whole driver, in both modes, against golden texts.
#include <gtest/gtest.h>

#include "app/driver.h"
#include "tests/support/atom_builder.h"
#include "tests/support/fake_platform.h"
#include "tests/support/golden.h"

namespace {

using build::Blob;
using build::readAt;

void runWith(std::vector<const char*> args) {
  args.insert(args.begin(), "varnok");
  varnok::runDriver(static_cast<int>(args.size()), const_cast<char**>(args.data()));
}

TEST(ExampleFile, InformationModeListsTheWholeTree) {
  fake::reset();
  fake::world().disk.entries["example.m4a"].bytes = build::exampleFile();
  runWith({"example.m4a"});
  golden::expectMatches("example_info.txt", fake::world().out);
  EXPECT_EQ(fake::world().disk.entries.size(), 1u) << "information mode creates nothing";
  EXPECT_EQ(fake::world().disk.entries["example.m4a"].bytes, build::exampleFile());
}

TEST(ExampleFile, OutputModeScrubsAndRepairs) {
  fake::reset();
  fake::world().disk.entries["example.m4a"].bytes = build::exampleFile();
  runWith({"example.m4a", "clean.m4a"});
  golden::expectMatches("example_output.txt", fake::world().out);
  EXPECT_EQ(fake::world().disk.entries["example.m4a"].bytes, build::exampleFile())
      << "input untouched";

  const Blob& out = fake::world().disk.entries["clean.m4a"].bytes;
  ASSERT_EQ(out.size(), 225u);
  EXPECT_EQ(readAt(out, 32), 176u);              // moov
  EXPECT_EQ(readAt(out, 180), 28u);              // udta
  EXPECT_EQ(readAt(out, 188), 20u);              // meta
  EXPECT_EQ(readAt(out, 200), 8u);               // ilst, now empty
  EXPECT_EQ(readAt(out, 40 + 16), 0xC28155C0u);  // mvhd modification time
  EXPECT_EQ(readAt(out, 156 + 16), 247u - 31u);  // both chunk offsets follow the audio
  EXPECT_EQ(readAt(out, 156 + 20), 251u - 31u);
  // Everything else is the input with the purchase atom cut out.
  Blob expected = build::exampleFile();
  expected.erase(expected.begin() + 208, expected.begin() + 239);
  for (std::size_t at : {32u, 180u, 188u, 200u, 56u, 172u, 176u}) {
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(at),
              out.begin() + static_cast<std::ptrdiff_t>(at) + 4,
              expected.begin() + static_cast<std::ptrdiff_t>(at));
  }
  EXPECT_EQ(out, expected);
}

}  // namespace
