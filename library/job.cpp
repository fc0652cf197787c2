#include "library/job.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "atoms/convert.h"
#include "atoms/edits.h"
#include "common/bytes.h"
#include "library/folders.h"
#include "library/leftovers.h"
#include "library/paths.h"

namespace varnok {
namespace {

using platform::Error;
using platform::File;

FileRecord ended(FileRecord record, Outcome outcome, std::string reason = {}) {
  record.outcome = outcome;
  record.reason = std::move(reason);
  return record;
}

FileRecord failed(FileRecord record, Error code) {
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
    case Refusal::fragmented:
      reason = "fragmented";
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
    // A fragmented file is refused only for a copy, which would move its fragments; it
    // carries what its walk found, and a patch in place takes it.
    case Refusal::fragmented:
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
Error makeFoldersNoted(const std::string& folder, FoldersMade& made) {
  platform::FileStatus status;
  Error code = platform::pathStatus(folder.c_str(), status);
  if (!code && status.kind == platform::EntryKind::folder) return {};
  if (platform::isNotFound(code)) {
    const std::string parent = parentOf(folder);
    if (parent != folder) {
      code = makeFoldersNoted(parent, made);
      if (code) return code;
    }
  }
  code = platform::makeFolder(folder.c_str());
  if (code) {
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
    if (platform::removeEmptyFolder(folder.c_str()) || folder == made.top) return;
  }
}

// Creates a new temporary file beside `target`, making the folders above it as needed. A
// folder that another copy's failure removed meanwhile is made again.
Error createTemporary(const std::string& target, std::uint32_t mode, std::string& temporary,
                      File& file, FoldersMade& made) {
  Error code;
  platform::OpenFlags flags;
  flags.mode = mode;
  const auto create = [&] {
    platform::Expected<File> created =
        platform::openFile(temporary.c_str(), platform::Disposition::createNew, flags);
    file = std::move(*created);
    return created.error();
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = temporaryPath(target);
    code = create();
    if (platform::isNotFound(code)) {
      code = makeFoldersNoted(parentOf(target), made);
      if (code) return code;
      code = create();
    }
    if (!platform::isExists(code) && !platform::isNotFound(code)) break;
  }
  return code;
}

struct FolderNames {
  std::vector<std::string> leftovers;
};

void noteLeftover(void* context, const char* name, platform::EntryKind kind) {
  if (kind == platform::EntryKind::file && isLeftover(name)) {
    static_cast<FolderNames*>(context)->leftovers.push_back(name);
  }
}

// Removes from the folder of `job`'s output the temporary files that runs left when they
// were killed, the first time a copy goes into that folder, and notes them in `sweep`.
void sweepLeftovers(const FileJob& job, LeftoverSweep& sweep) {
  const std::string folder = parentOf(job.output);
  {
    const std::lock_guard<std::mutex> hold(sweep.lock);
    if (!sweep.folders.insert(folder).second) return;
  }
  FolderNames names;
  if (platform::listFolder(folder.c_str(), noteLeftover, &names)) return;
  std::vector<std::string> removed;
  const std::string shownFolder = parentOf(job.shownOutput);
  for (const std::string& name : names.leftovers) {
    if (!platform::removeFile(joinPath(folder, name).c_str())) {
      removed.push_back(joinPath(shownFolder, name));
    }
  }
  const std::lock_guard<std::mutex> hold(sweep.lock);
  sweep.removed.insert(sweep.removed.end(), removed.begin(), removed.end());
}

// True when the file `now` names is still the one judged (`judged`): its identity where the
// system tells one, its size and its modification time.
bool stillTheFile(const platform::FileStatus& now, const platform::FileStatus& judged) {
  const bool identified = judged.inode != 0 || judged.inodeHigh != 0;
  return now.kind == platform::EntryKind::file && now.size == judged.size &&
         now.modified.seconds == judged.modified.seconds &&
         now.modified.nanoseconds == judged.modified.nanoseconds &&
         (!identified || platform::isSameFile(now, judged));
}

// Gives the temporary file the output's name: by a rename that replaces nothing, or, when the
// output that was judged replaceable (`replacing`) is still that file, by one that replaces
// it. `existed` when another file has the name.
Error giveName(const std::string& temporary, const std::string& path,
               const platform::FileStatus* replacing, bool& existed) {
  existed = false;
  if (replacing != nullptr) {
    platform::FileStatus now;
    const Error code = platform::pathStatus(path.c_str(), now);
    if (!code && !stillTheFile(now, *replacing)) {
      existed = true;  // another program put another file there since
      return code;
    }
    if (!code) return platform::renameReplace(temporary.c_str(), path.c_str());
    if (!platform::isNotFound(code)) return code;
  }
  const Error code = platform::renameNoReplace(temporary.c_str(), path.c_str());
  existed = platform::isExists(code);
  return code;
}

// Writes the scrubbed copy under `path`: into a hidden temporary file beside it, with the
// original's permission bits and times, flushed to the disk and closed, and only then given
// its name by a rename that replaces nothing, or only the output judged replaceable
// (`replacing`, when set). So a name of the output never holds a partial copy, and no other
// file is ever replaced (`existed`). On failure, or on Ctrl+C before the rename
// (`interrupted`), the temporary file is removed.
Error writeCopy(const std::string& path, const platform::FileStatus& original,
                const platform::FileStatus* replacing, const std::uint8_t* data,
                std::uint32_t count, bool& existed, bool& interrupted, std::string& folderFailed) {
  existed = false;
  interrupted = false;
  std::string temporary;
  File output;
  FoldersMade made;
  Error code = createTemporary(path, original.mode, temporary, output, made);
  if (code) {
    folderFailed = made.failed;
    removeFoldersMade(path, made);
    return code;
  }
  code = platform::writeAll(output, data, count);
  // The bits as created (the user's mask applied), set again. The hidden attribute that a
  // temporary file has on Windows stays until the rename gives it its name.
  if (!code) {
    const platform::Expected<platform::FileStatus> created = platform::fileStatus(output);
    code = created.ok() ? platform::setMode(output, created->mode) : created.error();
  }
  // Players sort by these times, and a later run knows a finished copy by its modification
  // time. Set after the last write, and flushed with the data.
  if (!code) code = platform::setTimes(output, original.accessed, original.modified);
  if (!code) code = platform::flush(output, platform::Flush::all);
  const Error closed = output.close();
  if (!code) code = closed;
  if (!code && platform::interruptRequested()) interrupted = true;
  if (!code && !interrupted) {
    code = giveName(temporary, path, replacing, existed);
    if (!code && !existed) return {};
  }
  static_cast<void>(platform::removeFile(temporary.c_str()));
  // No folder is left empty for a copy that is not there.
  removeFoldersMade(path, made);
  return code;
}

// --- An output that exists already ----------------------------------------------------------

// What a file under the output's name is to the file's copy.
enum class Existing {
  upToDate,  // the scrub of the file as it is now: left as it is
  // An earlier scrub of the file that it has changed since, or the empty file that reserved
  // the name for a run that was killed: replaced.
  replace,
  // With the file's size, time and metadata: a plain copy (rsync -a, cp -a), replaced when
  // every byte is the file's.
  plainCopy,
  // A clean copy of the file with its time, whose size the metadata alone cannot tell from
  // the scrub's: up to date if the scrub has its size, else replaced.
  bySize,
  other,  // someone else's file: never touched
};

// A plan's metadata, read and converted as a check converts it.
struct ReadMetadata {
  Buffers buffers;
  Bytes read;
  ConversionReport report;
};

bool readAndConvert(const FilePlan& plan, ReadMetadata& metadata, std::string& reason) {
  if (!metadataOf(plan, metadata.buffers, metadata.read, reason)) return false;
  metadata.report = convert(metadata.read, metadata.buffers.out.bytes());
  return true;
}

// Judges the output that exists, from its metadata and the file's own, both read as a check
// reads them (the media data unread): the file's scrub is up to date when the output carries
// no purchase data, has the size of the scrub (the file's size less what the scrub of its
// metadata drops) and the file's modification time as its file system keeps times. False,
// with `reason` set, when either cannot be read.
bool judgeExisting(const FilePlan& plan, Existing& verdict, std::string& reason) {
  const FilePlan& output = *plan.existing;
  if (output.status.size == 0) {
    verdict = Existing::replace;
    return true;
  }
  ReadMetadata kept;
  if (!readAndConvert(output, kept, reason)) {
    if (reason != "out of memory") reason = "cannot read the output: " + reason;
    return false;
  }
  ReadMetadata source;
  if (!readAndConvert(plan, source, reason)) return false;
  // No purchase data, and a file the check takes as an M4A file (whose chunk offsets point
  // into media data the check does not read).
  const Refusal refusal = kept.report.refusal;
  const bool clean = (kept.report.purchaseTypesDropped | kept.report.purchaseTypesLeft) == 0 &&
                     (refusal == Refusal::none || refusal == Refusal::noChunkOffsets ||
                      refusal == Refusal::badChunkOffsets);
  const bool sameTime =
      sameModificationTime(plan.status.modified, output.status.modified, plan.granularity);
  const bool sameMedia = mediaBytes(output) == mediaBytes(plan);
  // The scrub's size, where the scrub of the metadata is the copy's in all but the media data.
  // A chunk offset table that points past the metadata (the media data left out) can make
  // the metadata's scrub refuse where the copy's does not: then the size is known only from
  // the copy.
  const bool sizeKnown = source.report.refusal == Refusal::none && source.report.bytes != 0;
  const std::uint64_t scrubSize =
      plan.status.size - (metadataSize(plan) - std::uint64_t{source.report.bytes});
  if (clean && sameTime && sameMedia && sizeKnown && output.status.size == scrubSize) {
    verdict = Existing::upToDate;
    return true;
  }
  const bool plainCopy = output.status.size == plan.status.size && sameTime && sameMedia &&
                         metadataSize(output) == metadataSize(plan) &&
                         std::equal(kept.read.begin(), kept.read.end(), source.read.begin());
  if (plainCopy) {
    verdict = Existing::plainCopy;
    return true;
  }
  if (clean && sameMedia && sameTime && !sizeKnown) {
    verdict = Existing::bySize;
    return true;
  }
  // An earlier scrub of a file changed since: its tags, as a tagger saves them, and so its
  // time, which moved on. An output newer than the file is not its copy.
  const bool older = output.status.modified.seconds < plan.status.modified.seconds ||
                     (output.status.modified.seconds == plan.status.modified.seconds &&
                      output.status.modified.nanoseconds <= plan.status.modified.nanoseconds);
  // Or an earlier scrub of a download cut short, which has since come whole (or further): its
  // media data runs past its end, and the file holds at least as much of it.
  const bool grown = output.truncated && mediaBytes(output) <= mediaBytes(plan);
  verdict =
      clean && (sameMedia || grown) && (older || sameTime) ? Existing::replace : Existing::other;
  return true;
}

// The record of a file whose copy under the output's name, `bytes` long, is its scrub
// already: nothing is written, and nothing is removed by this run.
FileRecord upToDate(FileRecord record, std::uint64_t bytes) {
  record.types = 0;
  record.bytesAfter = bytes;
  record.hasBytesAfter = true;
  return ended(std::move(record), Outcome::upToDate);
}

// True when the existing output holds `original` byte for byte.
bool holdsExactly(const FilePlan& output, Bytes original, std::string& reason) {
  if (output.status.size != original.size()) return false;
  std::uint8_t scratch[16384];
  for (std::uint32_t at = 0; at < original.size();) {
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(original.size() - at, sizeof scratch));
    if (!readWhole(output, at, scratch, count, reason)) return false;
    if (std::memcmp(scratch, original.data() + at, count) != 0) return false;
    at += count;
  }
  return true;
}

// True when the file that took the output's name while this run wrote its copy (another run
// copying the same file at the same time) is this run's copy: every byte, and the original's
// modification time as its file system keeps times.
bool holdsThisCopy(const std::string& path, const platform::FileStatus& original, Bytes copy) {
  FilePlan output;
  platform::Expected<File> opened = platform::openFile(path.c_str(), platform::Disposition::read);
  if (!opened.ok()) return false;
  output.input = std::move(*opened);
  const platform::Expected<platform::FileStatus> status = platform::fileStatus(output.input);
  if (status.ok()) output.status = *status;
  std::string reason;
  const bool same = status.ok() && output.status.kind == platform::EntryKind::file &&
                    sameModificationTime(original.modified, output.status.modified,
                                         platform::timeGranularity(output.input)) &&
                    holdsExactly(output, copy, reason);
  closeInput(output);
  return same;
}

std::optional<FileRecord> copyFile(const FileJob& job, FilePlan& plan, FileRecord record,
                                   LeftoverSweep* sweep) {
  Existing verdict = Existing::replace;
  std::string reason;
  if (plan.existing) {
    if (!judgeExisting(plan, verdict, reason)) {
      return ended(std::move(record), Outcome::failed, std::move(reason));
    }
    if (verdict == Existing::other) {
      return ended(std::move(record), Outcome::failed, "output exists");
    }
    if (verdict == Existing::upToDate)
      return upToDate(std::move(record), plan.existing->status.size);
  }
  const auto size = static_cast<std::uint32_t>(plan.status.size);
  Buffers buffers;
  if (!buffers.allocate(size)) return outOfMemory(std::move(record));
  if (!readWhole(plan, 0, buffers.in.data, size, reason)) {
    return ended(std::move(record), Outcome::failed, std::move(reason));
  }
  record.truncated = mediaDataCut(buffers.in.bytes());
  const ConversionReport report = convert(buffers.in.bytes(), buffers.out.bytes());
  const std::uint32_t n = report.bytes;
  record.types = report.purchaseTypesDropped;
  if (n == 0) {
    const bool refused = refusalReason(report.refusal, reason);
    return ended(std::move(record), refused ? Outcome::refused : Outcome::failed,
                 std::move(reason));
  }
  if (verdict == Existing::plainCopy && !holdsExactly(*plan.existing, buffers.in.bytes(), reason)) {
    return ended(std::move(record), Outcome::failed,
                 reason.empty() ? "output exists" : "cannot read the output: " + reason);
  }
  // The output judged is replaced, once this run's copy is written, only if it is still that
  // file then.
  platform::FileStatus replacing;
  if (plan.existing) replacing = plan.existing->status;
  closeInput(plan);
  if (verdict == Existing::bySize && n == replacing.size) return upToDate(std::move(record), n);
  if (platform::interruptRequested()) return std::nullopt;
  if (sweep != nullptr) sweepLeftovers(job, *sweep);
  bool existed = false;
  bool interrupted = false;
  std::string folderFailed;
  const Error code = writeCopy(job.output, plan.status, plan.existing ? &replacing : nullptr,
                               buffers.out.data, n, existed, interrupted, folderFailed);
  if (interrupted) return std::nullopt;
  if (existed && holdsThisCopy(job.output, plan.status, buffers.out.bytes().first(n))) {
    return upToDate(std::move(record), n);
  }
  if (existed) return ended(std::move(record), Outcome::failed, "output exists");
  if (code && !folderFailed.empty()) {
    return ended(std::move(record), Outcome::failed,
                 "cannot make the folder " + folderFailed + ": " + errorString(code));
  }
  if (code) return failed(std::move(record), code);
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

// What the file should hold where each of `writes` goes: `expected`'s bytes there.
struct Expected {
  const std::vector<PatchWrite>& writes;
  Bytes expected;
};

// True when the file holds, where each write of `checks` goes, the bytes that check expects:
// a write for each, in pieces of 4 KiB.
Error holdsPieceByPiece(const File& file, std::initializer_list<Expected> checks, bool& same) {
  same = true;
  std::uint8_t scratch[4096];
  for (const Expected& check : checks) {
    for (const PatchWrite& w : check.writes) {
      for (std::uint32_t done = 0; done < w.length && same;) {
        const std::uint32_t count = std::min<std::uint32_t>(w.length - done, sizeof scratch);
        const platform::Expected<std::uint32_t> got =
            platform::readAt(file, w.offset + done, scratch, count);
        if (!got.ok()) return got.error();
        same =
            *got == count && std::memcmp(scratch, check.expected.data() + w.at + done, count) == 0;
        done += count;
      }
      if (!same) return {};
    }
  }
  return {};
}

// The same answer in one request: the file's bytes from the first write to the end of the last
// are read at once and compared, when they are no more than `most` and a block for them can be
// had; otherwise write by write.
Error holds(const File& file, std::initializer_list<Expected> checks, std::uint64_t most,
            bool& same) {
  same = true;
  std::uint64_t from = ~std::uint64_t{0};
  std::uint64_t to = 0;
  for (const Expected& check : checks) {
    for (const PatchWrite& w : check.writes) {
      from = std::min(from, w.offset);
      to = std::max(to, w.offset + w.length);
    }
  }
  if (from >= to) return {};
  Block span;
  if (to - from > most || !span.allocate(static_cast<std::uint32_t>(to - from))) {
    return holdsPieceByPiece(file, checks, same);
  }
  const platform::Expected<std::uint32_t> got = platform::readAt(file, from, span.data, span.size);
  if (!got.ok()) return got.error();
  for (const Expected& check : checks) {
    for (const PatchWrite& w : check.writes) {
      const std::uint64_t at = w.offset - from;
      same = at + w.length <= *got &&
             std::memcmp(span.data + at, check.expected.data() + w.at, w.length) == 0;
      if (!same) return {};
    }
  }
  return {};
}

// The most that one read of these checks may take: what the plan counted for it.
std::uint64_t checkSpan(Bytes metadata) {
  return std::min<std::uint64_t>(kPatchCheckSpan, metadata.size());
}

// True when the file still holds what was read where the patch writes.
Error stillAsRead(const File& file, const PatchPlan& plan, Bytes read, bool& same) {
  return holds(file, {{plan.content, read}, {plan.types, read}}, checkSpan(read), same);
}

// True, between the two batches, when the content holds what this patch wrote and the types
// are still as read: no other program saved the file meanwhile.
Error stillAsWritten(const File& file, const PatchPlan& plan, Bytes read, Bytes image, bool& same) {
  return holds(file, {{plan.content, image}, {plan.types, read}}, checkSpan(read), same);
}

Error writePatch(const File& file, const std::vector<PatchWrite>& writes, Bytes image) {
  for (const PatchWrite& w : writes) {
    const Error code = platform::writeAll(file, image.data() + w.at, w.length, w.offset);
    if (code) return code;
  }
  return {};
}

constexpr const char* kChanged = "changed while it was being scrubbed";

// What became of one attempt at the patch.
struct PatchAttempt {
  std::optional<FileRecord> record;
  // Nothing was written, because the file is no longer as the plan read it: another run
  // patched it while this one waited for the lock, or a program saved it since. Planned
  // again, it may be clean by now, or patched as it is now.
  bool stale = false;
};

// Changes the file `path` itself into the patched metadata: opened for writing, proven to be
// the file that was read and locked against another run's patch, then checked to hold still
// what was read where the patch writes; then the content writes and a flush, the same check
// of what the file holds now, the type writes and a flush. The writes leave the modification
// time as they set it, as every tagger does, so that syncs and backups see the change; with
// `keepTimes` the file's times are put back. The permission bits are kept. The file keeps its
// identity, its names, owner, attributes and everything else the system keeps of it.
PatchAttempt writePatchedFile(const FilePlan& planned, const std::string& path,
                              const PatchPlan& plan, Bytes read, Bytes image, bool keepTimes,
                              FileRecord record) {
  const platform::FileStatus& original = planned.status;
  PatchAttempt attempt;
  platform::OpenFlags flags;
  flags.planned = &original;
  platform::Expected<File> opened =
      platform::openFile(path.c_str(), platform::Disposition::patch, flags);
  Error code = opened.error();
  if (code) {
    attempt.record = failed(std::move(record), code);
    return attempt;
  }
  File file = std::move(*opened);
  bool same = false;
  if (!file.isOpen()) {
    // Another file under the name now (a link put in its place): it is no file of this run's,
    // and nothing of it was touched.
    attempt.record = ended(std::move(record), Outcome::failed, kChanged);
    return attempt;
  }
  const platform::Expected<bool> lock = platform::lockForPatch(file);
  code = lock.error();
  const bool held = lock.ok() && *lock;
  platform::FileStatus now;
  if (!code && !held) {
    const platform::Expected<platform::FileStatus> status = platform::fileStatus(file);
    code = status.error();
    if (status.ok()) now = *status;
  }
  if (!code && !held) {
    // Another program may have written the file meanwhile: its version is not this plan's
    // to change.
    same = platform::isPlannedFile(now, original) && now.size == original.size &&
           now.modified.seconds == original.modified.seconds &&
           now.modified.nanoseconds == original.modified.nanoseconds;
    if (same) code = stillAsRead(file, plan, read, same);
  }
  bool wrote = false;
  bool changedLate = false;
  if (code) {
    attempt.record = failed(record, code);
  } else if (platform::interruptRequested()) {
    // nothing written: the file is left as it was, and not reported
  } else if (held) {
    attempt.record = ended(record, Outcome::failed, "held by another program");
  } else if (!same) {
    attempt.stale = true;
  } else {
    wrote = true;
    code = writePatch(file, plan.content, image);
    if (!code) code = platform::flush(file, platform::Flush::data);
    // A program that takes no lock (a tagger saving) may have written meanwhile: its save
    // stands, and neither the types nor the old times go over it.
    if (!code) code = stillAsWritten(file, plan, read, image, same);
    if (!code && !same) changedLate = true;
    if (!code && same) code = writePatch(file, plan.types, image);
    if (!code && same) code = platform::flush(file, platform::Flush::data);
  }
  // What could not be put back after the writes: the file is scrubbed all the same.
  std::string notKept;
  if (wrote && keepTimes && !changedLate) {
    const Error timesKept = platform::setTimes(file, original.accessed, original.modified);
    if (timesKept) notKept = "times not kept: " + errorString(timesKept);
  }
  // The bits, which a write may have cleared the set-user and set-group bits of.
  const Error modeKept = platform::restoreMode(file, original.mode);
  if (modeKept && notKept.empty()) {
    notKept = "permission bits not kept: " + errorString(modeKept);
  }
  const Error closed = file.close();
  if (!wrote) {
    if (modeKept && attempt.record) {
      attempt.record->reason += "; permission bits not kept: " + errorString(modeKept);
    }
    return attempt;
  }
  if (!code && changedLate) {
    attempt.record = ended(std::move(record), Outcome::failed, kChanged);
  } else if (code || closed) {
    attempt.record = failed(std::move(record), code ? code : closed);
  } else {
    attempt.record = ended(std::move(record), Outcome::scrubbed, std::move(notKept));
  }
  return attempt;
}

std::optional<FileRecord> patchFile(const FileJob& job, FilePlan& plan, FileRecord record,
                                    bool keepTimes) {
  // A plan that went stale before anything was written is made again once, from the file as
  // it is now: after another run's patch it finds the file clean.
  for (int attempt = 0;; ++attempt) {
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
      // Nor do the fragments, whose offsets count from the file's first byte.
      case Refusal::fragmented:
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
    PatchAttempt done =
        writePatchedFile(plan, job.path, patch, read, buffers.out.bytes(), keepTimes, record);
    if (!done.stale) return std::move(done.record);
    if (attempt > 0) return ended(std::move(record), Outcome::failed, kChanged);
    // Planned again: the same file (a name that leads elsewhere by now is not followed
    // there), within the memory the schedule let the first plan have.
    const std::uint64_t memory = plan.memory;
    const platform::FileStatus first = plan.status;
    closeInput(plan);
    if (platform::interruptRequested()) return std::nullopt;
    plan = planFile(job, LibraryMode::inPlace);
    if (plan.settled) return std::move(plan.settled);
    const bool told = first.inode != 0 || first.inodeHigh != 0;
    const bool sameFile =
        told ? platform::isSameFile(plan.status, first) : plan.status.device == first.device;
    if (!sameFile || plan.memory > memory) {
      return ended(std::move(record), Outcome::failed, kChanged);
    }
    record = measuredRecord(job, plan.status, LibraryMode::inPlace);
    record.truncated = plan.truncated;
  }
}

}  // namespace

std::optional<FileRecord> runJob(const FileJob& job, FilePlan& plan, LibraryMode mode,
                                 bool keepTimes, LeftoverSweep* sweep) {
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
      record = copyFile(job, plan, std::move(measured), sweep);
    } else {
      record = patchFile(job, plan, std::move(measured), keepTimes);
    }
  }
  closeInput(plan);
  return record;
}

}  // namespace varnok
