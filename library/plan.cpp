#include "library/plan.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "atoms/convert.h"
#include "atoms/walker.h"
#include "common/bytes.h"
#include "common/conversion.h"
#include "common/fourcc.h"

namespace varnok {
namespace {

using platform::ErrorCode;

constexpr FourCC kMediaData = fourCC("mdat");

void settle(FilePlan& plan, FileRecord record, Outcome outcome, std::string reason = {}) {
  record.outcome = outcome;
  record.reason = std::move(reason);
  plan.settled = std::move(record);
  closeInput(plan);
}

bool hasBrand(const std::uint8_t* first12, const char (&typeAndBrand)[9]) {
  return std::memcmp(first12 + 4, typeAndBrand, 8) == 0;
}

// Finds the stretches of the top level, as the walk will see them, header by header with
// positioned reads. Every top-level atom but `mdat` is read whole; of an `mdat` only its header
// is kept. Bytes that end the top level without being an atom are read as they are: the
// conversion judges them as one run, and so does the check. False with `reason` set when a
// header cannot be read.
bool findStretches(FilePlan& plan, std::string& reason) {
  const std::uint64_t size = plan.status.size;
  std::uint8_t first[12] = {};
  const auto firstLength = static_cast<std::uint32_t>(size < 12 ? size : 12);
  if (!readWhole(plan, 0, first, firstLength, reason)) return false;
  // Only the major brand decides whether the file is walked at all: another file's bytes
  // need not be read to be refused as the conversion refuses them.
  if (firstLength < 12 || !hasBrand(first, "ftypM4A ")) {
    plan.stretches.push_back({0, firstLength, false, {}});
    return true;
  }
  std::uint64_t pos = 0;
  while (pos < size) {
    const std::uint64_t rest = size - pos;
    TopLevelStretch stretch;
    stretch.offset = pos;
    if (rest < 8) {
      stretch.length = static_cast<std::uint32_t>(rest);
      plan.stretches.push_back(stretch);
      break;
    }
    if (!readWhole(plan, pos, stretch.header, 8, reason)) return false;
    const AtomHeader header = readAtomHeader(stretch.header, rest);
    if (!header.recognised) {
      // Whatever its length, it is read as one run; past the limit it is only measured as
      // too long.
      stretch.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(rest, kMaxInputSize + 1));
      plan.stretches.push_back(stretch);
      break;
    }
    stretch.mediaHeader = header.type == kMediaData;
    stretch.length = stretch.mediaHeader ? 8 : header.size;
    plan.stretches.push_back(stretch);
    pos += header.size;
  }
  return true;
}

std::uint64_t metadataBytes(const FilePlan& plan) {
  std::uint64_t total = 0;
  for (const TopLevelStretch& stretch : plan.stretches) total += stretch.length;
  return total;
}

}  // namespace

std::string errorString(ErrorCode code) {
  char text[256];
  platform::errorText(code, text, sizeof text);
  return text;
}

bool readWhole(const FilePlan& plan, std::uint64_t offset, std::uint8_t* buffer,
               std::uint32_t count, std::string& reason) {
  std::uint32_t done = 0;
  const ErrorCode code = platform::readAt(plan.input, offset, buffer, count, done);
  if (code != 0) {
    reason = errorString(code);
    return false;
  }
  if (done != count) {
    reason = "the file ended before all of it was read";
    return false;
  }
  return true;
}

FileRecord recordOf(const FileJob& job) {
  FileRecord record;
  record.path = job.shown;
  record.output = job.shownOutput;
  return record;
}

FileRecord measuredRecord(const FileJob& job, const platform::FileStatus& status,
                          LibraryMode mode) {
  FileRecord record = recordOf(job);
  record.bytesBefore = status.size;
  // A check and a patch leave the file's size as it is, whatever becomes of the file.
  if (mode != LibraryMode::into) {
    record.bytesAfter = status.size;
    record.hasBytesAfter = true;
  }
  return record;
}

void closeInput(FilePlan& plan) {
  platform::closeFile(plan.input);
  plan.input = platform::kInvalidHandle;
  if (plan.existing) closeInput(*plan.existing);
}

std::uint64_t mediaBytes(const FilePlan& plan) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < plan.stretches.size(); ++i) {
    const TopLevelStretch& stretch = plan.stretches[i];
    if (!stretch.mediaHeader) continue;
    const std::uint64_t end =
        i + 1 < plan.stretches.size() ? plan.stretches[i + 1].offset : plan.status.size;
    total += end - stretch.offset - stretch.length;
  }
  return total;
}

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

std::uint32_t metadataSize(const FilePlan& plan) {
  return static_cast<std::uint32_t>(metadataBytes(plan));
}

FilePlan planFile(const FileJob& job, LibraryMode mode) {
  FilePlan plan;
  if (job.error != 0) {
    settle(plan, recordOf(job), Outcome::failed, errorString(job.error));
    return plan;
  }
  ErrorCode code = platform::openForReading(job.path.c_str(), plan.input, !job.listedAsFile);
  if (code == 0) code = platform::handleStatus(plan.input, plan.status);
  if (code != 0 && platform::isNotDownloaded(code)) {
    // A cloud file's placeholder: reading it would download it, and a run over a library the
    // whole library.
    settle(plan, recordOf(job), Outcome::refused, "not downloaded");
    return plan;
  }
  if (code != 0) {
    settle(plan, recordOf(job), Outcome::failed, errorString(code));
    return plan;
  }
  // The record is made only for a file the plan settles; the job makes its own.
  const auto measured = [&] { return measuredRecord(job, plan.status, mode); };
  if (plan.status.kind != platform::EntryKind::file) {
    settle(plan, measured(), Outcome::failed, "not a regular file");
    return plan;
  }
  if (mode == LibraryMode::into) {
    if (plan.status.size > kMaxInputSize) {
      settle(plan, measured(), Outcome::refused, "over 256 MiB");
      return plan;
    }
    plan.memory = 2 * plan.status.size;
    // Known before anything is read; the rename that replaces nothing still decides, should
    // a file appear meanwhile.
    platform::FileStatus found;
    if (platform::pathStatus(job.output.c_str(), found) != 0) return plan;
    if (found.kind != platform::EntryKind::file) {
      settle(plan, measured(), Outcome::failed, "output exists");
      return plan;
    }
    auto existing = std::make_unique<FilePlan>();
    code = platform::openForReading(job.output.c_str(), existing->input);
    if (code == 0) code = platform::handleStatus(existing->input, existing->status);
    if (code != 0) {
      platform::closeFile(existing->input);
      settle(plan, measured(), Outcome::failed, "cannot read the output: " + errorString(code));
      return plan;
    }
    plan.granularity = platform::timeGranularity(existing->input);
    const platform::FileStatus& output = existing->status;
    std::string reason;
    bool other = output.kind != platform::EntryKind::file;
    bool read = true;
    // An empty output (the reservation of a killed run) is replaced unread.
    if (!other && output.size != 0) {
      read = findStretches(*existing, reason);
      if (!read) reason = "cannot read the output: " + reason;
      if (read) read = findStretches(plan, reason);
      // Metadata that no copy of a file this size can have (a larger file's, which an earlier
      // version of the original could still be).
      other = read && metadataBytes(*existing) > kMaxInputSize;
    }
    if (other || !read) {
      platform::closeFile(existing->input);
      settle(plan, measured(), Outcome::failed, other ? "output exists" : std::move(reason));
      return plan;
    }
    // The metadata of both is read and converted (two blocks each) before the copy, and
    // released.
    plan.memory =
        std::max<std::uint64_t>(plan.memory, 2 * (metadataBytes(*existing) + metadataBytes(plan)));
    plan.existing = std::move(existing);
    return plan;
  }
  // A check and a patch read only the atoms other than the media data.
  std::string reason;
  if (!findStretches(plan, reason)) {
    settle(plan, measured(), Outcome::failed, std::move(reason));
    return plan;
  }
  const std::uint64_t metadata = metadataBytes(plan);
  if (metadata > kMaxInputSize) {
    settle(plan, measured(), Outcome::refused, "over 256 MiB");
    return plan;
  }
  // The conversion's two blocks: what was read, and what it emits (for a patch, the patched
  // metadata after that).
  plan.memory = 2 * metadata;
  return plan;
}

}  // namespace varnok
