// The driver against the fake platform: every step failed in turn, with its message, what
// is left on "disk", and everything released in reverse order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/driver.h"
#include "tests/support/atom_builder.h"
#include "tests/support/fake_platform.h"
#include "tests/support/golden.h"

namespace {

using build::Blob;

const std::string kBanner =
    "\nVARNOK v1.0 beta 1, build 20070701\n"
    "Removes Personally Identifiable Information from DRM-free M4A files.\n"
    "100% DMCA Compliant. See documentation.\n\n";
const std::string kHeading =
    "Recursion   Byte Pos\n"
    "{lvl:loop}   In/Out     Current atom name and info\n"
    "==========  ==========  ======================================================\n";
const std::string kUsage =
    "Usage: VARNOK  <input.m4a>  [<output.m4a>]\n"
    "Will NOT overwrite input. Runs in \"info only\" mode if no output file specified.\n";

void run(std::vector<const char*> args) {
  args.insert(args.begin(), "varnok");
  varnok::runDriver(static_cast<int>(args.size()), const_cast<char**>(args.data()));
}

std::vector<std::string> eventsWithoutFlushes() {
  std::vector<std::string> events;
  for (const std::string& e : fake::world().events) {
    if (e != "flush") events.push_back(e);
  }
  return events;
}

// Everything after the trace table's heading.
std::string afterHeading() {
  const std::string& out = fake::world().out;
  const std::size_t at = out.find(kHeading);
  return at == std::string::npos ? "<no heading>" : out.substr(at + kHeading.size());
}

class Driver : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::world().disk.entries["in.m4a"].bytes = build::exampleFile();
  }
};

TEST_F(Driver, WrongArgumentCountsPrintTheUsage) {
  for (std::vector<const char*> args :
       {std::vector<const char*>{}, {"a", "b", "c"}, {"a", "b", "c", "d"}}) {
    SetUp();
    run(args);
    EXPECT_EQ(fake::world().out, kBanner + kUsage);
    EXPECT_TRUE(eventsWithoutFlushes().empty()) << "no file opened";
  }
}

TEST_F(Driver, MissingInput) {
  run({"missing.m4a"});
  EXPECT_EQ(
      fake::world().out,
      kBanner + "Error: Unable to open input file missing.m4a: No such file or directory\n\n");
}

TEST_F(Driver, InputHeldByAnotherRun) {
  fake::world().disk.entries["in.m4a"].heldByOther = true;
  run({"in.m4a", "out.m4a"});
  EXPECT_EQ(
      fake::world().out,
      kBanner +
          "Error: Unable to open input file in.m4a: The file is in use by another process\n\n");
  EXPECT_EQ(fake::world().disk.entries.count("out.m4a"), 0u) << "no output created";
}

TEST_F(Driver, SizeThatCannotBeDetermined) {
  fake::world().disk.failOn = "status";
  run({"in.m4a", "out.m4a"});
  EXPECT_EQ(
      fake::world().out,
      kBanner + "Error: Unable to determine filesize of input file in.m4a: Injected failure\n\n");
  EXPECT_EQ(eventsWithoutFlushes(), (std::vector<std::string>{"open in.m4a", "close in.m4a"}));
}

TEST_F(Driver, SizeLimitIsExactly256MiB) {
  fake::world().reportedSize = 268435457;
  run({"in.m4a", "out.m4a"});
  EXPECT_EQ(fake::world().out,
            kBanner + "Error: Input file exceeds maximum supported length of 256 MB");
  EXPECT_EQ(eventsWithoutFlushes(), (std::vector<std::string>{"open in.m4a", "close in.m4a"}));

  // One byte less passes the test: the run goes on to allocate the buffers.
  SetUp();
  fake::world().reportedSize = 268435456;
  fake::world().failAllocation = 1;
  run({"in.m4a"});
  EXPECT_EQ(afterHeading(), "Insufficient system memory for input bfr to process file in.m4a\n");
  EXPECT_NE(fake::world().out.find("Info Mode: Will analyze 268435456 bytes now...\n\n"),
            std::string::npos);
}

TEST_F(Driver, OutputThatCannotBeCreated) {
  fake::world().disk.failOn = "create";
  run({"in.m4a", "out.m4a"});
  EXPECT_EQ(fake::world().out,
            kBanner + "\nUnable to create output file: Injected failure\nexiting...\n");
  EXPECT_EQ(eventsWithoutFlushes(),
            (std::vector<std::string>{"open in.m4a", "create out.m4a", "close in.m4a"}));
}

struct PromptCase {
  const char* name;
  int key;
  std::string echo;
  bool replaced;
};

TEST_F(Driver, OverwritePromptAnswers) {
  const PromptCase cases[] = {
      {"n", 'n', "n\n", false},
      {"Enter", '\r', "\r\n", false},
      {"Ctrl+C", 3, "\x03\n", false},
      {"no terminal", 0, "\n", false},
      {"y", 'y', "y\n", true},
      {"Y", 'Y', "Y\n", true},
      {"a letter that is not y", 'j', "j\n", false},
  };
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake::world().disk.entries["out.m4a"].bytes = {1, 2, 3};
    fake::world().key = c.key;
    run({"in.m4a", "out.m4a"});
    const std::string prompt = kBanner + "\nOutput file out.m4a already exists - Overwrite? (y/N):";
    EXPECT_EQ(fake::world().err, c.echo);
    // The prompt is flushed before the key is read, and the echo follows it.
    const auto& events = fake::world().events;
    const auto key = std::find(events.begin(), events.end(), "key");
    ASSERT_NE(key, events.end());
    EXPECT_EQ(*(key - 1), "flush");
    EXPECT_EQ(fake::world().stream.substr(0, prompt.size() + c.echo.size()), prompt + c.echo);
    if (c.replaced) {
      EXPECT_EQ(fake::world().disk.entries["out.m4a"].bytes.size(), 225u);
      EXPECT_NE(fake::world().out.find("Conversion successful."), std::string::npos);
    } else {
      EXPECT_EQ(fake::world().out, prompt + "exiting...\n");
      EXPECT_EQ(fake::world().disk.entries["out.m4a"].bytes, (Blob{1, 2, 3}))
          << "existing file untouched";
    }
  }
}

TEST_F(Driver, OverwriteRefused) {
  fake::world().disk.entries["out.m4a"].bytes = {1, 2, 3};
  fake::world().key = 'y';
  fake::world().disk.failOn = "replace";
  run({"in.m4a", "out.m4a"});
  EXPECT_EQ(fake::world().out,
            kBanner +
                "\nOutput file out.m4a already exists - Overwrite? (y/N):"
                "\nUnable to overwrite output file: Injected failure\nexiting...\n");
}

TEST_F(Driver, OutputNamingTheInputIsASharingViolation) {
  fake::world().key = 'Y';
  run({"in.m4a", "in.m4a"});
  EXPECT_EQ(
      fake::world().out,
      kBanner +
          "\nOutput file in.m4a already exists - Overwrite? (y/N):"
          "\nUnable to overwrite output file: The file is in use by another process\nexiting...\n");
  EXPECT_EQ(fake::world().disk.entries["in.m4a"].bytes, build::exampleFile());
}

struct StepFailure {
  const char* name;
  int failAllocation;
  std::int64_t readLimit;
  std::int64_t writeLimit;
  std::string after;  // the text after the heading
  std::vector<std::string> events;
  std::size_t outputBytes;
};

TEST_F(Driver, EachLaterStepFailedInTurn) {
  const StepFailure cases[] = {
      {"input buffer",
       1,
       -1,
       -1,
       "Insufficient system memory for input bfr to process file in.m4a\n",
       {"open in.m4a", "create out.m4a", "allocate failed", "close out.m4a", "close in.m4a"},
       0},
      {"output buffer",
       2,
       -1,
       -1,
       "Insufficient system memory for output bfr to process file in.m4a\n",
       {"open in.m4a", "create out.m4a", "allocate 1", "allocate failed", "release 1",
        "close out.m4a", "close in.m4a"},
       0},
      {"short read",
       0,
       100,
       -1,
       "Failure reading file in.m4a: Injected failure\n\n",
       {"open in.m4a", "create out.m4a", "allocate 1", "allocate 2", "prepare 1", "prepare 2",
        "release 2", "release 1", "close out.m4a", "close in.m4a"},
       0},
      {"short write", 0, -1, 200, "", {}, 200},
  };
  for (const StepFailure& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake::world().failAllocation = c.failAllocation;
    fake::world().readLimit = c.readLimit;
    fake::world().writeLimit = c.writeLimit;
    run({"in.m4a", "out.m4a"});
    if (!c.after.empty()) {
      EXPECT_EQ(afterHeading(), c.after);
    }
    if (!c.events.empty()) {
      EXPECT_EQ(eventsWithoutFlushes(), c.events);
    }
    ASSERT_EQ(fake::world().disk.entries.count("out.m4a"), 1u) << "the created output stays";
    EXPECT_EQ(fake::world().disk.entries["out.m4a"].bytes.size(), c.outputBytes);
    EXPECT_EQ(fake::world().disk.entries["in.m4a"].bytes, build::exampleFile());
  }
  const std::string out = fake::world().out;
  const std::string tail =
      "Writing output file...\nError writing output file out.m4a:Injected failure\n";
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST_F(Driver, RefusedConversionLeavesTheOutputEmpty) {
  fake::world().disk.entries["in.m4a"].bytes =
      build::join({build::ftyp("mp42"), build::atom("mdat", build::zeros(4))});
  fake::world().disk.entries["out.m4a"].bytes = {9, 9};
  fake::world().key = 'y';
  run({"in.m4a", "out.m4a"});
  EXPECT_EQ(afterHeading(), "Not a valid M4A file, aborting.");
  EXPECT_TRUE(fake::world().disk.entries["out.m4a"].bytes.empty())
      << "truncated at once, nothing written";
  EXPECT_EQ(eventsWithoutFlushes(),
            (std::vector<std::string>{"open in.m4a", "create out.m4a", "key", "replace out.m4a",
                                      "allocate 1", "allocate 2", "prepare 1", "prepare 2",
                                      "release 2", "release 1", "close out.m4a", "close in.m4a"}));
}

// The walk copies the input into the output block in information mode too: both are readied.
TEST_F(Driver, InformationModeReadiesBothBlocks) {
  run({"in.m4a"});
  EXPECT_EQ(eventsWithoutFlushes(),
            (std::vector<std::string>{"open in.m4a", "allocate 1", "allocate 2", "prepare 1",
                                      "prepare 2", "release 2", "release 1", "close in.m4a"}));
}

// A run of one file may take a helper thread where the processors allow one (the fake's always
// do): a large input is read in two halves at once.
TEST_F(Driver, ALargeInputIsReadOnTwoThreads) {
  fake::world().disk.entries["in.m4a"].bytes.assign(std::size_t{17} << 20, 0);
  run({"in.m4a"});
  EXPECT_EQ(afterHeading(), "Not a valid M4A file, aborting.");
  EXPECT_EQ(fake::threadsStarted(), 1) << "the far half's read";
}

TEST_F(Driver, EmptyInputIsNotAnM4aFile) {
  fake::world().disk.entries["in.m4a"].bytes.clear();
  run({"in.m4a"});
  EXPECT_EQ(afterHeading(), "Not a valid M4A file, aborting.");
  EXPECT_NE(fake::world().out.find("Info Mode: Will analyze 0 bytes now..."), std::string::npos);
}

TEST_F(Driver, NotARegularFile) {
  fake::world().disk.entries["in.m4a"].device = true;
  run({"in.m4a"});
  EXPECT_EQ(
      fake::world().out,
      kBanner + "Error: Unable to determine filesize of input file in.m4a: Not a regular file\n\n");
}

}  // namespace

// The 256-byte example file through the whole driver, in both modes, against golden texts.
namespace {

using build::readAt;

TEST(ExampleFile, InformationModeListsTheWholeTree) {
  fake::reset();
  fake::world().disk.entries["example.m4a"].bytes = build::exampleFile();
  run({"example.m4a"});
  golden::expectMatches("example_info.txt", fake::world().out);
  EXPECT_EQ(fake::world().disk.entries.size(), 1u) << "information mode creates nothing";
  EXPECT_EQ(fake::world().disk.entries["example.m4a"].bytes, build::exampleFile());
}

TEST(ExampleFile, OutputModeScrubsAndRepairs) {
  fake::reset();
  fake::world().disk.entries["example.m4a"].bytes = build::exampleFile();
  run({"example.m4a", "clean.m4a"});
  golden::expectMatches("example_output.txt", fake::world().out);
  EXPECT_EQ(fake::world().disk.entries["example.m4a"].bytes, build::exampleFile())
      << "input untouched";

  const Blob& out = fake::world().disk.entries["clean.m4a"].bytes;
  ASSERT_EQ(out.size(), 225u);
  EXPECT_EQ(readAt(out, 32), 176u);              // moov
  EXPECT_EQ(readAt(out, 180), 28u);              // udta
  EXPECT_EQ(readAt(out, 188), 20u);              // meta
  EXPECT_EQ(readAt(out, 200), 8u);               // ilst, now empty
  EXPECT_EQ(readAt(out, 40 + 16), 0xC28155C0u);  // mvhd modification time
  EXPECT_EQ(readAt(out, 156 + 16), 247u - 31u);  // both chunk offsets follow the audio
  EXPECT_EQ(readAt(out, 156 + 20), 251u - 31u);
  // Everything else is the input with the purchase atom cut out.
  Blob expected = build::exampleFile();
  expected.erase(expected.begin() + 208, expected.begin() + 239);
  for (std::size_t at : {32u, 180u, 188u, 200u, 56u, 172u, 176u}) {
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(at),
              out.begin() + static_cast<std::ptrdiff_t>(at) + 4,
              expected.begin() + static_cast<std::ptrdiff_t>(at));
  }
  EXPECT_EQ(out, expected);
}

}  // namespace
