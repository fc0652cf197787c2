#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "atoms/edits.h"
#include "library/job_common.h"

namespace varnok {
namespace {

using platform::Error;
using platform::File;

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

// What became of one attempt at the patch.
struct PatchAttempt {
  FileRecord record;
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
    attempt.record = ended(std::move(record), Outcome::failed, kChangedWhileScrubbed);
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
    attempt.record = ended(record, Outcome::leftAsItWas);  // nothing written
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
    if (modeKept && !attempt.stale && attempt.record.outcome != Outcome::leftAsItWas) {
      attempt.record.reason += "; permission bits not kept: " + errorString(modeKept);
    }
    return attempt;
  }
  if (!code && changedLate) {
    attempt.record = ended(std::move(record), Outcome::failed, kChangedWhileScrubbed);
  } else if (code || closed) {
    attempt.record = failed(std::move(record), code ? code : closed);
  } else {
    attempt.record = ended(std::move(record), Outcome::scrubbed, std::move(notKept));
  }
  return attempt;
}

}  // namespace

FileRecord patchFile(const FileJob& job, const FilePlan& plan, FileRecord record, bool keepTimes,
                     bool& stale) {
  stale = false;
  Buffers buffers;
  Bytes read;
  std::string reason;
  if (!metadataOf(plan, buffers, read, reason)) {
    return ended(std::move(record), Outcome::failed, std::move(reason));
  }
  EditList edits;
  const ConversionReport report = convert(read, buffers.out.bytes(), &edits);
  record.types = report.purchaseTypesDropped;
  // Nothing moves, so the chunk offsets stay as they are, whatever their tables (a `co64` file
  // is patched as well), and so do the fragments, whose offsets count from the file's first
  // byte.
  const RefusalVerdict verdict = refusalVerdict(report.refusal, LibraryMode::inPlace);
  if (verdict.means != RefusalMeans::goesOn) return endedBy(std::move(record), verdict);
  if (edits.failed) return ended(std::move(record), Outcome::failed, "out of memory");
  // Only a file that carries purchase data is changed: one without it (a song ripped by its
  // owner) keeps its header times and handler.
  if (record.types == 0) return ended(std::move(record), Outcome::unchanged);
  PatchPlan patch;
  if (!planPatch(plan, edits, patch) || !patchedImage(edits, read, buffers.out.bytes())) {
    return ended(std::move(record), Outcome::failed, "internal error");
  }
  if (platform::interruptRequested()) return ended(std::move(record), Outcome::leftAsItWas);
  PatchAttempt done =
      writePatchedFile(plan, job.path, patch, read, buffers.out.bytes(), keepTimes, record);
  if (done.stale) {
    stale = true;
    return record;
  }
  return std::move(done.record);
}

}  // namespace varnok
