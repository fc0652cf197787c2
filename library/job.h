// One file of a library run, in two steps so that the run can hold a file back until its
// memory fits: prepareFile opens and measures it (and, for a check or in place, reads the
// top-level atom headers), finishFile reads, converts and writes. Each file has its own
// RunState and buffers; the steps of different files run on different threads at the same
// time.
#pragma once

#include <cstdint>
#include <vector>

#include "app/library_record.h"
#include "app/library_walk.h"
#include "platform/platform.h"

namespace varnok {

// A stretch of the file that a check reads: a top-level atom other than `mdat`, the bytes
// that end the top level when they are no atom, or an `mdat` header (whose content a check
// never reads).
struct Piece {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool mediaHeader = false;
  std::uint8_t header[8] = {};  // the `mdat` header's bytes, read with the walk
};

struct FileWork {
  FileRecord record;
  bool done = false;       // the record is final: nothing more to do
  bool abandoned = false;  // Ctrl+C came first: the file is left as it was, and not reported
  bool measured = false;   // `status` holds the file's status
  platform::FileHandle input = platform::kInvalidHandle;
  platform::FileStatus status;
  std::uint64_t memory = 0;  // the bytes finishFile allocates
  std::vector<Piece> pieces;
};

// Opens and measures the file. Sets `done` (and closes the file) when the record is final
// already: the file cannot be opened, is no regular file, is over 256 MiB (in place: its
// atoms other than the media data are) or, for --into, has an output already. A file
// reached again by another name (`job.sameAs`) is not opened: its record is the first
// name's, and `done` is set at once.
void prepareFile(const FileJob& job, LibraryMode mode, FileWork& work);

// Does the rest and closes the file: the check on the top-level atoms; the scrub and its
// copy into the folder; or, in place, the patch of the file itself. Sets `abandoned`
// instead when Ctrl+C was pressed before anything of the file's result was written, with
// every temporary file removed.
void finishFile(const FileJob& job, LibraryMode mode, FileWork& work);

// Gives each folder of `folders` that this run made (deepest first, so that a folder's times are
// set after everything inside it is written) its source folder's permission bits and
// times. A folder that cannot take them keeps what it has.
void finishFolders(const std::vector<FolderCopy>& folders);

// Creates `folder` and the folders above it that are missing.
platform::ErrorCode makeFolders(const std::string& folder);

}  // namespace varnok
