// The song, the disk and the one-file run that the tests of a file's job share: a library's
// folder with a purchased song, and --into's folder.
#pragma once

#include <gtest/gtest.h>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "atoms/convert.h"
#include "library/job.h"
#include "library/job_common.h"
#include "library/plan.h"
#include "library/report_text.h"
#include "platform/platform.h"
#include "tests/support/atom_builder.h"
#include "tests/support/fake_platform.h"

namespace jobtest {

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
inline Blob song(bool purchased, std::uint32_t modified, const Blob& more = {}) {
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

inline Blob purchasedSong() { return song(true, 0xC0000001u); }

constexpr const char* kSong = "/lib/a.m4a";
constexpr const char* kCopy = "/out/sub/a.m4a";

// The song's owner and group, another user's, and those of the user who runs the job.
constexpr std::uint32_t kSongOwner = 501, kSongGroup = 20;
constexpr std::uint32_t kRunOwner = 1000, kRunGroup = 1000;

// The disk before each run: the library's folder with the song (read-only, so that a patch
// must make it writable and put that back; owned by another user than the one who runs the
// job), and --into's folder without the subfolder.
inline void setUpDisk(const Blob& song) {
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

inline varnok::FileJob jobFor(LibraryMode mode) {
  varnok::FileJob job;
  job.path = kSong;
  job.shown = "lib/a.m4a";
  if (mode == LibraryMode::into) {
    job.output = kCopy;
    job.shownOutput = "out/sub/a.m4a";
  }
  return job;
}

// The record as the run reports it, under the job's names; none for a file left as it was
// (Ctrl+C before anything was written), which is not reported.
inline std::optional<FileRecord> reported(FileRecord record, const varnok::FileJob& job) {
  if (record.outcome == Outcome::leftAsItWas) return std::nullopt;
  varnok::nameRecord(record, job);
  return record;
}

inline std::optional<FileRecord> runOnce(LibraryMode mode, bool keepTimes = false) {
  const varnok::FileJob job = jobFor(mode);
  varnok::FilePlan plan = varnok::planFile(job, mode);
  return reported(varnok::runJob(job, plan, mode, keepTimes), job);
}

inline bool holds(const Blob& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// The names on the disk other than the two folders and the song.
inline std::vector<std::string> othersOnDisk() {
  std::vector<std::string> names;
  for (const auto& [name, entry] : fake::world().disk.entries) {
    if (name != "/lib" && name != "/out" && name != kSong) names.push_back(name);
  }
  return names;
}

// Each byte of `now` is the byte of `old` or of `patched` at its place.
inline bool eachByteOldOrNew(const Blob& now, const Blob& old, const Blob& patched) {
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

inline Reference cleanRun(LibraryMode mode, const Blob& song, bool keepTimes = false) {
  setUpDisk(song);
  Reference reference;
  reference.record = runOnce(mode, keepTimes);
  reference.disk = fake::world().disk;
  reference.calls = reference.disk.calls.size();
  return reference;
}

inline  // The reads the disk saw, as file offset and count, in the order made.
    std::vector<std::pair<std::uint64_t, std::uint64_t>>
    readsOf(const fake::Disk& disk) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  for (const std::string& call : disk.calls) {
    if (call.rfind("patch ", 0) == 0) break;  // the patch's own reading is not the plan's
    if (call.rfind("readAt ", 0) != 0) continue;
    const std::size_t space = call.rfind(' ');
    reads.emplace_back(std::stoull(call.substr(7, space - 7)), std::stoull(call.substr(space + 1)));
  }
  return reads;
}

}  // namespace jobtest
