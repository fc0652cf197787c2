// What one file of a library run needs, found from its metadata before its job runs: the file
// opened and measured (its input, which the plan owns and closes), for a check or a patch the
// stretches of the top level that the job reads (everything but the media data's content), and the
// memory the job will hold. The schedule lets the file in once that memory fits. Some files are
// settled here already: one that cannot be opened, is no regular file, is too large or, for --into,
// has its copy made already.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/allocation.h"
#include "library/mode.h"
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
  KeptBlock storage;
  std::uint8_t* data() const { return storage.get() + front; }
};

// What the plan found of a file that it settles: the job has nothing left to do.
struct KnownEnd {
  Outcome outcome = Outcome::failed;
  std::string reason;
};

struct FilePlan {
  std::optional<KnownEnd> knownEnd;
  platform::File input;
  // `status` is the file's, as the open file was measured; false when it could not be opened.
  bool measured = false;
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

// Opens and measures the file and, for a check or in place, reads its top-level atom headers
// (64-bit sizes and a last atom of size 0 included) in as few reads as the layout allows:
// one from the start, which commonly holds the whole metadata, and one for what lies beyond it
// (a movie atom past the first read, or after the media data), holding what it read for the
// job up to kPlanHolds. A file that cannot be opened, is no regular file or is over 256 MiB (in
// place and for a check: its atoms other than the media data are) is settled, and its input
// closed. For --into, a file under the output's name is opened and its top-level atom headers
// read, and the file's own too, for the job to judge it (`existing`); one that cannot be a
// copy of this file (no regular file, or metadata over 256 MiB) settles the file as `output
// exists`.
FilePlan planFile(const FileJob& job, LibraryMode mode);

// Opens `path` for reading into `plan.input` (a link in its place followed when `followLink`)
// and measures it into `plan.status`.
platform::Error openAndMeasure(FilePlan& plan, const std::string& path, bool followLink);

}  // namespace varnok
