#include <string>

#include "library/job_common.h"

namespace varnok {

FileRecord checkFile(FilePlan& plan, FileRecord record) {
  Buffers buffers;
  Bytes read;
  std::string reason;
  if (!metadataOf(plan, buffers, read, reason)) {
    return ended(std::move(record), Outcome::failed, std::move(reason));
  }

  const ConversionReport report = convert(read, buffers.out.bytes());
  record.types = report.purchaseTypesDropped | report.purchaseTypesLeft;
  // A file that carries purchase data as the scrub leaves it (a leftover) is told so; a
  // refusal that is no verdict on what the file carries goes on (reasons.cpp).
  const RefusalVerdict verdict = refusalVerdict(report.refusal, LibraryMode::check);
  if (verdict.means != RefusalMeans::goesOn) return endedBy(std::move(record), verdict);
  return ended(std::move(record), record.types != 0 ? Outcome::purchaseData : Outcome::clean);
}

}  // namespace varnok
