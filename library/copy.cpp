#include <algorithm>
#include <cstring>
#include <string>

#include "library/copy_writer.h"
#include "library/job_common.h"
#include "library/stretches.h"

namespace varnok {

bool sameModificationTime(platform::FileTime source, platform::FileTime kept,
                          platform::TimeGranularity granularity) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  constexpr std::int64_t kHour = 3600;
  // Far apart (or far enough for the sums below to overflow): no step brings them together.
  if (kept.seconds - source.seconds > 2 * kHour || source.seconds - kept.seconds > 2 * kHour) {
    return false;
  }
  const std::int64_t apart =
      (kept.seconds - source.seconds) * kSecond +
      (static_cast<std::int64_t>(kept.nanoseconds) - static_cast<std::int64_t>(source.nanoseconds));
  // The step that the kept time shows: the coarsest of these that it is a multiple of. An even
  // second may be FAT's 2 s behind a network share or FUSE, which tell no type.
  std::int64_t shown = 1;
  for (const std::int64_t step : {kSecond, std::int64_t{10'000'000}, std::int64_t{1'000'000},
                                  std::int64_t{1'000}, std::int64_t{100}}) {
    if (kept.nanoseconds % step == 0) {
      shown = step;
      break;
    }
  }
  if (shown == kSecond && kept.seconds % 2 == 0) shown = 2 * kSecond;
  const std::int64_t step = std::max<std::int64_t>(shown, granularity.nanoseconds);
  const auto within = [&](std::int64_t distance) { return distance > -step && distance < step; };
  if (within(apart)) return true;
  return granularity.localTime &&
         (within(apart - kHour * kSecond) || within(apart + kHour * kSecond));
}

namespace {

using platform::Error;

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
  if (openAndMeasure(output, path, true)) return false;
  std::string reason;
  return output.status.kind == platform::EntryKind::file &&
         sameModificationTime(original.modified, output.status.modified,
                              platform::timeGranularity(output.input)) &&
         holdsExactly(output, copy, reason);
}

}  // namespace

FileRecord copyFile(const FileJob& job, FilePlan& plan, FileRecord record, LeftoverSweep* sweep) {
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
  if (!buffers.allocate(size)) return ended(std::move(record), Outcome::failed, "out of memory");
  if (!readWhole(plan, 0, buffers.in.data, size, reason)) {
    return ended(std::move(record), Outcome::failed, std::move(reason));
  }
  record.truncated = mediaDataCut(buffers.in.bytes());
  const ConversionReport report = convert(buffers.in.bytes(), buffers.out.bytes());
  const std::uint32_t n = report.bytes;
  record.types = report.purchaseTypesDropped;
  if (n == 0) return endedBy(std::move(record), refusalVerdict(report.refusal, LibraryMode::into));
  if (verdict == Existing::plainCopy && !holdsExactly(*plan.existing, buffers.in.bytes(), reason)) {
    return ended(std::move(record), Outcome::failed,
                 reason.empty() ? "output exists" : "cannot read the output: " + reason);
  }
  // The output judged is replaced, once this run's copy is written, only if it is still that
  // file then.
  platform::FileStatus replacing;
  if (plan.existing) replacing = plan.existing->status;
  static_cast<void>(plan.input.close());
  if (plan.existing) static_cast<void>(plan.existing->input.close());
  if (verdict == Existing::bySize && n == replacing.size) return upToDate(std::move(record), n);
  if (platform::interruptRequested()) return ended(std::move(record), Outcome::leftAsItWas);
  if (sweep != nullptr) sweepLeftovers(job, *sweep);
  bool existed = false;
  bool interrupted = false;
  std::string folderFailed;
  const Error code = writeCopy(job.output, plan.status, plan.existing ? &replacing : nullptr,
                               buffers.out.data, n, existed, interrupted, folderFailed);
  if (interrupted) return ended(std::move(record), Outcome::leftAsItWas);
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

}  // namespace varnok
