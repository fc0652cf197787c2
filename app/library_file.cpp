#include "app/library_file.h"

#include <atomic>
#include <cstring>
#include <string>

#include "app/driver.h"
#include "app/library_paths.h"
#include "atoms/convert.h"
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

// The two blocks of one conversion, released on every path.
struct Buffers {
  std::uint8_t* input = nullptr;
  std::uint8_t* output = nullptr;
  std::uint32_t size = 0;

  Buffers() = default;
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  ~Buffers() {
    if (output != nullptr) platform::releaseBlock(output, size);
    if (input != nullptr) platform::releaseBlock(input, size);
  }
  [[nodiscard]] bool allocate(std::uint32_t bytes) {
    size = bytes;
    input = platform::allocateBlock(bytes);
    output = input == nullptr ? nullptr : platform::allocateBlock(bytes);
    return output != nullptr;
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
      piece.length = static_cast<std::uint32_t>(rest);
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

std::uint32_t imageSize(const FileWork& work) {
  std::uint64_t total = 0;
  for (const Piece& piece : work.pieces) total += piece.length;
  return static_cast<std::uint32_t>(total);  // never more than the file, which is at most 256 MiB
}

void finishCheck(FileWork& work) {
  const std::uint32_t size = imageSize(work);
  Buffers buffers;
  if (!buffers.allocate(size)) {
    finish(work, Outcome::failed, "out of memory");
    return;
  }
  std::uint32_t at = 0;
  for (const Piece& piece : work.pieces) {
    if (piece.mediaHeader) {
      std::memcpy(buffers.input + at, piece.header, 8);
      writeBE32(MutableBytes(buffers.input + at, 4).first<4>(), 8);
    } else if (!readWhole(work, piece.offset, buffers.input + at, piece.length)) {
      return;
    }
    at += piece.length;
  }

  RunState state;
  convert(state, {buffers.input, size}, {buffers.output, size});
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

// --- The scrub ----------------------------------------------------------------------------

// True when the file still holds exactly `bytes`: it is read again into `scratch` (the
// conversion patched the first reading in place) and compared.
bool fileHolds(FileWork& work, const std::uint8_t* bytes, std::uint8_t* scratch, std::uint32_t size,
               bool& same) {
  if (!readWhole(work, 0, scratch, size)) return false;
  same = std::memcmp(bytes, scratch, size) == 0;
  return true;
}

// Writes the scrubbed copy to `path`, which must not exist, and closes it. On failure the
// file is removed again.
ErrorCode writeNew(const std::string& path, const platform::FileStatus& original,
                   const std::uint8_t* data, std::uint32_t count, bool& existed) {
  existed = false;
  FileHandle output;
  ErrorCode code = platform::createNewFile(path.c_str(), original.mode, output);
  if (platform::isNotFound(code)) {
    code = makeFolders(parentOf(path));
    if (code == 0) code = platform::createNewFile(path.c_str(), original.mode, output);
  }
  if (code != 0) {
    existed = platform::isExists(code);
    return code;
  }
  code = platform::writeAll(output, data, count);
  // Players sort by these times; the copy keeps them.
  if (code == 0) code = platform::setTimes(output, original.accessed, original.modified);
  const ErrorCode closed = platform::closeHandle(output);
  if (code == 0) code = closed;
  if (code != 0) platform::removeFile(path.c_str());
  return code;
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

bool sameFile(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.seconds == b.modified.seconds &&
         a.modified.nanoseconds == b.modified.nanoseconds;
}

// Replaces `target` by `count` bytes of `data`: written to a new hidden file beside it with
// the original's owner, group, permission bits and times, flushed to the disk, renamed over
// the original, and the folder flushed. At every moment the original's name holds the old
// file or the new one. On failure, or on Ctrl+C before the rename, the temporary file is
// removed and the original is untouched.
void replaceFile(FileWork& work, const std::string& target, const std::uint8_t* data,
                 std::uint32_t count) {
  const platform::FileStatus& original = work.status;
  std::string temporary;
  FileHandle output;
  ErrorCode code = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = temporaryPath(target);
    code = platform::createNewFile(temporary.c_str(), 0600, output);
    if (!platform::isExists(code)) break;
  }
  if (code != 0) {
    fail(work, code);
    return;
  }
  code = platform::writeAll(output, data, count);
  // The owner first: changing it may clear the set-user and set-group bits, which the mode
  // then puts back. Another user's file keeps our ownership where we may not give it away.
  if (code == 0) platform::setOwner(output, original.owner, original.group);
  if (code == 0) code = platform::setMode(output, original.mode);
  if (code == 0) code = platform::setTimes(output, original.accessed, original.modified);
  if (code == 0) code = platform::flushFile(output);
  const ErrorCode closed = platform::closeHandle(output);
  if (code == 0) code = closed;

  platform::FileStatus now;
  if (code == 0 && platform::interruptRequested()) {
    work.abandoned = true;
  } else if (code == 0) {
    // Another program may have written the file meanwhile: its version is not ours to lose.
    code = platform::pathStatus(target.c_str(), now);
    if (code == 0 && !sameFile(now, original)) {
      platform::removeFile(temporary.c_str());
      finish(work, Outcome::failed, "changed while it was being scrubbed");
      return;
    }
  }
  if (code == 0 && !work.abandoned) code = platform::renameOver(temporary.c_str(), target.c_str());
  if (code != 0 || work.abandoned) {
    platform::removeFile(temporary.c_str());
    if (code != 0) fail(work, code);
    return;
  }
  // The rename is done; a folder that cannot be flushed still holds the new file.
  platform::flushFolder(parentOf(target).c_str());
  finish(work, Outcome::scrubbed);
}

void finishScrub(const FileJob& job, LibraryMode mode, FileWork& work) {
  const auto size = static_cast<std::uint32_t>(work.status.size);
  Buffers buffers;
  if (!buffers.allocate(size)) {
    finish(work, Outcome::failed, "out of memory");
    return;
  }
  if (!readWhole(work, 0, buffers.input, size)) return;
  RunState state;
  const std::uint32_t n = convert(state, {buffers.input, size}, {buffers.output, size});
  work.record.types = state.purchaseTypesDropped;
  if (n == 0) {
    std::string reason;
    const bool verdict = refusalReason(state.refusal, reason);
    finish(work, verdict ? Outcome::refused : Outcome::failed, reason);
    return;
  }

  bool same = false;
  if (n == size && !fileHolds(work, buffers.output, buffers.input, size, same)) return;
  const Outcome outcome = same ? Outcome::unchanged : Outcome::scrubbed;
  // Read whole: the original is closed before anything is written, so that no system keeps
  // it from being replaced while this run holds it open.
  closeInput(work);

  if (platform::interruptRequested()) {
    work.abandoned = true;
    return;
  }
  if (mode == LibraryMode::into) {
    bool existed = false;
    const ErrorCode code = writeNew(job.output, work.status, buffers.output, n, existed);
    if (code != 0) {
      if (existed) {
        finish(work, Outcome::failed, "output exists");
      } else {
        fail(work, code);
      }
      return;
    }
    work.record.bytesAfter = n;
    work.record.hasBytesAfter = true;
    finish(work, outcome);
    return;
  }

  work.record.bytesAfter = work.status.size;
  work.record.hasBytesAfter = true;
  // Only a file that carries purchase data is replaced: one without it (a song ripped by its
  // owner) keeps its header times and handler, and is not rewritten on every run.
  if (same || work.record.types == 0) {
    finish(work, Outcome::unchanged);
    return;
  }
  if (work.status.links > 1) {
    finish(work, Outcome::refused,
           std::to_string(work.status.links) +
               " hard links (the other names would keep the purchase data)");
    return;
  }
  replaceFile(work, job.target.empty() ? job.path : job.target, buffers.output, n);
  if (work.record.outcome == Outcome::scrubbed) work.record.bytesAfter = n;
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

void prepareFile(const FileJob& job, LibraryMode mode, FileWork& work) {
  work.record.path = job.shown;
  work.record.output = job.shownOutput;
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
  } else if (work.status.size > kMaxInputSize) {
    finish(work, Outcome::refused, "over 256 MiB");
  } else if (mode == LibraryMode::into) {
    // Known before anything is read; the exclusive creation after the conversion still
    // decides, should the file appear meanwhile.
    platform::FileStatus existing;
    if (platform::pathStatus(job.output.c_str(), existing) == 0) {
      finish(work, Outcome::failed, "output exists");
    }
  }
  if (!work.done && mode == LibraryMode::check) {
    if (planCheck(work)) work.memory = 2 * std::uint64_t{imageSize(work)};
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
    } else {
      finishScrub(job, mode, work);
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
