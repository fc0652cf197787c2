// The text printer's line for every outcome.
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

TEST(LibraryLines, EveryOutcome) {
  struct Case {
    Outcome outcome;
    LibraryMode mode;
    std::uint32_t types;
    std::uint64_t before, after;
    const char* reason;
    const char* line;
  };
  const std::uint32_t all =
      varnok::kPurchaseApID | varnok::kPurchaseOwnr | varnok::kPurchasePurd | varnok::kPurchasePinf;
  const Case cases[] = {
      {Outcome::clean, LibraryMode::check, 0, 10, 10, "", "clean a b.m4a\n"},
      {Outcome::purchaseData, LibraryMode::check, varnok::kPurchasePinf | varnok::kPurchaseApID, 10,
       10, "", "purchase data a b.m4a: apID pinf\n"},
      {Outcome::scrubbed, LibraryMode::into, all, 1000, 849, "",
       "scrubbed a b.m4a: apID ownr purd pinf removed, 151 bytes saved\n"},
      {Outcome::scrubbed, LibraryMode::into, 0, 1000, 1000, "",
       "scrubbed a b.m4a: nothing removed, 0 bytes saved\n"},
      // In place the size stays, and the line says nothing of bytes saved.
      {Outcome::scrubbed, LibraryMode::inPlace, all, 1000, 1000, "",
       "scrubbed a b.m4a: apID ownr purd pinf removed\n"},
      {Outcome::unchanged, LibraryMode::inPlace, 0, 10, 10, "", "unchanged a b.m4a\n"},
      {Outcome::upToDate, LibraryMode::into, 0, 10, 9, "", "up to date a b.m4a\n"},
      {Outcome::refused, LibraryMode::inPlace, 0, 10, 10, "leftover purchase data",
       "refused a b.m4a: leftover purchase data\n"},
      {Outcome::failed, LibraryMode::into, 0, 0, 0, "Permission denied",
       "failed a b.m4a: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FileRecord r;
    r.path = "a b.m4a";
    r.outcome = c.outcome;
    r.types = c.types;
    r.bytesBefore = c.before;
    r.bytesAfter = c.after;
    r.reason = c.reason;
    EXPECT_EQ(recordLine(r, c.mode), c.line);
    EXPECT_EQ(varnok::shownWhenQuiet(r), c.outcome == Outcome::purchaseData ||
                                             c.outcome == Outcome::refused ||
                                             c.outcome == Outcome::failed);
    const nlohmann::json o = nlohmann::json::parse(recordJson(r, c.mode));
    const std::string word = std::string(c.line).substr(0, std::string(c.line).find(" a b"));
    std::string status = word;
    for (char& ch : status) ch = ch == ' ' ? '_' : ch;
    EXPECT_EQ(o.at("status"), status) << "the JSON status is the line's word";
  }
}

}  // namespace
