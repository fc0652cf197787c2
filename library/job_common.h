// What the check, the copy and the patch share: the blocks of a conversion, one conversion,
// the metadata image it reads, and the endings of a file's record.
#pragma once

#include <cstdint>
#include <string>

#include "atoms/convert.h"
#include "common/bytes.h"
#include "library/allocation.h"
#include "library/plan.h"
#include "library/reasons.h"
#include "library/record.h"
#include "library/walk.h"

namespace varnok {

// A block of one conversion, released on every path: one the thread keeps for its next file,
// or, when large, the system's.
struct Block {
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;

  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (data == nullptr) return;
    if (size <= kKeptBlockBytes) {
      giveBackBlock(data, size);
    } else {
      platform::releaseBlock(data, size);
    }
  }
  [[nodiscard]] bool allocate(std::uint32_t bytes) {
    size = bytes;
    data = bytes <= kKeptBlockBytes ? takeBlock(bytes) : platform::allocateBlock(bytes);
    return data != nullptr;
  }
  MutableBytes bytes() const { return {data, size}; }
};

// The two blocks of one conversion: what it reads and what it emits. The output block is
// released first.
struct Buffers {
  Block in;
  Block out;
  [[nodiscard]] bool allocate(std::uint32_t bytes) {
    return in.allocate(bytes) && out.allocate(bytes);
  }
};

// One conversion of `input` into `output`, in output mode, printing nothing; its edits go
// into `edits` when given.
ConversionReport convert(Bytes input, MutableBytes output, EditList* edits = nullptr);

// The metadata image that the conversion reads (`read`), and the block it emits into: the
// image in place in what the plan holds, or put together in a block of its own. False with
// `reason` set when a block cannot be had or a read fails.
bool metadataOf(const FilePlan& plan, Buffers& buffers, Bytes& read, std::string& reason);

// The record ended with `outcome` and `reason`.
FileRecord ended(FileRecord record, Outcome outcome, std::string reason = {});
// Failed with the system's text for `code`.
FileRecord failed(FileRecord record, platform::Error code);
// Refused or failed as the conversion's refusal says (refusalVerdict()); not for a verdict
// that goes on.
FileRecord endedBy(FileRecord record, RefusalVerdict verdict);

// The three jobs, each given a file's plan once the schedule let it in and the file's record
// as the plan measured it (library/job.h runs them). A check reads the metadata and says what
// the file carries (check.cpp).
FileRecord checkFile(FilePlan& plan, FileRecord record);

// The copy into a folder (copy.cpp): an output that exists already judged from its metadata
// and the file's (up to date, replaced, or someone else's and never touched), then the
// scrubbed copy written (copy_writer.h). `leftAsItWas` when Ctrl+C came before the copy got
// its name. `sweep`, when given: the folder the copy goes into is swept of the temporary files
// of killed runs first.
struct LeftoverSweep;
FileRecord copyFile(const FileJob& job, FilePlan& plan, FileRecord record, LeftoverSweep* sweep);

// True when `kept`, the modification time of a copy, is the time `source` that was given to
// it, as the copy's file system keeps times: within its step (`granularity`), or within the
// coarser step that `kept` shows itself (a time in whole seconds, say, where ext4 with small
// inodes, FUSE exFAT or a network share kept no fraction; 2 s for an even second), at most
// 2 s; in local time (FAT) also exactly an hour apart either way, as a change to or from
// daylight-saving time shifts every time the file system shows.
bool sameModificationTime(platform::FileTime source, platform::FileTime kept,
                          platform::TimeGranularity granularity);

// The patch of the file itself (patch.cpp). `stale` when nothing was written because the file
// is no longer as the plan read it: another run patched it while this one waited for the
// lock, or a program saved it since; planned again, it may be clean by now, or patched as it
// is now. `leftAsItWas` when Ctrl+C came before the first write.
FileRecord patchFile(const FileJob& job, const FilePlan& plan, FileRecord record, bool keepTimes,
                     bool& stale);

// The reason of a file that another program changed under the job.
inline constexpr const char* kChangedWhileScrubbed = "changed while it was being scrubbed";

}  // namespace varnok
