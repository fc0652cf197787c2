#include "app/library_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "app/driver.h"
#include "app/library_paths.h"
#include "atoms/convert.h"
#include "atoms/edits.h"
#include "atoms/walker.h"
#include "common/bytes.h"
#include "common/fourcc.h"
#include "common/run_state.h"

namespace varnok {
namespace {

using platform::ErrorCode;
using platform::FileHandle;

constexpr FourCC kMediaData = fourCC("mdat");

std::string errorString(ErrorCode code) {
  char text[256];
  platform::errorText(code, text, sizeof text);
  return text;
}

void finish(FileWork& work, Outcome outcome, std::string reason = {}) {
  work.record.outcome = outcome;
  work.record.reason = std::move(reason);
  work.done = true;
}

void fail(FileWork& work, ErrorCode code) { finish(work, Outcome::failed, errorString(code)); }

void closeInput(FileWork& work) {
  platform::closeFile(work.input);
  work.input = platform::kInvalidHandle;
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

// Reads `count` bytes at `offset` whole. False after recording the failure; a file that
// ends early has shrunk since it was measured.
bool readWhole(FileWork& work, std::uint64_t offset, std::uint8_t* buffer, std::uint32_t count) {
  std::uint32_t done = 0;
  const ErrorCode code = platform::readAt(work.input, offset, buffer, count, done);
  if (code != 0) {
    fail(work, code);
    return false;
  }
  if (done != count) {
    finish(work, Outcome::failed, "the file ended before all of it was read");
    return false;
  }
  return true;
}

// One conversion of `input` into `output`, in output mode, printing nothing.
std::uint32_t convert(RunState& state, MutableBytes input, MutableBytes output) {
  state.verbosity = 0;
  state.outputMode = true;
  state.inputBase = input.data();
  return convertFile(state, input, output);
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

// --- The check --------------------------------------------------------------------------

bool hasBrand(const std::uint8_t* first12, const char (&typeAndBrand)[9]) {
  return std::memcmp(first12 + 4, typeAndBrand, 8) == 0;
}

// Finds what a check reads: the top-level atoms as the walk will see them, read header by
// header with positioned reads. Every top-level atom but `mdat` is read whole; of an `mdat`
// only its header is kept, with the size 8, so the walk meets an empty media atom where the
// file has its audio. Bytes that end the top level without being an atom are read as they
// are: the conversion judges them as one run, and so does the check.
bool planCheck(FileWork& work) {
  const std::uint64_t size = work.status.size;
  work.pieces.clear();
  std::uint8_t first[12] = {};
  const auto firstLength = static_cast<std::uint32_t>(size < 12 ? size : 12);
  if (!readWhole(work, 0, first, firstLength)) return false;
  // Only the major brand decides whether the file is walked at all: another file's bytes
  // need not be read to be refused as the conversion refuses them.
  if (firstLength < 12 || !hasBrand(first, "ftypM4A ")) {
    work.pieces.push_back({0, firstLength, false, {}});
    return true;
  }
  std::uint64_t pos = 0;
  while (pos < size) {
    const std::uint64_t rest = size - pos;
    Piece piece;
    piece.offset = pos;
    if (rest < 8) {
      piece.length = static_cast<std::uint32_t>(rest);
      work.pieces.push_back(piece);
      break;
    }
    if (!readWhole(work, pos, piece.header, 8)) return false;
    const std::uint32_t declared =
        readBE32(std::span<const std::uint8_t, 8>(piece.header).first<4>());
    const FourCC type = readBE32(std::span<const std::uint8_t, 8>(piece.header).last<4>());
    if (!isAtomType(type) || declared < 8 || declared > rest) {
      // Whatever its length, it is read as one run; past the limit it is only measured as
      // too long.
      piece.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(rest, kMaxInputSize + 1));
      work.pieces.push_back(piece);
      break;
    }
    piece.mediaHeader = type == kMediaData;
    piece.length = piece.mediaHeader ? 8 : declared;
    work.pieces.push_back(piece);
    pos += declared;
  }
  return true;
}

std::uint64_t imageBytes(const FileWork& work) {
  std::uint64_t total = 0;
  for (const Piece& piece : work.pieces) total += piece.length;
  return total;
}

// What a check or a patch reads: prepareFile lets no file on whose image is over 256 MiB.
std::uint32_t imageSize(const FileWork& work) {
  return static_cast<std::uint32_t>(imageBytes(work));
}

// Reads the pieces into `image`, which holds imageSize() bytes, one after the other; an
// `mdat` header gets the size 8. False after recording the failure.
bool readImage(FileWork& work, std::uint8_t* image) {
  std::uint32_t at = 0;
  for (const Piece& piece : work.pieces) {
    if (piece.mediaHeader) {
      std::memcpy(image + at, piece.header, 8);
      writeBE32(MutableBytes(image + at, 4).first<4>(), 8);
    } else if (!readWhole(work, piece.offset, image + at, piece.length)) {
      return false;
    }
    at += piece.length;
  }
  return true;
}

void finishCheck(FileWork& work) {
  const std::uint32_t size = imageSize(work);
  Buffers buffers;
  if (!buffers.allocate(size)) {
    finish(work, Outcome::failed, "out of memory");
    return;
  }
  if (!readImage(work, buffers.in.data)) return;

  RunState state;
  convert(state, buffers.in.bytes(), buffers.out.bytes());
  work.record.types = state.purchaseTypesDropped | state.purchaseTypesLeft;
  work.record.bytesAfter = work.status.size;  // a check changes nothing
  work.record.hasBytesAfter = true;
  // The chunk offset step's verdict is not the file's: the media data it points into is
  // left out here. A check answers only what the file carries, and whether it is a file
  // the tool takes at all.
  std::string reason;
  switch (state.refusal) {
    case Refusal::protectedBrand:
    case Refusal::video:
    case Refusal::notM4A:
    case Refusal::drm:
      refusalReason(state.refusal, reason);
      finish(work, Outcome::refused, reason);
      return;
    case Refusal::internal:
      finish(work, Outcome::failed, "internal error");
      return;
    case Refusal::outOfMemory:
      finish(work, Outcome::failed, "out of memory");
      return;
    case Refusal::leftover:
      finish(work, Outcome::purchaseData);
      return;
    case Refusal::none:
    case Refusal::noChunkOffsets:
    case Refusal::badChunkOffsets:
      finish(work, work.record.types != 0 ? Outcome::purchaseData : Outcome::clean);
      return;
  }
}

// --- The copy into a folder -----------------------------------------------------------------

// True when the file still holds exactly `bytes`: it is read again into `scratch` (the
// conversion patched the first reading in place) and compared.
bool fileHolds(FileWork& work, const std::uint8_t* bytes, std::uint8_t* scratch, std::uint32_t size,
               bool& same) {
  if (!readWhole(work, 0, scratch, size)) return false;
  same = std::memcmp(bytes, scratch, size) == 0;
  return true;
}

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

// Creates a new temporary file beside `target`, making the folders above it as needed.
ErrorCode createTemporary(const std::string& target, std::uint32_t mode, std::string& temporary,
                          FileHandle& file) {
  ErrorCode code = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = temporaryPath(target);
    code = platform::createNewFile(temporary.c_str(), mode, file);
    if (platform::isNotFound(code)) {
      code = makeFolders(parentOf(target));
      if (code == 0) code = platform::createNewFile(temporary.c_str(), mode, file);
    }
    if (!platform::isExists(code)) break;
  }
  return code;
}

// Writes the scrubbed copy under `path`, which must not exist: into a hidden temporary file
// beside it, with the original's permission bits and times, flushed to the disk and closed,
// and only then given its name by a rename that replaces nothing. So a name of the output
// never holds a partial copy, and an existing file is never replaced (`existed`). On failure,
// or on Ctrl+C before the rename (`interrupted`), the temporary file is removed.
ErrorCode writeCopy(const std::string& path, const platform::FileStatus& original,
                    const std::uint8_t* data, std::uint32_t count, bool& existed,
                    bool& interrupted) {
  existed = false;
  interrupted = false;
  std::string temporary;
  FileHandle output;
  ErrorCode code = createTemporary(path, original.mode, temporary, output);
  if (code != 0) return code;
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
  return code;
}

void finishCopy(const FileJob& job, FileWork& work) {
  const auto size = static_cast<std::uint32_t>(work.status.size);
  Buffers buffers;
  if (!buffers.allocate(size)) {
    finish(work, Outcome::failed, "out of memory");
    return;
  }
  if (!readWhole(work, 0, buffers.in.data, size)) return;
  RunState state;
  const std::uint32_t n = convert(state, buffers.in.bytes(), buffers.out.bytes());
  work.record.types = state.purchaseTypesDropped;
  if (n == 0) {
    std::string reason;
    const bool verdict = refusalReason(state.refusal, reason);
    finish(work, verdict ? Outcome::refused : Outcome::failed, reason);
    return;
  }

  bool same = false;
  if (n == size && !fileHolds(work, buffers.out.data, buffers.in.data, size, same)) return;
  closeInput(work);
  if (platform::interruptRequested()) {
    work.abandoned = true;
    return;
  }
  bool existed = false;
  bool interrupted = false;
  const ErrorCode code =
      writeCopy(job.output, work.status, buffers.out.data, n, existed, interrupted);
  if (interrupted) {
    work.abandoned = true;
  } else if (existed) {
    finish(work, Outcome::failed, "output exists");
  } else if (code != 0) {
    fail(work, code);
  } else {
    work.record.bytesAfter = n;
    work.record.hasBytesAfter = true;
    finish(work, same ? Outcome::unchanged : Outcome::scrubbed);
  }
}

// --- The patch in place ---------------------------------------------------------------------

// Where image bytes [at, at + length) stand in the file: inside one piece that was read,
// never in an `mdat` header (whose size the image changed). False when they do not.
bool fileOffsetOf(const FileWork& work, std::uint32_t at, std::uint32_t length,
                  std::uint64_t& offset) {
  std::uint32_t start = 0;
  for (const Piece& piece : work.pieces) {
    if (at >= start && at - start < piece.length) {
      if (piece.mediaHeader || length > piece.length - (at - start)) return false;
      offset = piece.offset + (at - start);
      return true;
    }
    start += piece.length;
  }
  return false;
}

// One write of the patch: image bytes [at, at + length), to file offset `offset`.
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

bool planPatch(const FileWork& work, const EditList& edits, PatchPlan& plan) {
  for (std::uint32_t i = 0; i < edits.count; ++i) {
    const Edit& edit = edits.edits[i];
    std::uint64_t offset = 0;
    if (!fileOffsetOf(work, edit.offset, edit.length, offset)) return false;
    if (edit.kind != EditKind::freeSpace) {
      plan.content.push_back({offset, edit.offset, edit.length});
      continue;
    }
    if (edit.length > 8) plan.content.push_back({offset + 8, edit.offset + 8, edit.length - 8});
    plan.types.push_back({offset + 4, edit.offset + 4, 4});
  }
  return true;
}

// The image as the patch leaves it: the edits applied to a copy of what was read, the drops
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

ErrorCode writeAll(FileHandle file, const std::vector<PatchWrite>& writes, Bytes image) {
  for (const PatchWrite& w : writes) {
    const ErrorCode code = platform::writeAt(file, w.offset, image.data() + w.at, w.length);
    if (code != 0) return code;
  }
  return 0;
}

// Changes the file `path` itself into the patched image: opened for writing (a read-only
// file made writable for it), checked to be the file that was read and to hold still what
// was read where the patch writes, then the content writes, a flush, the type writes, a
// flush, and the file's times and permission bits put back. The file keeps its identity, its
// names, owner, attributes and everything else the system keeps of it.
void patchFile(FileWork& work, const std::string& path, const PatchPlan& plan, Bytes read,
               Bytes image) {
  const platform::FileStatus& original = work.status;
  FileHandle file;
  bool madeWritable = false;
  ErrorCode code = platform::openForPatch(path.c_str(), file, madeWritable);
  if (code != 0) {
    fail(work, code);
    return;
  }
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
  bool wrote = false;
  if (code == 0 && !same) {
    finish(work, Outcome::failed, "changed while it was being scrubbed");
  } else if (code == 0 && platform::interruptRequested()) {
    work.abandoned = true;
  } else if (code == 0) {
    wrote = true;
    code = writeAll(file, plan.content, image);
    if (code == 0) code = platform::flushData(file);
    if (code == 0) code = writeAll(file, plan.types, image);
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
  if (code == 0) code = restored;
  if (code == 0) code = closed;
  if (work.done || work.abandoned) return;
  if (code != 0) {
    fail(work, code);
    return;
  }
  finish(work, Outcome::scrubbed);
}

void finishPatch(const FileJob& job, FileWork& work) {
  const std::uint32_t size = imageSize(work);
  Block read;
  Buffers buffers;
  if (!read.allocate(size) || !buffers.allocate(size)) {
    finish(work, Outcome::failed, "out of memory");
    return;
  }
  if (!readImage(work, read.data)) return;
  std::copy_n(read.data, size, buffers.in.data);

  RunState state;
  EditList edits;
  state.edits = &edits;
  convert(state, buffers.in.bytes(), buffers.out.bytes());
  work.record.types = state.purchaseTypesDropped;
  work.record.bytesAfter = work.status.size;  // nothing moves: the size stays
  work.record.hasBytesAfter = true;
  std::string reason;
  switch (state.refusal) {
    case Refusal::none:
    // Nothing moves, so the chunk offsets stay as they are, whatever their tables: a `co64`
    // file is patched as well.
    case Refusal::noChunkOffsets:
    case Refusal::badChunkOffsets:
      break;
    case Refusal::internal:
      finish(work, Outcome::failed, "internal error");
      return;
    case Refusal::outOfMemory:
      finish(work, Outcome::failed, "out of memory");
      return;
    case Refusal::protectedBrand:
    case Refusal::video:
    case Refusal::notM4A:
    case Refusal::drm:
    case Refusal::leftover:
      refusalReason(state.refusal, reason);
      finish(work, Outcome::refused, reason);
      return;
  }
  if (edits.failed) {
    finish(work, Outcome::failed, "out of memory");
    return;
  }
  // Only a file that carries purchase data is changed: one without it (a song ripped by its
  // owner) keeps its header times and handler.
  if (work.record.types == 0) {
    finish(work, Outcome::unchanged);
    return;
  }
  PatchPlan plan;
  if (!planPatch(work, edits, plan) || !patchedImage(edits, read.bytes(), buffers.out.bytes())) {
    finish(work, Outcome::failed, "internal error");
    return;
  }
  if (platform::interruptRequested()) {
    work.abandoned = true;
    return;
  }
  patchFile(work, job.path, plan, read.bytes(), buffers.out.bytes());
}

}  // namespace

ErrorCode makeFolders(const std::string& folder) {
  ErrorCode code = platform::makeFolder(folder.c_str());
  if (!platform::isNotFound(code)) return code;
  const std::string parent = parentOf(folder);
  if (parent == folder) return code;
  code = makeFolders(parent);
  return code != 0 ? code : platform::makeFolder(folder.c_str());
}

void finishFolders(const std::vector<FolderCopy>& folders) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    platform::FileStatus source;
    platform::FileStatus made;
    if (it->existed || platform::pathStatus(it->output.c_str(), made) != 0 ||
        made.kind != platform::EntryKind::folder ||
        platform::pathStatus(it->source.c_str(), source) != 0) {
      continue;
    }
    platform::setFolderAttributes(it->output.c_str(), source.mode, source.accessed,
                                  source.modified);
  }
}

void prepareFile(const FileJob& job, LibraryMode mode, FileWork& work) {
  work.record.path = job.shown;
  work.record.output = job.shownOutput;
  if (job.sameAs != 0) {
    work.done = true;  // the first name's job does the work
    return;
  }
  if (job.error != 0) {
    fail(work, job.error);
    return;
  }
  ErrorCode code = platform::openForReading(job.path.c_str(), work.input);
  if (code == 0) code = platform::handleStatus(work.input, work.status);
  if (code != 0 && platform::isNotDownloaded(code)) {
    // A cloud file's placeholder: reading it would download it, and a run over a library the
    // whole library.
    finish(work, Outcome::refused, "not downloaded");
    return;
  }
  if (code != 0) {
    fail(work, code);
    closeInput(work);
    return;
  }
  work.measured = true;
  work.record.bytesBefore = work.status.size;
  if (work.status.kind != platform::EntryKind::file) {
    finish(work, Outcome::failed, "not a regular file");
  } else if (work.status.size > kMaxInputSize && mode == LibraryMode::into) {
    finish(work, Outcome::refused, "over 256 MiB");
  } else if (mode == LibraryMode::into) {
    // Known before anything is read; the rename that replaces nothing still decides, should
    // the file appear meanwhile. A copy keeps its original's modification time, so an output
    // with that time is this file's copy, made by an earlier run.
    platform::FileStatus existing;
    if (platform::pathStatus(job.output.c_str(), existing) == 0) {
      const bool copied = existing.kind == platform::EntryKind::file &&
                          existing.size <= work.status.size &&  // a copy is never larger
                          existing.modified.seconds == work.status.modified.seconds &&
                          existing.modified.nanoseconds == work.status.modified.nanoseconds;
      if (copied) {
        work.record.bytesAfter = existing.size;
        work.record.hasBytesAfter = true;
      }
      finish(work, copied ? Outcome::upToDate : Outcome::failed, copied ? "" : "output exists");
    }
  }
  if (!work.done && mode != LibraryMode::into) {
    // A check and a patch read only the atoms other than the media data.
    if (planCheck(work)) {
      const std::uint64_t image = imageBytes(work);
      if (image > kMaxInputSize) finish(work, Outcome::refused, "over 256 MiB");
      // A patch keeps what it read beside the conversion's two blocks.
      work.memory = (mode == LibraryMode::check ? 2 : 3) * image;
    }
  } else if (!work.done) {
    work.memory = 2 * work.status.size;
  }
  if (work.done) closeInput(work);
}

void finishFile(const FileJob& job, LibraryMode mode, FileWork& work) {
  if (!work.done && platform::interruptRequested()) work.abandoned = true;
  if (!work.done && !work.abandoned) {
    if (mode == LibraryMode::check) {
      finishCheck(work);
    } else if (mode == LibraryMode::into) {
      finishCopy(job, work);
    } else {
      finishPatch(job, work);
    }
  }
  closeInput(work);
  // A file left as it was keeps its size; --into made no copy of it.
  if (work.measured && !work.record.hasBytesAfter && mode != LibraryMode::into) {
    work.record.bytesAfter = work.status.size;
    work.record.hasBytesAfter = true;
  }
}

}  // namespace varnok
