// The JSON printer: a path that is not UTF-8 keeps its bytes.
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

TEST(LibraryJson, APathThatIsNotUtf8KeepsItsBytes) {
  FileRecord record;
  record.path = "dir/\xFF\xC3\xA9\xE2\x82.m4a";
  record.outcome = Outcome::refused;
  record.reason = "video";
  record.bytesBefore = 44;
  record.bytesAfter = 44;
  record.hasBytesAfter = true;
  const nlohmann::json o = nlohmann::json::parse(recordJson(record, LibraryMode::inPlace));
  EXPECT_EQ(o.at("path"), "dir/\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD.m4a")
      << "each stray byte shown as U+FFFD, the valid character kept";
  EXPECT_EQ(o.at("path_bytes"), "6469722fffc3a9e2822e6d3461");
  EXPECT_EQ(o.at("status"), "refused");
  EXPECT_EQ(o.at("reason"), "video");
  EXPECT_EQ(o.at("types"), nlohmann::json::array());
  EXPECT_FALSE(o.contains("output")) << "only --into has an output";

  record.path = "ok \"quoted\" \\ \x01.m4a";
  const nlohmann::json plain = nlohmann::json::parse(recordJson(record, LibraryMode::check));
  EXPECT_EQ(plain.at("path"), record.path);
  EXPECT_FALSE(plain.contains("path_bytes"));
}

}  // namespace
