// The patch in place on the fake platform's disk: it changes only the file it planned, as it
// was read.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/library/job_fixture.h"

namespace {

using namespace jobtest;

// A patch that finds the file other than the plan read it, or cannot have it to itself.
TEST(LibraryJob, APatchOnlyChangesTheFileItPlannedAsItWasRead) {
  const Blob song = purchasedSong();
  const Blob patched = cleanRun(LibraryMode::inPlace, song).disk.entries.at(kSong).bytes;
  const Blob other = join({song, zeros(4)});

  // Another run patched the file while this one waited for the lock: planned again, the file
  // is clean.
  setUpDisk(song);
  fake::world().disk.patchedWhileWaiting = patched;
  std::optional<FileRecord> record = runOnce(LibraryMode::inPlace);
  ASSERT_TRUE(record);
  EXPECT_EQ(varnok::recordLine(*record, LibraryMode::inPlace), "unchanged lib/a.m4a\n");
  EXPECT_EQ(fake::world().disk.entries.at(kSong).bytes, patched);
  EXPECT_EQ(fake::world().disk.handlesOpen, 0);

  // Patched meanwhile, and the name given to another file: the patch plans the file again,
  // never the other one.
  setUpDisk(song);
  fake::DiskEntry& another = fake::world().disk.entries["/another.m4a"];
  another.bytes = song;
  another.mode = 0400;
  fake::world().disk.patchedWhileWaiting = patched;
  fake::world().disk.swapWhileWaiting = "/another.m4a";
  record = runOnce(LibraryMode::inPlace);
  ASSERT_TRUE(record);
  EXPECT_EQ(varnok::recordLine(*record, LibraryMode::inPlace),
            "failed lib/a.m4a: changed while it was being scrubbed\n");
  EXPECT_EQ(fake::world().disk.entries.at("/another.m4a").bytes, song);
  EXPECT_EQ(fake::world().disk.entries.at(kSong).bytes, song) << "the other file, untouched";
  EXPECT_EQ(fake::world().disk.handlesOpen, 0);

  // The lock still held after the wait: nothing written.
  setUpDisk(song);
  fake::world().disk.lockHeld = true;
  record = runOnce(LibraryMode::inPlace);
  ASSERT_TRUE(record);
  EXPECT_EQ(varnok::recordLine(*record, LibraryMode::inPlace),
            "failed lib/a.m4a: held by another program\n");
  EXPECT_EQ(fake::world().disk.entries.at(kSong).bytes, song);
  EXPECT_EQ(fake::world().disk.handlesOpen, 0);

  // Another file under the name as the patch opens it: neither file is touched.
  setUpDisk(song);
  fake::DiskEntry& elsewhere = fake::world().disk.entries["/private.m4a"];
  elsewhere.bytes = other;
  elsewhere.mode = 0400;
  fake::world().disk.swapBeforePatch = "/private.m4a";
  record = runOnce(LibraryMode::inPlace);
  ASSERT_TRUE(record);
  EXPECT_EQ(varnok::recordLine(*record, LibraryMode::inPlace),
            "failed lib/a.m4a: changed while it was being scrubbed\n");
  EXPECT_EQ(fake::world().disk.entries.at("/private.m4a").bytes, other);
  EXPECT_EQ(fake::world().disk.entries.at("/private.m4a").mode, 0400u);
  EXPECT_EQ(fake::world().disk.entries.at(kSong).bytes, other) << "the other file, as it was";
  EXPECT_EQ(std::count_if(fake::world().disk.calls.begin(), fake::world().disk.calls.end(),
                          [](const std::string& c) { return c.rfind("writeAt", 0) == 0; }),
            0);

  // A file system that tells no identity: the size, the time and the bytes decide.
  setUpDisk(song);
  fake::world().disk.unknownIdentity = true;
  record = runOnce(LibraryMode::inPlace);
  ASSERT_TRUE(record);
  EXPECT_EQ(varnok::recordLine(*record, LibraryMode::inPlace),
            "scrubbed lib/a.m4a: apID ownr removed\n");
  EXPECT_EQ(fake::world().disk.entries.at(kSong).bytes, patched);
  // There another file of the same bytes is told by its time.
  setUpDisk(song);
  fake::world().disk.unknownIdentity = true;
  fake::DiskEntry& copy = fake::world().disk.entries["/copy.m4a"];
  copy.bytes = song;
  copy.modified = 300;
  fake::world().disk.swapBeforePatch = "/copy.m4a";
  record = runOnce(LibraryMode::inPlace);
  ASSERT_TRUE(record);
  EXPECT_EQ(varnok::recordLine(*record, LibraryMode::inPlace),
            "failed lib/a.m4a: changed while it was being scrubbed\n");
  EXPECT_EQ(fake::world().disk.entries.at(kSong).bytes, song);
  fake::reset();
}

}  // namespace
