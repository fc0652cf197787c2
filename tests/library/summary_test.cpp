// The summary's line and object, and the status lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>
#include "atoms/convert.h"
#include "library/escaping.h"
#include "library/job.h"
#include "library/options.h"
#include "library/paths.h"
#include "library/plan.h"
#include "library/progress.h"
#include "library/report_json.h"
#include "library/report_text.h"
#include "library/summary.h"
#include "tests/support/fake_platform.h"

namespace {

using varnok::FileRecord;
using varnok::LibraryMode;
using varnok::Outcome;

TEST(LibraryLines, SummaryAndStatus) {
  std::vector<FileRecord> records(4);
  records[0].outcome = Outcome::scrubbed;
  records[1].outcome = Outcome::scrubbed;
  records[2].outcome = Outcome::unchanged;
  records[3].outcome = Outcome::refused;
  varnok::Summary s = varnok::summarize(records, 12.34, false);
  EXPECT_EQ(summaryLine(s, LibraryMode::inPlace),
            "4 files: 2 scrubbed, 1 unchanged, 1 refused, 0 failed in 12.3 s\n");
  EXPECT_EQ(varnok::exitStatus(s), 1);
  records.pop_back();
  s = varnok::summarize(records, 0.04, false);
  EXPECT_EQ(varnok::exitStatus(s), 0);
  s.interrupted = true;
  EXPECT_EQ(varnok::exitStatus(s), 130);
  EXPECT_EQ(summaryLine(s, LibraryMode::into),
            "3 files: 2 scrubbed, 1 unchanged, 0 up to date, 0 refused, 0 failed in 0.0 s "
            "(interrupted)\n");

  // A copy found made already counts as done: the run succeeds.
  std::vector<FileRecord> copied(2);
  copied[0].outcome = Outcome::upToDate;
  copied[1].outcome = Outcome::scrubbed;
  s = varnok::summarize(copied, 0, false);
  EXPECT_EQ(varnok::exitStatus(s), 0);
  EXPECT_EQ(summaryLine(s, LibraryMode::into),
            "2 files: 1 scrubbed, 0 unchanged, 1 up to date, 0 refused, 0 failed in 0.0 s\n");
  const nlohmann::json summary = nlohmann::json::parse(summaryJson(s, LibraryMode::into));
  EXPECT_EQ(summary.at("summary").at("up_to_date"), 1);
  EXPECT_FALSE(nlohmann::json::parse(summaryJson(s, LibraryMode::inPlace))
                   .at("summary")
                   .contains("up_to_date"));

  std::vector<FileRecord> checked(1);
  checked[0].outcome = Outcome::clean;
  s = varnok::summarize(checked, 0.25, false);
  EXPECT_EQ(summaryLine(s, LibraryMode::check),
            "1 file: 0 purchase data, 1 clean, 0 refused, 0 failed in 0.2 s\n");
  EXPECT_EQ(varnok::exitStatus(s), 0);
  checked[0].outcome = Outcome::purchaseData;
  EXPECT_EQ(varnok::exitStatus(varnok::summarize(checked, 0, false)), 1);
}

}  // namespace
