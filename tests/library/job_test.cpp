// One file's job on the fake platform's disk in every mode: every call of a check, a copy
// and a patch failed in turn, and Ctrl+C raised before each, with what the disk holds
// afterwards and who owns it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/library/job_fixture.h"

namespace {

using namespace jobtest;

TEST(LibraryJob, CleanRunsOnTheDisk) {
  const Blob song = purchasedSong();
  const Reference check = cleanRun(LibraryMode::check, song);
  ASSERT_TRUE(check.record);
  EXPECT_EQ(varnok::recordLine(*check.record, LibraryMode::check),
            "purchase data lib/a.m4a: apID ownr\n");
  EXPECT_EQ(check.disk.entries.at(kSong).bytes, song);
  const auto read = std::count_if(check.disk.calls.begin(), check.disk.calls.end(),
                                  [](const std::string& c) { return c.rfind("readAt", 0) == 0; });
  EXPECT_GT(read, 0);
  EXPECT_EQ(std::count(check.disk.calls.begin(), check.disk.calls.end(), "readAt 4000 3000"), 0)
      << "a check never reads the media data";

  const Reference into = cleanRun(LibraryMode::into, song);
  ASSERT_TRUE(into.record);
  ASSERT_EQ(into.record->outcome, Outcome::scrubbed)
      << varnok::recordLine(*into.record, LibraryMode::into);
  const fake::DiskEntry& copy = into.disk.entries.at(kCopy);
  const fake::DiskEntry& original = into.disk.entries.at(kSong);
  EXPECT_EQ(copy.bytes.size(), into.record->bytesAfter);
  EXPECT_LT(copy.bytes.size(), song.size());
  EXPECT_FALSE(holds(copy.bytes, "apID"));
  EXPECT_FALSE(holds(copy.bytes, "jane@example.x"));
  EXPECT_EQ(copy.modified, original.modified) << "the copy keeps the original's times";
  EXPECT_EQ(copy.accessed, original.accessed);
  EXPECT_EQ(copy.mode, 0444u);
  EXPECT_EQ(original.bytes, song);
  EXPECT_TRUE(into.disk.entries.at("/out/sub").folder);

  const Reference patch = cleanRun(LibraryMode::inPlace, song);
  ASSERT_TRUE(patch.record);
  EXPECT_EQ(varnok::recordLine(*patch.record, LibraryMode::inPlace),
            "scrubbed lib/a.m4a: apID ownr removed\n");
  const fake::DiskEntry& patched = patch.disk.entries.at(kSong);
  EXPECT_EQ(patched.bytes.size(), song.size());
  EXPECT_FALSE(holds(patched.bytes, "apID"));
  EXPECT_FALSE(holds(patched.bytes, "jane@example.x")) << "the content zeroed";
  EXPECT_EQ(patched.mode, 0444u) << "read-only again";
  EXPECT_NE(patched.modified, 200) << "the time the writes gave it, which backups see";
  EXPECT_EQ(std::count(patch.disk.calls.begin(), patch.disk.calls.end(), "setTimes"), 0);

  const Reference kept = cleanRun(LibraryMode::inPlace, song, true);
  ASSERT_TRUE(kept.record);
  EXPECT_EQ(varnok::recordLine(*kept.record, LibraryMode::inPlace),
            "scrubbed lib/a.m4a: apID ownr removed\n");
  EXPECT_EQ(kept.disk.entries.at(kSong).bytes, patched.bytes);
  EXPECT_EQ(kept.disk.entries.at(kSong).modified, 200) << "its times put back";
  EXPECT_EQ(kept.disk.entries.at(kSong).accessed, 100);
  for (const Reference* r : {&check, &into, &patch, &kept}) EXPECT_EQ(r->disk.handlesOpen, 0);
}

// Who owns what a job leaves, as the system's status reports it. A check, a copy and a patch
// leave the song's owner and group as they are: the patch writes into the file itself, where
// a new file put in its place would belong to the user who runs the job. (What the job
// creates is its maker's: the platform has no call that would give ownership away, and the
// fake disk gives it so itself, so no row here could fail for it.)
TEST(LibraryJob, OwnerAndGroupOfWhatAJobLeaves) {
  struct OwnershipCase {
    const char* name;
    LibraryMode mode;
    const char* path;
    std::uint32_t owner;
    std::uint32_t group;
  };
  const OwnershipCase cases[] = {
      {"the check leaves the song's", LibraryMode::check, kSong, kSongOwner, kSongGroup},
      {"the copy leaves the song's", LibraryMode::into, kSong, kSongOwner, kSongGroup},
      {"the patch keeps the song's", LibraryMode::inPlace, kSong, kSongOwner, kSongGroup},
  };
  const Blob song = purchasedSong();
  for (const OwnershipCase& c : cases) {
    SCOPED_TRACE(c.name);
    setUpDisk(song);
    const std::optional<FileRecord> record = runOnce(c.mode);
    ASSERT_TRUE(record);
    EXPECT_NE(record->outcome, Outcome::failed) << varnok::recordLine(*record, c.mode);
    varnok::platform::FileStatus status;
    ASSERT_FALSE(varnok::platform::pathStatus(c.path, status));
    EXPECT_EQ(status.owner, c.owner);
    EXPECT_EQ(status.group, c.group);
  }
  fake::reset();
}

// Every call of the run fails in turn. Whatever fails, the original is as it was (in place: each
// byte old or patched, its bits and times put back, and the next run completes it), the copy
// exists whole or not at all, no temporary file or folder made for it is left, and every
// handle is closed.
TEST(LibraryJob, EachCallFailedInTurn) {
  const Blob song = purchasedSong();
  struct Run {
    LibraryMode mode;
    bool keepTimes;
  };
  for (const Run run : {Run{LibraryMode::check, false}, Run{LibraryMode::into, false},
                        Run{LibraryMode::inPlace, false}, Run{LibraryMode::inPlace, true}}) {
    const LibraryMode mode = run.mode;
    const Reference reference = cleanRun(mode, song, run.keepTimes);
    ASSERT_GT(reference.calls, 3u);
    for (std::size_t n = 1; n <= reference.calls; ++n) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) +
                   (run.keepTimes ? " keeping times" : "") + ", failed call " + std::to_string(n) +
                   ": " + reference.disk.calls[n - 1]);
      setUpDisk(song);
      fake::world().disk.failCall = static_cast<int>(n);
      const std::optional<FileRecord> record = runOnce(mode, run.keepTimes);
      ASSERT_TRUE(record) << "a failure is reported";
      EXPECT_EQ(fake::world().disk.handlesOpen, 0);
      const fake::DiskEntry& file = fake::world().disk.entries.at(kSong);
      EXPECT_EQ(file.owner, kSongOwner) << "the original's owner and group, whatever fails";
      EXPECT_EQ(file.group, kSongGroup);
      if (record->outcome == Outcome::failed) {
        EXPECT_EQ(varnok::recordLine(*record, mode).find("failed lib/a.m4a: "), 0u)
            << varnok::recordLine(*record, mode);
      } else {
        // A call whose failure changes nothing: the clean run's answer.
        EXPECT_EQ(record->outcome, reference.record->outcome);
      }
      switch (mode) {
        case LibraryMode::check:
          EXPECT_EQ(file.bytes, song);
          EXPECT_EQ(othersOnDisk(), std::vector<std::string>{});
          break;
        case LibraryMode::into: {
          EXPECT_EQ(file.bytes, song);
          const std::vector<std::string> others = othersOnDisk();
          if (record->outcome == Outcome::scrubbed) {
            EXPECT_EQ(others, (std::vector<std::string>{"/out/sub", kCopy}));
            const fake::DiskEntry& copy = fake::world().disk.entries.at(kCopy);
            EXPECT_EQ(copy.bytes, reference.disk.entries.at(kCopy).bytes);
            EXPECT_EQ(copy.owner, kRunOwner);
            EXPECT_EQ(copy.group, kRunGroup);
          } else {
            // The folder made for the copy goes with it, unless the removal itself failed.
            const bool removalFailed =
                reference.disk.calls.size() >= n &&
                fake::world().disk.calls[n - 1].rfind("removeEmptyFolder", 0) == 0;
            EXPECT_TRUE(others.empty() ||
                        (removalFailed && others == std::vector<std::string>{"/out/sub"}))
                << (others.empty() ? "" : others.back());
          }
          break;
        }
        case LibraryMode::inPlace: {
          const Blob& patched = reference.disk.entries.at(kSong).bytes;
          EXPECT_TRUE(eachByteOldOrNew(file.bytes, song, patched));
          if (record->outcome == Outcome::scrubbed) {
            EXPECT_EQ(file.bytes, patched);
          }
          const std::string& failed = fake::world().disk.calls[n - 1];
          const bool putBack =
              failed.rfind("setTimes", 0) == 0 || failed.rfind("restoreMode", 0) == 0;
          if (putBack) {
            // The file is scrubbed: the line says so, and what was not put back.
            EXPECT_EQ(record->outcome, Outcome::scrubbed);
            EXPECT_EQ(file.bytes, patched);
            EXPECT_EQ(varnok::recordLine(*record, mode),
                      std::string("scrubbed lib/a.m4a: apID ownr removed; ") +
                          (failed.rfind("setTimes", 0) == 0 ? "times" : "permission bits") +
                          " not kept: Injected failure\n");
          } else if (record->outcome == Outcome::failed && !run.keepTimes) {
            EXPECT_TRUE(record->reason.find("not kept") == std::string::npos) << record->reason;
          }
          if (run.keepTimes && failed.rfind("setTimes", 0) != 0) {
            EXPECT_EQ(file.modified, 200) << "the times put back after a failure too";
          }
          if (!run.keepTimes && file.bytes == song) {
            EXPECT_EQ(file.modified, 200) << "a file not written keeps its time";
          }
          EXPECT_EQ(file.mode, 0444u);
          EXPECT_EQ(othersOnDisk(), std::vector<std::string>{});
          // The next run, with nothing failing, leaves the file as one clean run does.
          fake::world().disk.failCall = 0;
          const std::optional<FileRecord> again = runOnce(mode, run.keepTimes);
          ASSERT_TRUE(again);
          EXPECT_EQ(fake::world().disk.entries.at(kSong).bytes, patched);
          break;
        }
      }
    }
  }
  fake::reset();
}

// Ctrl+C as each call is made (seen by the checks after it). A file is left as it was and not
// reported, or its job goes on to its end, and nothing in between is left on the disk.
TEST(LibraryJob, CtrlCBeforeEachCall) {
  const Blob song = purchasedSong();
  for (const LibraryMode mode : {LibraryMode::check, LibraryMode::into, LibraryMode::inPlace}) {
    const Reference reference = cleanRun(mode, song);
    for (std::size_t n = 1; n <= reference.calls; ++n) {
      SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + ", Ctrl+C before call " +
                   std::to_string(n) + ": " + reference.disk.calls[n - 1]);
      setUpDisk(song);
      fake::world().disk.interruptAt = static_cast<int>(n);
      const std::optional<FileRecord> record = runOnce(mode);
      EXPECT_EQ(fake::world().disk.handlesOpen, 0);
      const Blob& now = fake::world().disk.entries.at(kSong).bytes;
      // Ctrl+C that comes before the call that first makes the result (the copy's rename, the
      // patch's first write) leaves the file alone; from that call on, the job finishes.
      if (mode != LibraryMode::check) {
        const std::string first = mode == LibraryMode::into ? "renameNoReplace" : "writeAt";
        const auto writing =
            std::find_if(reference.disk.calls.begin(), reference.disk.calls.end(),
                         [&](const std::string& c) { return c.rfind(first, 0) == 0; });
        ASSERT_NE(writing, reference.disk.calls.end());
        const auto firstWrite =
            static_cast<std::size_t>(writing - reference.disk.calls.begin()) + 1;
        EXPECT_EQ(record.has_value(), n >= firstWrite);
      }
      if (!record) {
        EXPECT_EQ(now, song) << "left as it was";
        EXPECT_EQ(fake::world().disk.entries.at(kSong).mode, 0444u);
        EXPECT_EQ(fake::world().disk.entries.count(kCopy), 0u);
        continue;
      }
      EXPECT_EQ(record->outcome, reference.record->outcome) << "finished as without Ctrl+C";
      if (mode == LibraryMode::into) {
        EXPECT_EQ(fake::world().disk.entries.at(kCopy).bytes,
                  reference.disk.entries.at(kCopy).bytes);
      } else {
        EXPECT_EQ(now, reference.disk.entries.at(kSong).bytes);
      }
    }
  }
  fake::reset();
}

}  // namespace
