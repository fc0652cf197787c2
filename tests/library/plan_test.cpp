// The reads of a check's and a patch's plan on the fake platform's disk: how many requests
// each common layout costs, that no byte is read twice, and that the metadata put together from
// them is the file's (the check finds the purchase data, the patch removes it and leaves the
// media data as it was).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "atoms/convert.h"
#include "library/job.h"
#include "library/plan.h"
#include "library/report_text.h"
#include "library/stretches.h"
#include "tests/library/job_fixture.h"
#include "tests/support/atom_builder.h"
#include "tests/support/fake_platform.h"

namespace {

using varnok::FileRecord;

using build::atom;
using build::be32;
using build::Blob;
using build::join;
using build::text;
using build::zeros;
using varnok::LibraryMode;
using varnok::Outcome;

constexpr const char* kSong = "/lib/a.m4a";
// Larger than the plan holds, so that no first read takes the whole file.
constexpr std::size_t kMedia = 3u << 20;

// A purchased song with `art` bytes of cover art in its item list and `media` bytes of media
// data, the movie atom before the media data or (`mediaFirst`) after it.
Blob song(std::size_t art, std::size_t media, bool mediaFirst) {
  const Blob items =
      join({atom("\xA9nam", {atom("data", join({zeros(8), text("A Song")}))}),
            atom("apID", {atom("data", join({zeros(8), text("jane@example.x")}))}),
            atom("covr", {atom("data", join({be32(13), zeros(4), Blob(art, 0xC5)}))})});
  const Blob mvhd =
      join({zeros(4), be32(0xC0000000u), be32(0xC28155C0u), be32(600), be32(6000), zeros(80)});
  const auto moovWith = [&](std::uint32_t offset) {
    return atom("moov", {atom("mvhd", mvhd), atom("trak", {build::stco({offset})}),
                         atom("udta", {atom("meta", join({zeros(4), atom("ilst", items)}))})});
  };
  const Blob head = build::ftyp("M4A ");
  Blob audio(media);
  for (std::size_t i = 0; i < media; ++i) audio[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const Blob mdat = atom("mdat", audio);
  if (mediaFirst) return join({head, mdat, moovWith(static_cast<std::uint32_t>(head.size() + 8))});
  const std::size_t moovSize = moovWith(0).size();
  return join({head, moovWith(static_cast<std::uint32_t>(head.size() + moovSize + 8)), mdat});
}

using jobtest::readsOf;

std::optional<varnok::FileRecord> runOnce(const Blob& bytes, LibraryMode mode) {
  fake::reset();
  fake::world().disk.entries["/lib"].folder = true;
  fake::world().disk.entries[kSong].bytes = bytes;
  varnok::FileJob job;
  job.path = kSong;
  job.shown = "a.m4a";
  varnok::FilePlan plan = varnok::planFile(job, mode);
  varnok::FileRecord record = varnok::runJob(job, plan, mode);
  if (record.outcome == varnok::Outcome::leftAsItWas) return std::nullopt;
  varnok::nameRecord(record, job);
  return record;
}

TEST(LibraryPlan, EachLayoutIsReadInTheFewestRequestsAndNoByteTwice) {
  struct Case {
    const char* name;
    std::size_t art;
    bool mediaFirst;
    std::size_t reads;  // of the plan and the job together
    std::size_t media = kMedia;
  };
  const Case cases[] = {
      // The whole metadata in the first 64 KiB.
      {"movie atom first, cover art within the first read", 30000, false, 1},
      // The rest of the movie atom, and the header after it, in one more read.
      {"movie atom first, cover art past the first read", 300000, false, 2},
      // The front, then the rest of the file from the end of the media data.
      {"movie atom after the media data", 30000, true, 2},
      {"movie atom after the media data, large cover art", 600000, true, 2},
      // A movie atom larger than the plan holds: its header's read, then the rest of it in
      // the job once it is let in.
      {"movie atom first, cover art larger than the plan holds", 2u << 20, false, 3},
      {"movie atom after the media data, cover art larger than the plan holds", 2u << 20, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Blob bytes = song(c.art, c.media, c.mediaFirst);
    for (const LibraryMode mode : {LibraryMode::check, LibraryMode::inPlace}) {
      const std::optional<varnok::FileRecord> record = runOnce(bytes, mode);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->outcome,
                mode == LibraryMode::check ? Outcome::purchaseData : Outcome::scrubbed)
          << varnok::recordLine(*record, mode);
      EXPECT_EQ(record->types, varnok::kPurchaseApID);
      std::vector<std::pair<std::uint64_t, std::uint64_t>> reads = readsOf(fake::world().disk);
      EXPECT_EQ(reads.size(), c.reads);
      std::sort(reads.begin(), reads.end());
      for (std::size_t i = 1; i < reads.size(); ++i) {
        EXPECT_LE(reads[i - 1].first + reads[i - 1].second, reads[i].first)
            << "bytes at " << reads[i].first << " read twice";
      }
      if (mode == LibraryMode::inPlace) {
        const Blob& patched = fake::world().disk.entries.at(kSong).bytes;
        ASSERT_EQ(patched.size(), bytes.size());
        const std::size_t mdat = build::findAtom(bytes, "mdat");
        EXPECT_TRUE(std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(mdat),
                               bytes.begin() + static_cast<std::ptrdiff_t>(mdat + 8 + c.media),
                               patched.begin() + static_cast<std::ptrdiff_t>(mdat)))
            << "the media data as it was";
        const std::string account = "jane@example.x";
        EXPECT_EQ(std::search(patched.begin(), patched.end(), account.begin(), account.end()),
                  patched.end());
        // Before each of the two batches of writes the patch looks again at the bytes it
        // writes, each time in one request: from its first write to the end of its last.
        const std::vector<std::string>& calls = fake::world().disk.calls;
        const auto opened = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
          return c.rfind("patch ", 0) == 0;
        });
        ASSERT_NE(opened, calls.end());
        EXPECT_EQ(std::count_if(opened, calls.end(),
                                [](const std::string& c) { return c.rfind("readAt ", 0) == 0; }),
                  2)
            << "one read before the content, one before the types";
      }
    }
  }
}

// Each read failed in turn, the plan's and the job's (the rest of a movie atom larger than the
// plan holds): the file fails with the system's text and is left as it was.
TEST(LibraryPlan, EachReadFailedInTurnFailsTheFileUntouched) {
  const Blob bytes = song(2u << 20, kMedia, true);
  for (const LibraryMode mode : {LibraryMode::check, LibraryMode::inPlace}) {
    ASSERT_TRUE(runOnce(bytes, mode));
    const std::vector<std::string> calls = fake::world().disk.calls;
    std::vector<int> reads;
    for (std::size_t n = 0; n < calls.size(); ++n) {
      if (calls[n].rfind("patch ", 0) == 0) break;
      if (calls[n].rfind("readAt ", 0) == 0) reads.push_back(static_cast<int>(n + 1));
    }
    ASSERT_EQ(reads.size(), 3u);
    for (const int n : reads) {
      SCOPED_TRACE(calls[static_cast<std::size_t>(n) - 1]);
      fake::reset();
      fake::world().disk.entries["/lib"].folder = true;
      fake::world().disk.entries[kSong].bytes = bytes;
      fake::world().disk.failCall = n;
      varnok::FileJob job;
      job.path = kSong;
      job.shown = "a.m4a";
      varnok::FilePlan plan = varnok::planFile(job, mode);
      varnok::FileRecord record = varnok::runJob(job, plan, mode);
      varnok::nameRecord(record, job);
      EXPECT_EQ(varnok::recordLine(record, mode), "failed a.m4a: Injected failure\n");
      EXPECT_EQ(fake::world().disk.entries.at(kSong).bytes, bytes);
      EXPECT_EQ(fake::world().disk.handlesOpen, 0);
    }
  }
}

// A file whose data is not on this computer (a cloud file's placeholder) is refused without
// being read, in every mode, shown by the name given; any other failure to open is a failure.
TEST(LibraryFiles, APlaceholderIsRefusedUnread) {
  const struct {
    const char* name;
    std::uint32_t error;
    const char* line;
  } cases[] = {{"not downloaded", fake::kNotDownloaded, "refused Music/a.m4a: not downloaded\n"},
               {"another failure", 13, "failed Music/a.m4a: fake error 13\n"}};
  for (const auto& c : cases) {
    for (const LibraryMode mode : {LibraryMode::check, LibraryMode::into, LibraryMode::inPlace}) {
      SCOPED_TRACE(c.name);
      fake::reset();
      fake::world().readOpenError = c.error;
      varnok::FileJob job;
      job.path = "/full/Music/a.m4a";
      job.shown = "Music/a.m4a";
      varnok::FilePlan plan = varnok::planFile(job, mode);
      ASSERT_TRUE(plan.knownEnd);
      EXPECT_FALSE(plan.measured);
      FileRecord record = varnok::runJob(job, plan, mode);
      EXPECT_FALSE(record.hasBytesAfter) << "never measured";
      varnok::nameRecord(record, job);
      EXPECT_EQ(varnok::recordLine(record, mode), c.line);
    }
  }
  fake::reset();
}

}  // namespace
