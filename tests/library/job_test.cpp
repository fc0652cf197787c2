// One file's plan and job on the fake platform's disk: every call of a check, a copy and a
// patch failed in turn, and Ctrl+C raised before each, with what the disk holds afterwards
// and who owns it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "atoms/convert.h"
#include "library/job.h"
#include "library/plan.h"
#include "library/report.h"
#include "platform/platform.h"
#include "tests/support/atom_builder.h"
#include "tests/support/fake_platform.h"

namespace {

using build::atom;
using build::be32;
using build::Blob;
using build::join;
using build::text;
using build::zeros;
using varnok::FileRecord;
using varnok::LibraryMode;
using varnok::Outcome;

// A song as stores lay it out: ftyp, moov (a header modified at `modified`, a track whose table
// points into the media data, and in the item list a title, `more` and, when `purchased`, the
// buyer's apID and ownr), mdat.
Blob song(bool purchased, std::uint32_t modified, const Blob& more = {}) {
  const Blob title =
      join({atom("\xA9nam", {atom("data", join({zeros(8), text("A Song")}))}), more});
  const Blob items =
      purchased
          ? join({title, atom("apID", {atom("data", join({zeros(8), text("jane@example.x")}))}),
                  atom("ownr", {atom("data", join({zeros(8), text("Jane Buyer")}))})})
          : title;
  const Blob mvhd =
      join({zeros(4), be32(0xC0000000u), be32(modified), be32(600), be32(6000), zeros(80)});
  const auto moovWith = [&](std::uint32_t offset) {
    return atom("moov", {atom("mvhd", mvhd), atom("trak", {build::stco({offset})}),
                         atom("udta", {atom("meta", join({zeros(4), atom("ilst", items)}))})});
  };
  const Blob head = build::ftyp("M4A ");
  const std::size_t moovSize = moovWith(0).size();
  return join({head, moovWith(static_cast<std::uint32_t>(head.size() + moovSize + 8)),
               atom("mdat", Blob(3000, 0x5A))});
}

Blob purchasedSong() { return song(true, 0xC0000001u); }

constexpr const char* kSong = "/lib/a.m4a";
constexpr const char* kCopy = "/out/sub/a.m4a";

// The song's owner and group, another user's, and those of the user who runs the job.
constexpr std::uint32_t kSongOwner = 501, kSongGroup = 20;
constexpr std::uint32_t kRunOwner = 1000, kRunGroup = 1000;

// The disk before each run: the library's folder with the song (read-only, so that a patch
// must make it writable and put that back; owned by another user than the one who runs the
// job), and --into's folder without the subfolder.
void setUpDisk(const Blob& song) {
  fake::reset();
  fake::Disk& disk = fake::world().disk;
  disk.processOwner = kRunOwner;
  disk.processGroup = kRunGroup;
  disk.entries["/lib"].folder = true;
  disk.entries["/out"].folder = true;
  fake::DiskEntry& file = disk.entries[kSong];
  file.bytes = song;
  file.mode = 0444;
  file.owner = kSongOwner;
  file.group = kSongGroup;
}

varnok::FileJob jobFor(LibraryMode mode) {
  varnok::FileJob job;
  job.path = kSong;
  job.shown = "lib/a.m4a";
  if (mode == LibraryMode::into) {
    job.output = kCopy;
    job.shownOutput = "out/sub/a.m4a";
  }
  return job;
}

std::optional<FileRecord> runOnce(LibraryMode mode, bool keepTimes = false) {
  const varnok::FileJob job = jobFor(mode);
  varnok::FilePlan plan = varnok::planFile(job, mode);
  return varnok::runJob(job, plan, mode, keepTimes);
}

bool holds(const Blob& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// The names on the disk other than the two folders and the song.
std::vector<std::string> othersOnDisk() {
  std::vector<std::string> names;
  for (const auto& [name, entry] : fake::world().disk.entries) {
    if (name != "/lib" && name != "/out" && name != kSong) names.push_back(name);
  }
  return names;
}

// Each byte of `now` is the byte of `old` or of `patched` at its place.
bool eachByteOldOrNew(const Blob& now, const Blob& old, const Blob& patched) {
  if (now.size() != old.size() || patched.size() != old.size()) return false;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i] != old[i] && now[i] != patched[i]) return false;
  }
  return true;
}

struct Reference {
  std::optional<FileRecord> record;
  fake::Disk disk;  // as the run left it
  std::size_t calls = 0;
};

Reference cleanRun(LibraryMode mode, const Blob& song, bool keepTimes = false) {
  setUpDisk(song);
  Reference reference;
  reference.record = runOnce(mode, keepTimes);
  reference.disk = fake::world().disk;
  reference.calls = reference.disk.calls.size();
  return reference;
}

// A copy reads its file once, and tells a copy that equals the file from a scrubbed one by the
// conversion's report: a song of the owner's own whose header time the scrub still fixes is
// scrubbed, though nothing is dropped and the size stays.
TEST(LibraryJob, ACopyReadsEachByteOnceAndKnowsWhatChanged) {
  struct Case {
    const char* name;
    Blob song;
    Outcome outcome;
  };
  const Case cases[] = {
      {"purchased", purchasedSong(), Outcome::scrubbed},
      {"own, another time", song(false, 0xC0000001u), Outcome::scrubbed},
      {"own, the time already fixed", song(false, 0xC28155C0u), Outcome::unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reference into = cleanRun(LibraryMode::into, c.song);
    ASSERT_TRUE(into.record);
    EXPECT_EQ(into.record->outcome, c.outcome)
        << varnok::recordLine(*into.record, LibraryMode::into);
    std::size_t read = 0;
    for (const std::string& call : into.disk.calls) {
      if (call.rfind("readAt ", 0) == 0) read += std::stoul(call.substr(call.rfind(' ') + 1));
    }
    EXPECT_EQ(read, c.song.size()) << "each byte read once";
    EXPECT_EQ(into.disk.entries.at(kSong).bytes, c.song);
  }
}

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

// Who owns what a job leaves, as the system's status reports it. A check and a patch leave
// the song's owner and group as they are: the patch writes into the file itself, where a
// new file put in its place would belong to the user who runs the job. A copy, like every
// file and folder the job creates, belongs to that user: it gives no ownership away (the
// platform has no call that would).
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
      {"the copy is its maker's", LibraryMode::into, kCopy, kRunOwner, kRunGroup},
      {"the folder made for the copy is its maker's", LibraryMode::into, "/out/sub", kRunOwner,
       kRunGroup},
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

// --- An output that exists, and what killed runs leave -----------------------------------

TEST(LibraryJob, ModificationTimesComparedAsTheTargetKeepsThem) {
  constexpr std::uint32_t kNs = 1, kNtfs = 100, kExFat = 10'000'000, kSecond = 1'000'000'000;
  constexpr std::uint32_t kFat = 2 * kSecond;
  struct Case {
    const char* name;
    std::int64_t sourceSeconds;
    std::uint32_t sourceNs;
    std::int64_t keptSeconds;
    std::uint32_t keptNs;
    std::uint32_t step;
    bool localTime;
    bool same;
  };
  const Case cases[] = {
      {"exact", 1000, 123456789, 1000, 123456789, kNs, false, true},
      {"1 ns apart where nanoseconds are kept", 1000, 123456789, 1000, 123456788, kNs, false,
       false},
      {"whole seconds kept (ext4, small inodes), cut", 1001, 999999999, 1001, 0, kNs, false, true},
      {"whole seconds kept, rounded up", 1001, 500000000, 1002, 0, kNs, false, true},
      {"an odd whole second kept, a second early", 1002, 0, 1001, 0, kNs, false, false},
      {"an odd whole second kept, 1.5 s early", 1002, 500000000, 1001, 0, kNs, false, false},
      {"an even whole second kept, 1.5 s early (FAT behind a share)", 1001, 500000000, 1000, 0, kNs,
       false, true},
      {"an even whole second kept, 2 s early", 1002, 0, 1000, 0, kNs, false, false},
      {"10 ms shown, 3.4 ms cut", 1000, 123456789, 1000, 120000000, kNs, false, true},
      {"exFAT, 9.9 ms cut", 1000, 129900000, 1000, 120000000, kExFat, false, true},
      {"exFAT, 13.4 ms early", 1000, 123456789, 1000, 110000000, kExFat, false, false},
      {"NTFS, 89 ns cut", 1000, 123456789, 1000, 123456700, kNtfs, false, true},
      {"NTFS, 189 ns cut", 1000, 123456789, 1000, 123456600, kNtfs, false, false},
      {"FAT, 1.5 s cut", 1001, 500000000, 1000, 0, kFat, true, true},
      {"FAT, 1.999 s cut", 1001, 999000000, 1000, 0, kFat, true, true},
      {"FAT, 2 s early", 1002, 0, 1000, 0, kFat, true, false},
      {"FAT, rounded up 1.5 s", 1000, 500000000, 1002, 0, kFat, true, true},
      {"FAT, 2.1 s late", 1000, 0, 1002, 100000000, kFat, true, false},
      {"FAT, an hour later (daylight-saving time begins)", 1001, 0, 4600, 0, kFat, true, true},
      {"FAT, an hour earlier, cut", 5001, 500000000, 1400, 0, kFat, true, true},
      {"FAT, an hour and 2 s later", 1000, 0, 4602, 0, kFat, true, false},
      {"FAT, half an hour later", 1000, 0, 2800, 0, kFat, true, false},
      {"FAT, two hours later", 1000, 0, 8200, 0, kFat, true, false},
      {"2 s steps in UTC: no hour", 1000, 0, 4600, 0, kFat, false, false},
      {"an hour where times are exact", 1000, 0, 4600, 0, kNs, false, false},
      {"years apart", 1000, 0, 1000 + 40LL * 365 * 86400, 0, kFat, true, false},
      {"before 1970", -5000, 0, -5000, 0, kNs, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const varnok::platform::FileTime source{c.sourceSeconds, c.sourceNs};
    const varnok::platform::FileTime kept{c.keptSeconds, c.keptNs};
    EXPECT_EQ(varnok::sameModificationTime(source, kept, {c.step, c.localTime}), c.same);
  }
}

// The song with its title's first letter `letter`: a tag changed, the size the same.
Blob retitled(char letter) {
  Blob bytes = purchasedSong();
  const std::string title = "A Song";
  const auto at = std::search(bytes.begin(), bytes.end(), title.begin(), title.end());
  *at = static_cast<std::uint8_t>(letter);
  return bytes;
}

// Every file under the output's name is read before it is judged: the scrub of the song as it
// is now is up to date (its media data unread); a plain copy of the song, an earlier scrub of
// it that a tagger changed since, and an empty file are replaced in one rename; anything else
// is never touched.
TEST(LibraryJob, AnOutputThatExistsIsReadBeforeItIsJudged) {
  const Reference first = cleanRun(LibraryMode::into, purchasedSong());
  ASSERT_TRUE(first.record);
  const Blob scrub = first.disk.entries.at(kCopy).bytes;
  const Blob otherSong = join({purchasedSong(), atom("free", zeros(16))});
  // The scrub of the song as it was before its cover was taken out: larger than the song now.
  const Blob withCover =
      song(true, 0xC0000001u, atom("covr", {atom("data", join({zeros(8), Blob(900, 0xCC)}))}));
  const Reference covered = cleanRun(LibraryMode::into, withCover);
  ASSERT_TRUE(covered.record);
  const Blob coveredScrub = covered.disk.entries.at(kCopy).bytes;
  ASSERT_GT(coveredScrub.size(), purchasedSong().size());
  Blob otherAudio = purchasedSong();
  otherAudio.back() ^= 1;  // the same size, other audio: another song
  enum class Then { upToDate, replaced, untouched };
  struct Case {
    const char* name;
    Blob source;
    std::int64_t sourceTime;
    Blob output;
    std::int64_t outputTime;
    std::uint32_t step = 1;
    bool localTime = false;
    Then then = Then::untouched;
  };
  Case cases[] = {
      {"its scrub, with its time", purchasedSong(), 200, scrub, 200, 1, false, Then::upToDate},
      {"its scrub on FAT, an hour off", purchasedSong(), 201, scrub, 3800, 2'000'000'000, true,
       Then::upToDate},
      {"a plain copy (rsync -a, cp -a)", purchasedSong(), 200, purchasedSong(), 200, 1, false,
       Then::replaced},
      {"an earlier scrub, the song re-tagged since", retitled('B'), 500, scrub, 200, 1, false,
       Then::replaced},
      {"an earlier scrub, larger than the song now", purchasedSong(), 500, coveredScrub, 200, 1,
       false, Then::replaced},
      {"the empty file of a killed run", purchasedSong(), 200, {}, 900, 1, false, Then::replaced},
      {"someone's text, with the song's time", purchasedSong(), 200, text("mine"), 200, 1, false,
       Then::untouched},
      {"a plain copy, another time (cp)", purchasedSong(), 200, purchasedSong(), 900, 1, false,
       Then::untouched},
      {"its scrub, changed after it was made", purchasedSong(), 200, scrub, 900, 1, false,
       Then::untouched},
      {"a song with other audio, the time and size of a copy", purchasedSong(), 200, otherAudio,
       200, 1, false, Then::untouched},
      {"a song larger than the original", purchasedSong(), 200, otherSong, 200, 1, false,
       Then::untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setUpDisk(c.source);
    fake::Disk& disk = fake::world().disk;
    disk.entries.at(kSong).modified = c.sourceTime;
    disk.entries["/out/sub"].folder = true;
    disk.entries[kCopy].bytes = c.output;
    disk.entries[kCopy].modified = c.outputTime;
    disk.granularityNanoseconds = c.step;
    disk.localTime = c.localTime;
    const std::optional<FileRecord> record = runOnce(LibraryMode::into);
    ASSERT_TRUE(record);
    const std::string line = varnok::recordLine(*record, LibraryMode::into);
    const Blob now = disk.entries.at(kCopy).bytes;
    const auto called = [&](const std::string& name) {
      return std::any_of(disk.calls.begin(), disk.calls.end(),
                         [&](const std::string& call) { return call.rfind(name, 0) == 0; });
    };
    EXPECT_EQ(disk.entries.at(kSong).bytes, c.source);
    switch (c.then) {
      case Then::upToDate:
        EXPECT_EQ(line, "up to date lib/a.m4a\n");
        EXPECT_EQ(now, c.output);
        EXPECT_FALSE(called("readAt 4000 ")) << "the media data is not read";
        EXPECT_FALSE(called("create "));
        break;
      case Then::replaced: {
        EXPECT_EQ(record->outcome, Outcome::scrubbed) << line;
        EXPECT_TRUE(called("renameReplace /out/sub/.a.m4a.varnok-tmp-1-"));
        EXPECT_FALSE(holds(now, "jane@example.x"));
        EXPECT_EQ(disk.entries.at(kCopy).modified, c.sourceTime);
        // What a run into an empty folder writes.
        const Reference fresh = cleanRun(LibraryMode::into, c.source);
        EXPECT_EQ(now, fresh.disk.entries.at(kCopy).bytes);
        break;
      }
      case Then::untouched:
        EXPECT_EQ(line, "failed lib/a.m4a: output exists\n");
        EXPECT_EQ(now, c.output);
        EXPECT_EQ(disk.entries.at(kCopy).modified, c.outputTime);
        EXPECT_FALSE(called("create "));
        break;
    }
    EXPECT_EQ(disk.handlesOpen, 0);
  }
  fake::reset();
}

// A copy into a folder first removes from it the temporary files of runs that no longer run,
// by their exact name; the folder is looked at once, and nothing else in it is touched.
TEST(LibraryJob, AFolderCopiedIntoIsSweptOfKilledRunsTemporaryFiles) {
  setUpDisk(purchasedSong());
  fake::Disk& disk = fake::world().disk;
  disk.entries["/out/sub"].folder = true;
  disk.running = {88};
  const std::vector<std::string> kept = {
      "/out/sub/.b.m4a.varnok-tmp-88-2",   // a run under way
      "/out/sub/.c.m4a.varnok-tmp-1-3",    // this run's own
      "/out/sub/.d.m4a.varnok-tmp-77",     // not the name a run gives
      "/out/sub/e.m4a.varnok-tmp-77-1",    // not hidden
      "/out/sub/.f.m4a.varnok-tmp-77-1x",  // not a number
      "/out/sub/.g.m4a.varnok-tmp--1",     // no process
      "/out/sub/.h.m4a",                   // a hidden song
  };
  for (const std::string& name : kept) disk.entries[name].bytes = text("x");
  disk.entries["/out/sub/.i.m4a.varnok-tmp-77-4"].folder = true;  // a folder
  disk.entries["/out/sub/.a.m4a.varnok-tmp-77-1"].bytes = text("half a copy");
  disk.entries["/out/sub/.very long.m4a.varnok-tmp-4294967295-12"].bytes = text("x");
  varnok::LeftoverSweep sweep;
  for (const char* name : {"a", "z"}) {
    varnok::FileJob job = jobFor(LibraryMode::into);
    job.output = std::string("/out/sub/") + name + ".m4a";
    job.shownOutput = std::string("out/sub/") + name + ".m4a";
    varnok::FilePlan plan = varnok::planFile(job, LibraryMode::into);
    const std::optional<FileRecord> record =
        varnok::runJob(job, plan, LibraryMode::into, false, &sweep);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->outcome, Outcome::scrubbed);
  }
  std::sort(sweep.removed.begin(), sweep.removed.end());
  EXPECT_EQ(sweep.removed,
            (std::vector<std::string>{"out/sub/.a.m4a.varnok-tmp-77-1",
                                      "out/sub/.very long.m4a.varnok-tmp-4294967295-12"}));
  for (const std::string& name : kept) EXPECT_EQ(disk.entries.count(name), 1u) << name;
  EXPECT_TRUE(disk.entries.at("/out/sub/.i.m4a.varnok-tmp-77-4").folder);
  EXPECT_EQ(std::count(disk.calls.begin(), disk.calls.end(), "listFolder /out/sub"), 1);
  fake::reset();
}

// A plain copy under the output's name, its replacement failed at each call or stopped by
// Ctrl+C before each: the name holds the plain copy or the scrub, whole, and no temporary file
// is left.
TEST(LibraryJob, AReplacementFailedOrStoppedAtEachCallLeavesOneWholeFile) {
  const Blob song = purchasedSong();
  const auto withPlainCopy = [&] {
    setUpDisk(song);
    fake::Disk& disk = fake::world().disk;
    disk.entries["/out/sub"].folder = true;
    disk.entries[kCopy].bytes = song;
    disk.entries[kCopy].modified = 200;
  };
  withPlainCopy();
  const std::optional<FileRecord> reference = runOnce(LibraryMode::into);
  ASSERT_TRUE(reference);
  ASSERT_EQ(reference->outcome, Outcome::scrubbed);
  const Blob scrub = fake::world().disk.entries.at(kCopy).bytes;
  const std::vector<std::string> calls = fake::world().disk.calls;
  for (const bool interrupt : {false, true}) {
    for (std::size_t n = 1; n <= calls.size(); ++n) {
      SCOPED_TRACE(std::string(interrupt ? "Ctrl+C before call " : "failed call ") +
                   std::to_string(n) + ": " + calls[n - 1]);
      withPlainCopy();
      (interrupt ? fake::world().disk.interruptAt : fake::world().disk.failCall) =
          static_cast<int>(n);
      const std::optional<FileRecord> record = runOnce(LibraryMode::into);
      const Blob now = fake::world().disk.entries.at(kCopy).bytes;
      EXPECT_TRUE(now == song || now == scrub);
      if (record && record->outcome == Outcome::scrubbed) {
        EXPECT_EQ(now, scrub);
      }
      if (!record || record->outcome == Outcome::failed) {
        EXPECT_EQ(now, song);
      }
      EXPECT_EQ(othersOnDisk(), (std::vector<std::string>{"/out/sub", kCopy}));
      EXPECT_EQ(fake::world().disk.handlesOpen, 0);
    }
  }
  fake::reset();
}

}  // namespace
