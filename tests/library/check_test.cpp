// The check on the fake platform's disk: what each kind of file is found to be, and that it
// reads the metadata only, never writing anything.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/library/job_fixture.h"

namespace {

using namespace jobtest;

// The song with another major brand.
Blob withBrand(Blob file, const char (&brand)[5]) {
  std::memcpy(file.data() + 8, brand, 4);
  return file;
}

// Each kind of file, and the check's verdict: what it carries, or that it is no file the tool
// takes. The same refusals as a copy's and a patch's, but a file that carries purchase data
// is told so (it is no refusal here), and nothing is changed or created.
TEST(LibraryCheck, WhatEachKindOfFileIsFoundToBe) {
  const struct {
    const char* name;
    Blob song;
    const char* line;
  } cases[] = {
      {"a purchased song", purchasedSong(), "purchase data lib/a.m4a: apID ownr\n"},
      {"the owner's own song", song(false, 0xC0000001u), "clean lib/a.m4a\n"},
      {"a protected song", withBrand(purchasedSong(), "M4P "), "refused lib/a.m4a: protected\n"},
      {"a video", withBrand(purchasedSong(), "M4V "), "refused lib/a.m4a: video\n"},
      {"another brand", withBrand(purchasedSong(), "isom"), "refused lib/a.m4a: not an M4A file\n"},
      {"too short for a brand", Blob(6, 0), "refused lib/a.m4a: not an M4A file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setUpDisk(c.song);
    const std::optional<FileRecord> record = runOnce(LibraryMode::check);
    ASSERT_TRUE(record);
    EXPECT_EQ(varnok::recordLine(*record, LibraryMode::check), c.line);
    EXPECT_EQ(fake::world().disk.entries.at(kSong).bytes, c.song) << "the check writes nothing";
    EXPECT_EQ(othersOnDisk(), std::vector<std::string>{});
    EXPECT_EQ(fake::world().disk.handlesOpen, 0);
  }
  fake::reset();
}

}  // namespace
