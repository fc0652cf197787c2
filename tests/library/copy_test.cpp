// The copy into a folder on the fake platform's disk: what it reads, and how it judges an
// output that exists already.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/library/job_fixture.h"

namespace {

using namespace jobtest;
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

}  // namespace
