// What one file of a library run needs, found from its metadata before its job runs: the file
// opened and measured, for a check or a patch the stretches of the top level that the job reads
// (everything but the media data's content), and the memory the job will hold. The schedule
// lets the file in once that memory fits. Some files are settled here already: one that cannot
// be opened, is no regular file, is too large or, for --into, has its copy made already.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "library/record.h"
#include "library/walk.h"
#include "platform/platform.h"

namespace varnok {

// A stretch of the top level that a check or a patch reads: an atom other than `mdat`, the
// bytes that end the top level when they are no atom, or an `mdat` header (whose content
// neither reads). Put one after the other, the stretches make the file's metadata image, in
// which an `mdat` header says 8 bytes: the conversion meets an empty media atom where the file
// has its audio. A header that the conversion would not take as it stands (a 64-bit size, or
// the size 0 of a last atom that runs to the end of the file) is given to it as the 8-byte
// header of the same atom with its size in 32 bits: `fileHeader` is then the length of the
// file's own header (16 or 8), and the image's header bytes are `header`.
struct TopLevelStretch {
  std::uint64_t offset = 0;     // where the stretch begins in the file
  std::uint32_t length = 0;     // its bytes in the metadata image
  std::uint8_t fileHeader = 0;  // 0 when the image holds the file's own bytes
  bool mediaHeader = false;
  std::uint8_t header[8] = {};  // the image's header when `fileHeader` is not 0
};

// Bytes of the file that the plan read, at `offset`: the job takes them from here rather than
// read them again.
struct HeldBytes {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  // `front` bytes of room, then the bytes read (not cleared before: they are read whole). The
  // room takes the start of the metadata image when the rest of it is here.
  std::uint32_t front = 0;
  std::unique_ptr<std::uint8_t[]> storage;
  std::uint8_t* data() const { return storage.get() + front; }
};

struct FilePlan {
  // The record when the plan settles the file: the job has nothing left to do.
  std::optional<FileRecord> settled;
  platform::File input;
  platform::FileStatus status;
  // A check's and a patch's reading; for --into, when the output exists, what the job reads
  // to tell the file's scrub from it.
  std::vector<TopLevelStretch> stretches;
  std::vector<HeldBytes> held;  // in file order, none overlapping another
  // The metadata image, metadataSize() bytes, put together in what the plan holds when the
  // layout lets it (a movie atom before the media data, or after it to the end of the file):
  // the job then reads nothing and copies nothing. Null otherwise.
  const std::uint8_t* image = nullptr;
  std::uint64_t memory = 0;  // the bytes the job allocates, and those held
  bool truncated = false;    // the media data runs past the end of the file
  // --into, when a file stands under the output's name already: that file, opened and
  // measured, with its own stretches (read as a check reads them; nothing else of it is set),
  // and how finely its file system keeps times.
  std::unique_ptr<FilePlan> existing;
  platform::TimeGranularity granularity;
};

// The most that the plan of one file reads and holds before the job is let in (the bytes
// above it wait for the job's blocks): with the first read, a movie atom at the end of the
// file with its cover art.
inline constexpr std::uint64_t kPlanHolds = std::uint64_t{1} << 20;

// The first read of a check or a patch, from the start of the file: the brand, the top-level
// headers before the media data and, commonly, the whole movie atom.
inline constexpr std::uint32_t kFirstRead = 64 * 1024;

// The most bytes that the patch's look at the file before each batch of writes reads at once,
// from its first write to the end of its last (in one request: the usual patch, header times
// near the movie atom's start and the purchase items near its end, lies within it), and no
// more than the metadata: a plan in place counts that much memory for it.
inline constexpr std::uint64_t kPatchCheckSpan = std::uint64_t{1} << 20;

// The record of `job` before anything is known of the file: its names as shown.
FileRecord recordOf(const FileJob& job);

// The record of `job` once its file is measured (`status`): its size before and, for a check
// and in place, which change no size, after.
FileRecord measuredRecord(const FileJob& job, const platform::FileStatus& status, LibraryMode mode);

// Opens and measures the file and, for a check or in place, reads its top-level atom headers
// (64-bit sizes and a last atom of size 0 included) in as few reads as the layout allows:
// one from the start, which commonly holds the whole metadata, and one for what lies beyond it
// (a movie atom past the first read, or after the media data), holding what it read for the
// job up to kPlanHolds. A file that cannot be opened, is no regular file or is over 256 MiB (in
// place and for a check: its atoms other than the media data are) is settled, and its input
// closed. For --into, a file under the output's name is opened and its top-level atom headers
// read, and the file's own too, for the job to judge it (`existing`); one that cannot be a
// copy of this file (no regular file, or metadata over 256 MiB) settles the file as `output
// exists`. A file reached again by another name (`job.sameAs`) is not planned: the first
// name's job does the work.
FilePlan planFile(const FileJob& job, LibraryMode mode);

// True when `kept`, the modification time of a copy, is the time `source` that was given to
// it, as the copy's file system keeps times: within its step (`granularity`), or within the
// coarser step that `kept` shows itself (a time in whole seconds, say, where ext4 with small
// inodes, FUSE exFAT or a network share kept no fraction; 2 s for an even second), at most
// 2 s; in local time (FAT) also exactly an hour apart either way, as a change to or from
// daylight-saving time shifts every time the file system shows.
bool sameModificationTime(platform::FileTime source, platform::FileTime kept,
                          platform::TimeGranularity granularity);

// The bytes of media data that the stretches leave out: the content of every `mdat`. Two
// files whose metadata differs but whose audio is one have the same.
std::uint64_t mediaBytes(const FilePlan& plan);

// True when a top-level `mdat` of `file` (the whole file, as --into reads it) runs past its
// end: a file not downloaded whole.
bool mediaDataCut(Bytes file);

// Puts the metadata image that the stretches make into `image` (metadataSize() bytes), for a
// plan whose image is not in place: what the plan holds copied, the rest read, each stretch of
// file bytes not held in one read. False with `reason` set when a read fails or the file ends
// early.
bool readMetadata(const FilePlan& plan, std::uint8_t* image, std::string& reason);

// The size of the metadata that the stretches make: at most 256 MiB in a plan not settled.
std::uint32_t metadataSize(const FilePlan& plan);

// Reads `count` bytes at file offset `offset` of the plan's input whole into `buffer`. False
// with `reason` set on an error, or when the file ends early (it has shrunk since it was
// measured).
bool readWhole(const FilePlan& plan, std::uint64_t offset, std::uint8_t* buffer,
               std::uint32_t count, std::string& reason);

// Closes the plan's input, if it is open, and the existing output's.
void closeInput(FilePlan& plan);

// The text of a system error, for a record's reason.
std::string errorString(platform::Error code);

}  // namespace varnok
