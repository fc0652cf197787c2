// The walk of a library run on the fake platform's disk: what it takes, in which order, which
// names it knows for one file, and what a failed listing or Ctrl+C at each listing leaves.
#include "library/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/options.h"
#include "tests/support/fake_platform.h"

namespace {

using varnok::FileJob;
using varnok::LibraryMode;

// /lib holds songs in two folders, a text file, a link to a folder (never followed), a link
// to a song and a second name of another song (a hard link).
void setUpLibrary() {
  fake::reset();
  auto& entries = fake::world().disk.entries;
  for (const char* folder : {"/lib", "/lib/a", "/lib/b", "/lib/b/deep"}) {
    entries[folder].folder = true;
  }
  for (const char* song : {"/lib/a/1.m4a", "/lib/a/2.M4B", "/lib/b/deep/3.mp4", "/lib/b/x.m4v"}) {
    entries[song].bytes = {1, 2, 3};
  }
  entries["/lib/a/notes.txt"].bytes = {4};
  entries["/lib/a/2.M4B"].inode = 77;
  entries["/lib/second name.m4a"].inode = 77;
  entries["/lib/link to a"].linkTo = "/lib/a";
  entries["/lib/link to 1.m4a"].linkTo = "/lib/a/1.m4a";
}

struct Walked {
  std::vector<std::string> shown;
  std::vector<std::size_t> sameAs;
  bool ok = false;
  bool interrupted = false;
  std::vector<FileJob> jobs;
};

Walked walk(LibraryMode mode) {
  varnok::LibraryOptions options;
  options.mode = mode;
  options.paths = {"/lib"};
  if (mode == LibraryMode::into) options.into = "/out";
  Walked walked;
  std::string problem;
  varnok::WalkWatch watch;
  walked.ok = varnok::walkPaths(options, problem, watch);
  walked.interrupted = watch.interrupted;
  walked.jobs = std::move(watch.jobs);
  for (const FileJob& job : walked.jobs) {
    walked.shown.push_back(job.shown + (job.error ? " (error)" : ""));
    walked.sameAs.push_back(job.sameAs);
  }
  return walked;
}

TEST(LibraryWalk, TakesMediaFilesInNameOrderAndKnowsAFileByItsIdentity) {
  const std::vector<std::string> order = {"/lib/a/1.m4a",       "/lib/a/2.M4B",
                                          "/lib/b/deep/3.mp4",  "/lib/b/x.m4v",
                                          "/lib/link to 1.m4a", "/lib/second name.m4a"};
  const struct {
    LibraryMode mode;
    std::vector<std::size_t> sameAs;
  } cases[] = {{LibraryMode::check, {0, 0, 0, 0, 0, 0}},  // a check reads a file twice
               {LibraryMode::inPlace, {0, 0, 0, 0, 1, 2}},
               {LibraryMode::into, {0, 0, 0, 0, 0, 0}}};  // each name its own copy
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    setUpLibrary();
    const Walked walked = walk(c.mode);
    ASSERT_TRUE(walked.ok);
    EXPECT_FALSE(walked.interrupted);
    EXPECT_EQ(walked.shown, order);
    EXPECT_EQ(walked.sameAs, c.sameAs);
    if (c.mode == LibraryMode::into) {
      EXPECT_EQ(walked.jobs[2].output, "/out/lib/b/deep/3.mp4");
    }
  }
  fake::reset();
}

// Each listing failed in turn: the folder is a failed job in its place and the rest is walked;
// Ctrl+C during each listing: the walk stops before the next one.
TEST(LibraryWalk, EachListingFailedOrInterrupted) {
  setUpLibrary();
  static_cast<void>(walk(LibraryMode::check));
  const std::vector<std::string> calls = fake::world().disk.calls;
  std::vector<std::size_t> listings;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].rfind("listFolder ", 0) == 0) listings.push_back(i + 1);
  }
  ASSERT_EQ(listings.size(), 4u) << "/lib, /lib/a, /lib/b and /lib/b/deep";
  const std::vector<std::vector<std::string>> failed = {
      {"/lib (error)"},
      {"/lib/a (error)", "/lib/b/deep/3.mp4", "/lib/b/x.m4v", "/lib/link to 1.m4a",
       "/lib/second name.m4a"},
      {"/lib/a/1.m4a", "/lib/a/2.M4B", "/lib/b (error)", "/lib/link to 1.m4a",
       "/lib/second name.m4a"},
      {"/lib/a/1.m4a", "/lib/a/2.M4B", "/lib/b/deep (error)", "/lib/b/x.m4v", "/lib/link to 1.m4a",
       "/lib/second name.m4a"}};
  for (std::size_t n = 0; n < listings.size(); ++n) {
    SCOPED_TRACE(calls[listings[n] - 1]);
    setUpLibrary();
    fake::world().disk.failCall = static_cast<int>(listings[n]);
    Walked walked = walk(LibraryMode::check);
    EXPECT_TRUE(walked.ok);
    EXPECT_EQ(walked.shown, failed[n]);

    setUpLibrary();
    fake::world().disk.interruptAt = static_cast<int>(listings[n]);
    walked = walk(LibraryMode::check);
    // Ctrl+C is looked at before each listing: during the last one, no look comes after.
    EXPECT_EQ(walked.interrupted, n + 1 < listings.size());
    std::size_t listed = 0;
    for (const std::string& call : fake::world().disk.calls) {
      listed += call.rfind("listFolder ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(listed, n + 1) << "no listing after the one under way";
  }
  fake::reset();
}

// Each job is handed out as soon as the walk takes it, before the next folder is listed, so
// that a run can start it while the walk goes on; each link to a folder passed over is named.
struct Handed final : varnok::WalkWatch {
  std::vector<std::string> handed;  // each job, with the folders listed when it came
  std::vector<std::string> links;

  void take(FileJob& job) override {
    std::string listed;
    for (const std::string& call : fake::world().disk.calls) {
      if (call.rfind("listFolder ", 0) == 0) listed += " " + call.substr(11);
    }
    handed.push_back(job.shown + " after" + listed);
  }
  void linkPassed(const std::string& shown) override { links.push_back(shown); }
};

TEST(LibraryWalk, HandsEachJobOutAsItIsTakenAndNamesTheLinksPassedOver) {
  setUpLibrary();
  varnok::LibraryOptions options;
  options.mode = LibraryMode::check;
  options.paths = {"/lib"};
  std::string problem;
  Handed handed;
  ASSERT_TRUE(varnok::walkPaths(options, problem, handed));
  EXPECT_TRUE(handed.jobs.empty()) << "every job was handed out";
  const std::vector<std::string> expected = {
      "/lib/a/1.m4a after /lib /lib/a",
      "/lib/a/2.M4B after /lib /lib/a",
      "/lib/b/deep/3.mp4 after /lib /lib/a /lib/b /lib/b/deep",
      "/lib/b/x.m4v after /lib /lib/a /lib/b /lib/b/deep",
      "/lib/link to 1.m4a after /lib /lib/a /lib/b /lib/b/deep",
      "/lib/second name.m4a after /lib /lib/a /lib/b /lib/b/deep"};
  EXPECT_EQ(handed.handed, expected);
  EXPECT_EQ(handed.links, std::vector<std::string>{"/lib/link to a"});
  fake::reset();
}

// DIR reached below a folder argument under another name (a bind mount: the same folder by
// identity at another path): the walk is refused when it meets that folder, before it lists
// it; a DIR whose folders are none of the library's is walked in full.
TEST(LibraryWalk, IntoAFolderThatIsAFolderOfTheLibraryByIdentityIsRefused) {
  const struct {
    const char* into;
    bool refused;
  } cases[] = {{"/mnt/out", true}, {"/mnt/out/new/copy", true}, {"/mnt/elsewhere", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.into);
    setUpLibrary();
    auto& entries = fake::world().disk.entries;
    entries["/lib/b"].inode = 99;
    entries["/mnt"].folder = true;
    entries["/mnt/out"].folder = true;
    entries["/mnt/out"].inode = 99;  // /lib/b bound at /mnt/out
    entries["/mnt/elsewhere"].folder = true;
    varnok::LibraryOptions options;
    options.mode = LibraryMode::into;
    options.paths = {"/lib"};
    options.into = c.into;
    std::string problem;
    varnok::WalkWatch watch;
    EXPECT_EQ(varnok::walkPaths(options, problem, watch), !c.refused);
    std::vector<std::string> listed;
    for (const std::string& call : fake::world().disk.calls) {
      if (call.rfind("listFolder ", 0) == 0) listed.push_back(call.substr(11));
    }
    if (c.refused) {
      EXPECT_EQ(problem, std::string("--into ") + c.into +
                             " is inside the folder /lib/b, which is read: choose a folder "
                             "outside it");
      EXPECT_EQ(listed, (std::vector<std::string>{"/lib", "/lib/a"}));
    } else {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(watch.jobs.size(), 6u);
    }
  }
  fake::reset();
}

}  // namespace
