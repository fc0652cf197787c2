// What one file of a library run needs, found from its metadata before its job runs: the file
// opened and measured, for a check or a patch the stretches of the top level that the job reads
// (everything but the media data's content), and the memory the job will hold. The schedule
// lets the file in once that memory fits. Some files are settled here already: one that cannot
// be opened, is no regular file, is too large or, for --into, has its copy made already.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "library/record.h"
#include "library/walk.h"
#include "platform/platform.h"

namespace varnok {

// A stretch of the top level that a check or a patch reads: an atom other than `mdat`, the
// bytes that end the top level when they are no atom, or an `mdat` header (whose content
// neither reads). Read one after the other, the stretches make the file's metadata, in which an
// `mdat` header says 8 bytes: the conversion meets an empty media atom where the file has its
// audio.
struct TopLevelStretch {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool mediaHeader = false;
  std::uint8_t header[8] = {};  // the `mdat` header's bytes, read with the walk
};

struct FilePlan {
  // The record when the plan settles the file: the job has nothing left to do.
  std::optional<FileRecord> settled;
  platform::FileHandle input = platform::kInvalidHandle;
  platform::FileStatus status;
  std::vector<TopLevelStretch> stretches;  // a check's and a patch's reading
  std::uint64_t memory = 0;                // the bytes the job allocates
};

// The record of `job` before anything is known of the file: its names as shown.
FileRecord recordOf(const FileJob& job);

// The record of `job` once its file is measured (`status`): its size before and, for a check
// and in place, which change no size, after.
FileRecord measuredRecord(const FileJob& job, const platform::FileStatus& status, LibraryMode mode);

// Opens and measures the file and, for a check or in place, reads its top-level atom headers.
// A file that cannot be opened, is no regular file, is over 256 MiB (in place and for a check:
// its atoms other than the media data are) or, for --into, has an output already is settled,
// and its input closed. A file reached again by another name (`job.sameAs`) is not planned:
// the first name's job does the work.
FilePlan planFile(const FileJob& job, LibraryMode mode);

// The size of the metadata that the stretches make: at most 256 MiB in a plan not settled.
std::uint32_t metadataSize(const FilePlan& plan);

// Reads `count` bytes at file offset `offset` of the plan's input whole into `buffer`. False
// with `reason` set on an error, or when the file ends early (it has shrunk since it was
// measured).
bool readWhole(const FilePlan& plan, std::uint64_t offset, std::uint8_t* buffer,
               std::uint32_t count, std::string& reason);

// Closes the plan's input, if it is open.
void closeInput(FilePlan& plan);

// The text of a system error, for a record's reason.
std::string errorString(platform::ErrorCode code);

}  // namespace varnok
