// The command line of a library run.
#include <gtest/gtest.h>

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

TEST(LibraryOptions, Forms) {
  struct Case {
    std::vector<std::string> args;
    varnok::ParseOutcome outcome;
    LibraryMode mode;
    std::vector<std::string> paths;
    unsigned jobs;
    const char* message;  // the start of it, for usage errors
    bool keepTimes = false;
  };
  using varnok::ParseOutcome;
  const Case cases[] = {
      {{"--check", "a", "b"}, ParseOutcome::run, LibraryMode::check, {"a", "b"}, 0, ""},
      {{"--into", "out", "a"}, ParseOutcome::run, LibraryMode::into, {"a"}, 0, ""},
      {{"--into=out", "a"}, ParseOutcome::run, LibraryMode::into, {"a"}, 0, ""},
      {{"--jobs", "3", "--in-place", "a"}, ParseOutcome::run, LibraryMode::inPlace, {"a"}, 3, ""},
      {{"--check", "--", "-x.m4a"}, ParseOutcome::run, LibraryMode::check, {"-x.m4a"}, 0, ""},
      {{"--help", "--check"}, ParseOutcome::help, LibraryMode::check, {}, 0, ""},
      {{"--version"}, ParseOutcome::version, LibraryMode::check, {}, 0, ""},
      {{"--check"}, ParseOutcome::usageError, LibraryMode::check, {}, 0, "no PATH given"},
      {{"--quiet", "a"}, ParseOutcome::usageError, LibraryMode::check, {}, 0, "choose one of"},
      {{"--check", "--into", "o", "a"},
       ParseOutcome::usageError,
       LibraryMode::check,
       {},
       0,
       "--check excludes --into"},
      {{"--check", "--jobs", "0", "a"},
       ParseOutcome::usageError,
       LibraryMode::check,
       {},
       0,
       "--jobs"},
      {{"--check", "--jobs", "two", "a"},
       ParseOutcome::usageError,
       LibraryMode::check,
       {},
       0,
       "--jobs"},
      {{"--into", "", "a"}, ParseOutcome::usageError, LibraryMode::check, {}, 0, "--into"},
      {{"--check", "-q", "a"}, ParseOutcome::usageError, LibraryMode::check, {}, 0, ""},
      {{"--in-place", "--keep-times", "a"},
       ParseOutcome::run,
       LibraryMode::inPlace,
       {"a"},
       0,
       "",
       true},
      {{"--check", "--keep-times", "a"},
       ParseOutcome::usageError,
       LibraryMode::check,
       {},
       0,
       "--keep-times: only with --in-place"},
      {{"--into", "o", "--keep-times", "a"},
       ParseOutcome::usageError,
       LibraryMode::check,
       {},
       0,
       "--keep-times: only with --in-place"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "varnok");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    SCOPED_TRACE(args[1] + (args.size() > 2 ? " " + args[2] : ""));
    const varnok::ParseResult r =
        varnok::parseLibraryArguments(static_cast<int>(args.size()), argv.data());
    EXPECT_EQ(r.outcome, c.outcome) << r.message;
    if (c.outcome == ParseOutcome::run) {
      EXPECT_EQ(r.options.mode, c.mode);
      EXPECT_EQ(r.options.paths, c.paths);
      EXPECT_EQ(r.options.jobs, c.jobs);
      EXPECT_EQ(r.options.keepTimes, c.keepTimes);
    }
    if (c.outcome == ParseOutcome::usageError) {
      EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << r.message;
      EXPECT_FALSE(r.message.empty());
    }
  }
}

}  // namespace
