// What a record says of a file that failed or was refused: the system's text for an error,
// and the one table that turns a refusal of the conversion into what each job makes of it.
#pragma once

#include <string>

#include "atoms/convert.h"
#include "library/mode.h"
#include "platform/platform.h"

namespace varnok {

// The text of a system error, for a record's reason or a run's message.
std::string errorString(platform::Error code);

// What a job makes of its conversion's refusal: it goes on (no refusal, or one that is no
// verdict on what this job does), or the file ends refused, failed (the conversion itself
// could not go on) or, for a check, carrying purchase data.
enum class RefusalMeans { goesOn, refused, failed, purchaseData };

struct RefusalVerdict {
  RefusalMeans means = RefusalMeans::goesOn;
  const char* reason = "";  // the record's reason when the file is refused or failed
};

// The verdict of `refusal` for the job of `mode`. For --into it is asked only of a conversion
// that emitted nothing, which never goes on.
RefusalVerdict refusalVerdict(Refusal refusal, LibraryMode mode);

}  // namespace varnok
