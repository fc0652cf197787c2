#include "library/job.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "atoms/convert.h"
#include "atoms/edits.h"
#include "common/bytes.h"
#include "common/conversion.h"
#include "library/folders.h"
#include "library/paths.h"

namespace varnok {
namespace {

using platform::ErrorCode;
using platform::FileHandle;

FileRecord ended(FileRecord record, Outcome outcome, std::string reason = {}) {
  record.outcome = outcome;
  record.reason = std::move(reason);
  return record;
}

FileRecord failed(FileRecord record, ErrorCode code) {
  return ended(std::move(record), Outcome::failed, errorString(code));
}

FileRecord outOfMemory(FileRecord record) {
  return ended(std::move(record), Outcome::failed, "out of memory");
}

// A block of one conversion, released on every path.
struct Block {
  std::uint8_t* data = nullptr;
  std::uint32_t size = 0;

  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    if (data != nullptr) platform::releaseBlock(data, size);
  }
  [[nodiscard]] bool allocate(std::uint32_t bytes) {
    size = bytes;
    data = platform::allocateBlock(bytes);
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
ConversionReport convert(Bytes input, MutableBytes output, EditList* edits = nullptr) {
  ConversionOptions options;
  options.outputMode = true;
  options.edits = edits;
  return convertFile(options, input, output);
}

// What a refused conversion's reason is called. False for a refusal that is no verdict on
// the file (the conversion itself could not go on): that file failed.
bool refusalReason(Refusal refusal, std::string& reason) {
  switch (refusal) {
    case Refusal::protectedBrand:
    case Refusal::drm:
      reason = "protected";
      return true;
    case Refusal::video:
      reason = "video";
      return true;
    case Refusal::notM4A:
      reason = "not an M4A file";
      return true;
    case Refusal::leftover:
      reason = "leftover purchase data";
      return true;
    case Refusal::noChunkOffsets:
      reason = "no 32-bit chunk offset table";
      return true;
    case Refusal::badChunkOffsets:
      reason = "damaged";
      return true;
    case Refusal::outOfMemory:
      reason = "out of memory";
      return false;
    case Refusal::none:
    case Refusal::internal:
      break;
  }
  reason = "internal error";
  return false;
}

// The metadata image that the conversion reads (`read`), and the block it emits into: the
// image in place in what the plan holds, or put together in a block of its own. False with
// `reason` set when a block cannot be had or a read fails.
bool metadataOf(const FilePlan& plan, Buffers& buffers, Bytes& read, std::string& reason) {
  const std::uint32_t size = metadataSize(plan);
  if (!buffers.out.allocate(size) || (plan.image == nullptr && !buffers.in.allocate(size))) {
    reason = "out of memory";
    return false;
  }
  if (plan.image != nullptr) {
    read = Bytes(plan.image, size);
    return true;
  }
  if (!readMetadata(plan, buffers.in.data, reason)) return false;
  read = buffers.in.bytes();
  return true;
}

// --- The check --------------------------------------------------------------------------

FileRecord checkFile(FilePlan& plan, FileRecord record) {
  Buffers buffers;
  Bytes read;
  std::string reason;
  if (!metadataOf(plan, buffers, read, reason)) {
    return ended(std::move(record), Outcome::failed, std::move(reason));
  }

  const ConversionReport report = convert(read, buffers.out.bytes());
  record.types = report.purchaseTypesDropped | report.purchaseTypesLeft;
  // The chunk offset step's verdict is not the file's: the media data it points into is
  // left out here. A check answers only what the file carries, and whether it is a file
  // the tool takes at all.
  switch (report.refusal) {
    case Refusal::protectedBrand:
    case Refusal::video:
    case Refusal::notM4A:
    case Refusal::drm:
      refusalReason(report.refusal, reason);
      return ended(std::move(record), Outcome::refused, std::move(reason));
    case Refusal::internal:
      return ended(std::move(record), Outcome::failed, "internal error");
    case Refusal::outOfMemory:
      return outOfMemory(std::move(record));
    case Refusal::leftover:
      return ended(std::move(record), Outcome::purchaseData);
    case Refusal::none:
    case Refusal::noChunkOffsets:
    case Refusal::badChunkOffsets:
      break;
  }
  return ended(std::move(record), record.types != 0 ? Outcome::purchaseData : Outcome::clean);
}

// --- The copy into a folder -----------------------------------------------------------------

std::atomic<std::uint32_t> temporaryCount{0};

// The temporary file's name beside `target`: hidden, and saying what it is, as in
// ".song.m4a.varnok-tmp-4242-7". A long name is cut (on a character's start) so that the
// whole stays within the 255 bytes that file systems allow for one name.
std::string temporaryPath(const std::string& target) {
  std::string name(lastName(target));
  const std::string suffix = ".varnok-tmp-" + std::to_string(platform::processId()) + "-" +
                             std::to_string(temporaryCount.fetch_add(1) + 1);
  const std::size_t room = 255 - 1 - suffix.size();
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return joinPath(parentOf(target), "." + name + suffix);
}

// The folders that one copy made, and the one it could not make.
struct FoldersMade {
  std::string top;     // the highest folder this copy made; empty when it made none
  std::string failed;  // the folder that could not be made (a file in its place, say)
};

// Makes `folder` and the folders above it that are missing, as makeFolders() does, and notes
// in `made` the highest one made, or the one that could not be (the nearest name that exists
// but is no folder, when one is in the way).
ErrorCode makeFoldersNoted(const std::string& folder, FoldersMade& made) {
  platform::FileStatus status;
  ErrorCode code = platform::pathStatus(folder.c_str(), status);
  if (code == 0 && status.kind == platform::EntryKind::folder) return 0;
  if (platform::isNotFound(code)) {
    const std::string parent = parentOf(folder);
    if (parent != folder) {
      code = makeFoldersNoted(parent, made);
      if (code != 0) return code;
    }
  }
  code = platform::makeFolder(folder.c_str());
  if (code != 0) {
    made.failed = folder;
  } else if (made.top.empty()) {
    made.top = folder;
  }
  return code;
}

// Removes the folders that a failed copy of `target` made, from the deepest up, while they are
// empty: another copy may already have put a file into one.
void removeFoldersMade(const std::string& target, const FoldersMade& made) {
  if (made.top.empty()) return;
  for (std::string folder = parentOf(target);; folder = parentOf(folder)) {
    if (platform::removeEmptyFolder(folder.c_str()) != 0 || folder == made.top) return;
  }
}

// Creates a new temporary file beside `target`, making the folders above it as needed. A
// folder that another copy's failure removed meanwhile is made again.
ErrorCode createTemporary(const std::string& target, std::uint32_t mode, std::string& temporary,
                          FileHandle& file, FoldersMade& made) {
  ErrorCode code = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = temporaryPath(target);
    code = platform::createNewFile(temporary.c_str(), mode, file);
    if (platform::isNotFound(code)) {
      code = makeFoldersNoted(parentOf(target), made);
      if (code != 0) return code;
      code = platform::createNewFile(temporary.c_str(), mode, file);
    }
    if (!platform::isExists(code) && !platform::isNotFound(code)) break;
  }
  return code;
}

// Writes the scrubbed copy under `path`, which must not exist: into a hidden temporary file
// beside it, with the original's permission bits and times, flushed to the disk and closed,
// and only then given its name by a rename that replaces nothing. So a name of the output
// never holds a partial copy, and an existing file is never replaced (`existed`). On failure,
// or on Ctrl+C before the rename (`interrupted`), the temporary file is removed.
ErrorCode writeCopy(const std::string& path, const platform::FileStatus& original,
                    const std::uint8_t* data, std::uint32_t count, bool& existed, bool& interrupted,
                    std::string& folderFailed) {
  existed = false;
  interrupted = false;
  std::string temporary;
  FileHandle output;
  FoldersMade made;
  ErrorCode code = createTemporary(path, original.mode, temporary, output, made);
  if (code != 0) {
    folderFailed = made.failed;
    removeFoldersMade(path, made);
    return code;
  }
  code = platform::writeAll(output, data, count);
  // The bits as created (the user's mask applied): set again, they also end the hidden
  // attribute that a temporary file has on Windows.
  platform::FileStatus created;
  if (code == 0) code = platform::handleStatus(output, created);
  if (code == 0) code = platform::setMode(output, created.mode);
  // Players sort by these times, and a later run knows a finished copy by its modification
  // time. Set after the last write, and flushed with the data.
  if (code == 0) code = platform::setTimes(output, original.accessed, original.modified);
  if (code == 0) code = platform::flushFile(output);
  const ErrorCode closed = platform::closeHandle(output);
  if (code == 0) code = closed;
  if (code == 0 && platform::interruptRequested()) interrupted = true;
  if (code == 0 && !interrupted) {
    code = platform::renameNoReplace(temporary.c_str(), path.c_str());
    existed = platform::isExists(code);
    if (code == 0) return 0;
  }
  platform::removeFile(temporary.c_str());
  // No folder is left empty for a copy that is not there.
  removeFoldersMade(path, made);
  return code;
}

std::optional<FileRecord> copyFile(const FileJob& job, FilePlan& plan, FileRecord record) {
  const auto size = static_cast<std::uint32_t>(plan.status.size);
  Buffers buffers;
  if (!buffers.allocate(size)) return outOfMemory(std::move(record));
  std::string reason;
  if (!readWhole(plan, 0, buffers.in.data, size, reason)) {
    return ended(std::move(record), Outcome::failed, std::move(reason));
  }
  record.truncated = mediaDataCut(buffers.in.bytes());
  const ConversionReport report = convert(buffers.in.bytes(), buffers.out.bytes());
  const std::uint32_t n = report.bytes;
  record.types = report.purchaseTypesDropped;
  if (n == 0) {
    const bool verdict = refusalReason(report.refusal, reason);
    return ended(std::move(record), verdict ? Outcome::refused : Outcome::failed,
                 std::move(reason));
  }
  closeInput(plan);
  if (platform::interruptRequested()) return std::nullopt;
  bool existed = false;
  bool interrupted = false;
  std::string folderFailed;
  const ErrorCode code =
      writeCopy(job.output, plan.status, buffers.out.data, n, existed, interrupted, folderFailed);
  if (interrupted) return std::nullopt;
  if (existed) return ended(std::move(record), Outcome::failed, "output exists");
  if (code != 0 && !folderFailed.empty()) {
    return ended(std::move(record), Outcome::failed,
                 "cannot make the folder " + folderFailed + ": " + errorString(code));
  }
  if (code != 0) return failed(std::move(record), code);
  record.bytesAfter = n;
  record.hasBytesAfter = true;
  return ended(std::move(record), report.changed ? Outcome::scrubbed : Outcome::unchanged);
}

// --- The patch in place ---------------------------------------------------------------------

// Where metadata bytes [at, at + length) stand in the file: inside one stretch that was read,
// never in an `mdat` header nor in a header that the image gives in 32 bits (a 64-bit size, or
// a size 0), whose bytes are not the file's. False when they do not.
bool fileOffsetOf(const FilePlan& plan, std::uint32_t at, std::uint32_t length,
                  std::uint64_t& offset) {
  std::uint32_t start = 0;
  for (const TopLevelStretch& stretch : plan.stretches) {
    if (at >= start && at - start < stretch.length) {
      const std::uint32_t within = at - start;
      if (stretch.mediaHeader || length > stretch.length - within) return false;
      if (stretch.fileHeader == 0) {
        offset = stretch.offset + within;
        return true;
      }
      if (within < 8) return false;
      // Past the image's 8-byte header, the bytes stand after the file's own header.
      offset = stretch.offset + stretch.fileHeader + (within - 8);
      return true;
    }
    start += stretch.length;
  }
  return false;
}

// One write of the patch: metadata bytes [at, at + length), to file offset `offset`.
struct PatchWrite {
  std::uint64_t offset = 0;
  std::uint32_t at = 0;
  std::uint32_t length = 0;
};

// The patch's writes in the order that makes a crash harmless. First `content`: the bytes
// after each dropped atom's header (which destroy the purchase data while the atom's type
// still says what it is), the header times and the handler. Then `types`: each dropped
// atom's type, `free`. As long as one type is not yet written, the file still shows a
// purchase atom, and a later run does the whole patch again; so the types come last.
struct PatchPlan {
  std::vector<PatchWrite> content;
  std::vector<PatchWrite> types;
};

bool planPatch(const FilePlan& file, const EditList& edits, PatchPlan& plan) {
  for (std::uint32_t i = 0; i < edits.count; ++i) {
    const Edit& edit = edits.edits[i];
    std::uint64_t offset = 0;
    if (!fileOffsetOf(file, edit.offset, edit.length, offset)) return false;
    if (edit.kind != EditKind::freeSpace) {
      plan.content.push_back({offset, edit.offset, edit.length});
      continue;
    }
    if (edit.length > 8) plan.content.push_back({offset + 8, edit.offset + 8, edit.length - 8});
    plan.types.push_back({offset + 4, edit.offset + 4, 4});
  }
  return true;
}

// The metadata as the patch leaves it: the edits applied to a copy of what was read, the drops
// last, so that a header time or handler inside a dropped atom (which the copy leaves out
// altogether) is zero like the rest of it.
bool patchedImage(const EditList& edits, Bytes read, MutableBytes image) {
  std::copy(read.begin(), read.end(), image.begin());
  for (const bool drops : {false, true}) {
    for (std::uint32_t i = 0; i < edits.count; ++i) {
      const Edit& edit = edits.edits[i];
      if ((edit.kind == EditKind::freeSpace) == drops && !applyEdit(edit, image)) return false;
    }
  }
  return true;
}

// True when the file still holds what was read where the patch writes.
ErrorCode stillAsRead(FileHandle file, const PatchPlan& plan, Bytes read, bool& same) {
  same = true;
  std::uint8_t scratch[4096];
  for (const std::vector<PatchWrite>* writes : {&plan.content, &plan.types}) {
    for (const PatchWrite& w : *writes) {
      for (std::uint32_t done = 0; done < w.length && same;) {
        const std::uint32_t count = std::min<std::uint32_t>(w.length - done, sizeof scratch);
        std::uint32_t got = 0;
        const ErrorCode code = platform::readAt(file, w.offset + done, scratch, count, got);
        if (code != 0) return code;
        same = got == count && std::memcmp(scratch, read.data() + w.at + done, count) == 0;
        done += count;
      }
    }
  }
  return 0;
}

ErrorCode writePatch(FileHandle file, const std::vector<PatchWrite>& writes, Bytes image) {
  for (const PatchWrite& w : writes) {
    const ErrorCode code = platform::writeAt(file, w.offset, image.data() + w.at, w.length);
    if (code != 0) return code;
  }
  return 0;
}

// Changes the file `path` itself into the patched metadata: opened for writing (a read-only
// file made writable for it), checked to be the file that was read and to hold still what
// was read where the patch writes, then the content writes, a flush, the type writes, a
// flush, and the file's times and permission bits put back. The file keeps its identity, its
// names, owner, attributes and everything else the system keeps of it.
std::optional<FileRecord> writePatchedFile(const FilePlan& planned, const std::string& path,
                                           const PatchPlan& plan, Bytes read, Bytes image,
                                           FileRecord record) {
  const platform::FileStatus& original = planned.status;
  FileHandle file;
  bool madeWritable = false;
  ErrorCode code = platform::openForPatch(path.c_str(), file, madeWritable);
  if (code != 0) return failed(std::move(record), code);
  platform::FileStatus now;
  code = platform::handleStatus(file, now);
  bool same = false;
  if (code == 0) {
    // Another program may have written the file meanwhile, or put another in its place: its
    // version is not this run's to change.
    same = platform::isSameFile(now, original) && now.kind == platform::EntryKind::file &&
           now.size == original.size && now.modified.seconds == original.modified.seconds &&
           now.modified.nanoseconds == original.modified.nanoseconds;
  }
  if (code == 0 && same) code = stillAsRead(file, plan, read, same);
  // What the file's record is when the writes are not made: changed by another, or Ctrl+C.
  std::optional<FileRecord> untouched;
  bool decided = false;
  bool wrote = false;
  if (code == 0 && !same) {
    untouched = ended(record, Outcome::failed, "changed while it was being scrubbed");
    decided = true;
  } else if (code == 0 && platform::interruptRequested()) {
    decided = true;  // nothing written: the file is left as it was, and not reported
  } else if (code == 0) {
    wrote = true;
    code = writePatch(file, plan.content, image);
    if (code == 0) code = platform::flushData(file);
    if (code == 0) code = writePatch(file, plan.types, image);
    if (code == 0) code = platform::flushData(file);
  }
  // The writes moved the modification time; it is put back, and the permission bits too,
  // also after a failure.
  ErrorCode restored = wrote ? platform::setTimes(file, original.accessed, original.modified) : 0;
  if (madeWritable || wrote) {
    const ErrorCode kept = platform::keepMode(file, original.mode);
    if (restored == 0) restored = kept;
  }
  const ErrorCode closed = platform::closeHandle(file);
  if (decided) return untouched;
  if (code == 0) code = restored;
  if (code == 0) code = closed;
  if (code != 0) return failed(std::move(record), code);
  return ended(std::move(record), Outcome::scrubbed);
}

std::optional<FileRecord> patchFile(const FileJob& job, FilePlan& plan, FileRecord record) {
  Buffers buffers;
  Bytes read;
  std::string reason;
  if (!metadataOf(plan, buffers, read, reason)) {
    return ended(std::move(record), Outcome::failed, std::move(reason));
  }

  EditList edits;
  const ConversionReport report = convert(read, buffers.out.bytes(), &edits);
  record.types = report.purchaseTypesDropped;
  switch (report.refusal) {
    case Refusal::none:
    // Nothing moves, so the chunk offsets stay as they are, whatever their tables: a `co64`
    // file is patched as well.
    case Refusal::noChunkOffsets:
    case Refusal::badChunkOffsets:
      break;
    case Refusal::internal:
      return ended(std::move(record), Outcome::failed, "internal error");
    case Refusal::outOfMemory:
      return outOfMemory(std::move(record));
    case Refusal::protectedBrand:
    case Refusal::video:
    case Refusal::notM4A:
    case Refusal::drm:
    case Refusal::leftover:
      refusalReason(report.refusal, reason);
      return ended(std::move(record), Outcome::refused, std::move(reason));
  }
  if (edits.failed) return outOfMemory(std::move(record));
  // Only a file that carries purchase data is changed: one without it (a song ripped by its
  // owner) keeps its header times and handler.
  if (record.types == 0) return ended(std::move(record), Outcome::unchanged);
  PatchPlan patch;
  if (!planPatch(plan, edits, patch) || !patchedImage(edits, read, buffers.out.bytes())) {
    return ended(std::move(record), Outcome::failed, "internal error");
  }
  if (platform::interruptRequested()) return std::nullopt;
  return writePatchedFile(plan, job.path, patch, read, buffers.out.bytes(), std::move(record));
}

}  // namespace

std::optional<FileRecord> runJob(const FileJob& job, FilePlan& plan, LibraryMode mode) {
  if (plan.settled) {
    closeInput(plan);
    return std::move(plan.settled);
  }
  std::optional<FileRecord> record;
  if (!platform::interruptRequested()) {
    // The record as the plan measured the file: the job adds what it finds.
    FileRecord measured = measuredRecord(job, plan.status, mode);
    measured.truncated = plan.truncated;
    if (mode == LibraryMode::check) {
      record = checkFile(plan, std::move(measured));
    } else if (mode == LibraryMode::into) {
      record = copyFile(job, plan, std::move(measured));
    } else {
      record = patchFile(job, plan, std::move(measured));
    }
  }
  closeInput(plan);
  return record;
}

}  // namespace varnok
