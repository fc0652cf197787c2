#include "library/plan.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "atoms/convert.h"
#include "library/reasons.h"
#include "library/stretches.h"

namespace varnok {
namespace {

// Settles the file: what became of it, and its input (and the output's) closed.
void settle(FilePlan& plan, Outcome outcome, std::string reason = {}) {
  plan.knownEnd = KnownEnd{outcome, std::move(reason)};
  static_cast<void>(plan.input.close());
  if (plan.existing) static_cast<void>(plan.existing->input.close());
}

}  // namespace

platform::Error openAndMeasure(FilePlan& plan, const std::string& path, bool followLink) {
  auto opened =
      platform::openFile(path.c_str(), platform::Disposition::read, {.followLink = followLink});
  if (!opened.ok()) return opened.error();
  plan.input = std::move(*opened);
  auto status = platform::fileStatus(plan.input);
  if (!status.ok()) return status.error();
  plan.status = *status;
  return {};
}

FilePlan planFile(const FileJob& job, LibraryMode mode) {
  FilePlan plan;
  if (job.error) {
    settle(plan, Outcome::failed, errorString(job.error));
    return plan;
  }
  platform::Error code = openAndMeasure(plan, job.path, !job.listedAsFile);
  if (code && platform::isNotDownloaded(code)) {
    // A cloud file's placeholder: reading it would download it, and a run over a library the
    // whole library.
    settle(plan, Outcome::refused, "not downloaded");
    return plan;
  }
  if (code) {
    settle(plan, Outcome::failed, errorString(code));
    return plan;
  }
  plan.measured = true;
  if (plan.status.kind != platform::EntryKind::file) {
    settle(plan, Outcome::failed, "not a regular file");
    return plan;
  }
  if (mode == LibraryMode::into) {
    if (plan.status.size > kMaxInputSize) {
      settle(plan, Outcome::refused, "over 256 MiB");
      return plan;
    }
    plan.memory = 2 * plan.status.size;
    // Known before anything is read; the rename that replaces nothing still decides, should
    // a file appear meanwhile.
    platform::FileStatus found;
    if (platform::pathStatus(job.output.c_str(), found)) return plan;
    if (found.kind != platform::EntryKind::file) {
      settle(plan, Outcome::failed, "output exists");
      return plan;
    }
    auto existing = std::make_unique<FilePlan>();
    code = openAndMeasure(*existing, job.output, true);
    if (code) {
      settle(plan, Outcome::failed, "cannot read the output: " + errorString(code));
      return plan;
    }
    // `--into .` or a link below DIR can make the copy's name one of the original's own: the
    // original is then kept, never replaced by its scrub.
    if (platform::isSameFile(existing->status, plan.status)) {
      settle(plan, Outcome::failed, "output is the original");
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
      settle(plan, Outcome::failed, other ? "output exists" : std::move(reason));
      return plan;
    }
    // The metadata of both is read and converted (two blocks each) before the copy, and
    // released.
    plan.memory =
        std::max<std::uint64_t>(plan.memory, 2 * (metadataBytes(*existing) + metadataBytes(plan)));
    // And what the two readings hold until the job.
    for (const FilePlan* reading : {existing.get(), &plan}) {
      for (const HeldBytes& held : reading->held) {
        plan.memory += std::uint64_t{held.front} + held.length;
      }
    }
    plan.existing = std::move(existing);
    return plan;
  }
  // A check and a patch read only the atoms other than the media data.
  std::string reason;
  if (!findStretches(plan, reason)) {
    settle(plan, Outcome::failed, std::move(reason));
    return plan;
  }
  const std::uint64_t metadata = metadataBytes(plan);
  if (metadata > kMaxInputSize) {
    settle(plan, Outcome::refused, "over 256 MiB");
    return plan;
  }
  placeImage(plan);
  // The conversion's two blocks: what was read (unless it is in place in what the plan holds),
  // and what it emits (for a patch, the patched metadata after that); and what the plan holds.
  plan.memory = plan.image != nullptr ? metadata : 2 * metadata;
  if (mode == LibraryMode::inPlace) plan.memory += std::min(metadata, kPatchCheckSpan);
  for (const HeldBytes& held : plan.held) plan.memory += std::uint64_t{held.front} + held.length;
  return plan;
}

}  // namespace varnok
