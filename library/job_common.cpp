#include "library/job_common.h"

#include "library/stretches.h"

namespace varnok {

ConversionReport convert(Bytes input, MutableBytes output, EditList* edits) {
  ConversionOptions options;
  options.outputMode = true;
  options.edits = edits;
  return convertFile(options, input, output);
}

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

FileRecord ended(FileRecord record, Outcome outcome, std::string reason) {
  record.outcome = outcome;
  record.reason = std::move(reason);
  return record;
}

FileRecord failed(FileRecord record, platform::Error code) {
  return ended(std::move(record), Outcome::failed, errorString(code));
}

FileRecord endedBy(FileRecord record, RefusalVerdict verdict) {
  switch (verdict.means) {
    case RefusalMeans::refused:
      return ended(std::move(record), Outcome::refused, verdict.reason);
    case RefusalMeans::purchaseData:
      return ended(std::move(record), Outcome::purchaseData);
    case RefusalMeans::goesOn:
    case RefusalMeans::failed:
      break;
  }
  return ended(std::move(record), Outcome::failed, verdict.reason);
}

}  // namespace varnok
