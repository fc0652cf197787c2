// Paths as a library run handles them: names, folders and extensions.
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

}  // namespace
