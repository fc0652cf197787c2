// The pure parts of a library run: its command line, its paths, the UTF-8 test behind the
// JSON escape, and the printers' lines for every outcome.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "atoms/convert.h"
#include "library/job.h"
#include "library/options.h"
#include "library/paths.h"
#include "library/plan.h"
#include "library/report.h"
#include "library/summary.h"
#include "tests/support/fake_platform.h"

namespace {

using varnok::FileRecord;
using varnok::LibraryMode;
using varnok::Outcome;

TEST(LibraryUtf8, BoundariesOfEachLength) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"ASCII", "plain.m4a", true},
      {"smallest two-byte form", "\xC2\x80", true},
      {"overlong two-byte form", "\xC1\xBF", false},
      {"overlong NUL", "\xC0\x80", false},
      {"smallest three-byte form", "\xE0\xA0\x80", true},
      {"overlong three-byte form", "\xE0\x9F\xBF", false},
      {"last before the surrogates", "\xED\x9F\xBF", true},
      {"first surrogate", "\xED\xA0\x80", false},
      {"last surrogate", "\xED\xBF\xBF", false},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", false},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"a lead byte of five", "\xF8\x88\x80\x80\x80", false},
      {"cut short at the end", "caf\xC3", false},
      {"a continuation byte alone", "\x80", false},
      {"a continuation byte missing", "\xE2\x82x", false},
      {"0xFF", "\xFF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(varnok::isValidUtf8(c.bytes), c.valid);
  }
}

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

TEST(LibraryPaths, NamesFoldersAndExtensions) {
  struct Split {
    const char* path;
    const char* parent;
    const char* name;
  };
  const Split splits[] = {{"a/b.m4a", "a", "b.m4a"}, {"b.m4a", ".", "b.m4a"},
                          {"/b.m4a", "/", "b.m4a"},  {"a/", ".", "a"},
                          {"a//b", "a", "b"},        {"/", "/", ""}};
  for (const Split& s : splits) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(varnok::parentOf(s.path), s.parent);
    EXPECT_EQ(varnok::lastName(s.path), s.name);
  }
  EXPECT_EQ(varnok::joinPath("lib/", "a.m4a"), "lib/a.m4a");
  EXPECT_EQ(varnok::joinPath("lib", ""), "lib");

  for (const char* name : {"a.m4a", "A.M4A", "x.mP4", "b.m4b", "c.M4P", "d.m4v", "..m4a"}) {
    EXPECT_TRUE(varnok::hasMediaExtension(name)) << name;
  }
  for (const char* name : {".m4a", "m4a", "a.m4", "a.m4a.bak", "a.mp3", "a.m4a ", "a-m4a"}) {
    EXPECT_FALSE(varnok::hasMediaExtension(name)) << name;
  }

  struct Within {
    const char* path;
    const char* folder;
    bool within;
  };
  const Within cases[] = {{"/music", "/music", true},    {"/music/a", "/music", true},
                          {"/music/a", "/music/", true}, {"/music2", "/music", false},
                          {"/mus", "/music", false},     {"/anything", "/", true},
                          {"/music", "/music/a", false}};
  for (const Within& c : cases) {
    EXPECT_EQ(varnok::isWithin(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
}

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

TEST(LibraryProgress, ThePathIsCutAtItsFront) {
  const std::string path = "Music/Artist/Album/\xC3\xA9t\xC3\xA9 - a very long title.m4a";
  EXPECT_EQ(varnok::progressLine(3, 10, 5u << 20, 1.25, "a.m4a", 80),
            "3/10 files  5 MiB done  1.2 s  a.m4a");
  const std::string cut = varnok::progressLine(3, 10, 5u << 20, 1.25, path, 55);
  EXPECT_EQ(cut.size(), 54u) << cut;
  EXPECT_EQ(cut.substr(0, 34), "3/10 files  5 MiB done  1.2 s  ...");
  EXPECT_EQ(cut.substr(cut.size() - 12), "ng title.m4a");
  // A cut inside "é" moves on to the next character's start: the line gets shorter.
  const std::string atAccent = varnok::progressLine(3, 10, 5u << 20, 1.25, path, 66);
  EXPECT_TRUE(varnok::isValidUtf8(atAccent)) << atAccent;
  // The path is escaped before it is cut: the line holds no control character.
  EXPECT_EQ(varnok::progressLine(0, 1, 0, 0, "a\nb\x1b[2J.m4a", 80),
            "0/1 files  0 MiB done  0.0 s  a\\nb\\033[2J.m4a");
}

TEST(LibraryLines, ControlCharactersAreEscaped) {
  const struct {
    const char* name;
    std::string path;
    std::string shown;
  } cases[] = {
      {"last C0 control and the blank after it", "\x1f ", "\\037 "},
      {"C escapes from BEL to CR", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"NUL is no end here", std::string("a\0b", 3), "a\\000b"},
      {"tilde kept, DEL escaped", "~\x7f", "~\\177"},
      {"C1 controls in UTF-8: first and last", "\xc2\x80\xc2\x9f", "\\302\\200\\302\\237"},
      {"no-break space after them is kept", "\xc2\xa0", "\xc2\xa0"},
      {"a lone byte 0x80 to 0x9F", "\x80\x9f", "\\200\\237"},
      {"a lone byte 0xA0 and up stays as it is", "\xa0\xff\xc2", "\xa0\xff\xc2"},
      {"a three-byte character whole", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"a backslash stays", "a\\n", "a\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(varnok::shownPath(c.path), c.shown);
  }
  FileRecord record;
  record.path = "two\nlines.m4a";
  record.outcome = Outcome::failed;
  record.reason = "Permission denied";
  EXPECT_EQ(varnok::recordLine(record, LibraryMode::inPlace),
            "failed two\\nlines.m4a: Permission denied\n");
}

// A file whose data is not on this computer (a cloud file's placeholder) is refused without
// being read, in every mode, shown by the name given; any other failure to open is a failure.
TEST(LibraryFiles, APlaceholderIsRefusedUnread) {
  const struct {
    const char* name;
    std::uint32_t error;
    const char* line;
  } cases[] = {{"not downloaded", fake::kNotDownloaded, "refused Music/a.m4a: not downloaded\n"},
               {"another failure", 13, "failed Music/a.m4a: fake error 13\n"}};
  for (const auto& c : cases) {
    for (const LibraryMode mode : {LibraryMode::check, LibraryMode::into, LibraryMode::inPlace}) {
      SCOPED_TRACE(c.name);
      fake::reset();
      fake::world().readOpenError = c.error;
      varnok::FileJob job;
      job.path = "/full/Music/a.m4a";
      job.shown = "Music/a.m4a";
      varnok::FilePlan plan = varnok::planFile(job, mode);
      ASSERT_TRUE(plan.settled);
      EXPECT_FALSE(plan.settled->hasBytesAfter) << "never measured";
      const std::optional<FileRecord> record = varnok::runJob(job, plan, mode);
      ASSERT_TRUE(record);
      EXPECT_EQ(varnok::recordLine(*record, mode), c.line);
    }
  }
  fake::reset();
}

}  // namespace
