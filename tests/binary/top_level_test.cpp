// The top level as --check and --in-place read it, through the real binary: the valid headers
// that the copy forms' walk does not take (a 64-bit size, a last atom of size 0), a sparse
// `co64` file over 4 GiB read by its metadata only, and a file whose media data runs past its
// end, named on its line by every library form.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/atom_builder.h"
#include "tests/support/run_binary.h"

namespace {

namespace fs = std::filesystem;
using binary::Result;
using binary::run;
using build::atom;
using build::be32;
using build::Blob;
using build::join;
using build::text;
using build::zeros;

Blob be64(std::uint64_t value) {
  return join(
      {be32(static_cast<std::uint32_t>(value >> 32)), be32(static_cast<std::uint32_t>(value))});
}

using binary::readFile;
using binary::writeFile;

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The movie atom of a purchased song: a header, one track whose chunk offset table (`co64`
// when `wide`) points at `offset`, and the buyer's apID and ownr in the item list.
Blob moov(std::uint64_t offset, bool wide) {
  const Blob items =
      join({atom("\xA9nam", {atom("data", join({zeros(8), text("A Song")}))}),
            atom("apID", {atom("data", join({zeros(8), text("jane@example.invalid")}))}),
            atom("ownr", {atom("data", join({zeros(8), text("Jane Buyer")}))})});
  const Blob mvhd =
      join({zeros(4), be32(0xC0000000u), be32(0xC0000001u), be32(600), be32(6000), zeros(80)});
  const Blob table = wide ? atom("co64", join({zeros(4), be32(1), be64(offset)}))
                          : build::stco({static_cast<std::uint32_t>(offset)});
  return atom("moov", {atom("mvhd", mvhd), atom("trak", {table}),
                       atom("udta", {atom("meta", join({zeros(4), atom("ilst", items)}))})});
}

Blob audio(std::size_t n) {
  Blob bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return bytes;
}

class TopLevel : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnok-top-level-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
};

// Each kind of valid header is checked, patched in place and then found clean, and the patch
// leaves every byte outside the movie atom as it was (the media data above all).
TEST_F(TopLevel, WideHeadersAreCheckedAndPatchedInPlace) {
  const Blob head = build::ftyp("M4A ");
  const Blob media = audio(5000);
  const std::size_t moovSize = moov(0, false).size();
  struct Case {
    const char* name;
    Blob file;
    std::size_t moovAt;
  };
  const Case cases[] = {
      {"a 64-bit mdat header after the movie atom",
       join({head, moov(head.size() + moovSize + 16, false), be32(1), text("mdat"),
             be64(16 + media.size()), media}),
       head.size()},
      {"a 64-bit mdat header before the movie atom",
       join({head, be32(1), text("mdat"), be64(16 + media.size()), media,
             moov(head.size() + 16, false)}),
       head.size() + 16 + media.size()},
      {"a last mdat of size 0",
       join({head, moov(head.size() + moovSize + 8, false), be32(0), text("mdat"), media}),
       head.size()},
      {"a last moov of size 0",
       [&] {
         Blob last = moov(head.size() + 8, false);
         build::writeAt(last, 0, 0);
         return join({head, atom("mdat", media), last});
       }(),
       head.size() + 8 + media.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "song.m4a";
    writeFile(path, c.file);
    Result r = run({"--check", "song.m4a"}, dir);
    EXPECT_EQ(firstLine(r.out), "purchase data song.m4a: apID ownr") << r.err;
    EXPECT_EQ(r.status, 1);
    r = run({"--in-place", "song.m4a"}, dir);
    EXPECT_EQ(firstLine(r.out), "scrubbed song.m4a: apID ownr removed") << r.err;
    EXPECT_EQ(r.status, 0);
    r = run({"--check", "song.m4a"}, dir);
    EXPECT_EQ(firstLine(r.out), "clean song.m4a");
    const Blob patched = readFile(path);
    ASSERT_EQ(patched.size(), c.file.size());
    for (std::size_t i = 0; i < patched.size(); ++i) {
      if (i >= c.moovAt + 8 && i < c.moovAt + moovSize) continue;  // its header stays too
      ASSERT_EQ(patched[i], c.file[i])
          << "byte " << i << " outside the movie atom's content changed";
    }
  }
}

// A `co64` file over 4 GiB, whose media data is a hole: checked and patched reading its
// metadata only, and the hole stays a hole.
TEST_F(TopLevel, ASparseCo64FileOver4GiBIsCheckedAndPatchedByItsMetadata) {
  constexpr std::uint64_t kMedia = (std::uint64_t{41} << 30) / 10;  // 4.1 GiB
  const Blob head = build::ftyp("M4A ");
  const std::size_t moovSize = moov(0, true).size();
  const Blob front = join(
      {head, moov(head.size() + moovSize + 16, true), be32(1), text("mdat"), be64(16 + kMedia)});
  const fs::path path = dir / "long.m4a";
  writeFile(path, front);
  const Blob tail = audio(4096);  // the last bytes of the media data, written past the hole
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(front.size() + kMedia - tail.size()));
    f.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  ASSERT_EQ(static_cast<std::uint64_t>(info.st_size), front.size() + kMedia);
  if (static_cast<std::uint64_t>(info.st_blocks) * 512 > (std::uint64_t{1} << 30)) {
    GTEST_SKIP() << "the file system of /tmp keeps no sparse files";
  }
  const auto blocks = info.st_blocks;

  Result r = run({"--check", "long.m4a"}, dir);
  EXPECT_EQ(firstLine(r.out), "purchase data long.m4a: apID ownr") << r.err;
  EXPECT_LT(r.bytesRead, std::uint64_t{16} << 20) << "the media data is not read";
  r = run({"--in-place", "long.m4a"}, dir);
  EXPECT_EQ(firstLine(r.out), "scrubbed long.m4a: apID ownr removed") << r.err;
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(r.bytesRead, std::uint64_t{16} << 20);
  r = run({"--check", "long.m4a"}, dir);
  EXPECT_EQ(firstLine(r.out), "clean long.m4a");

  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), front.size() + kMedia);
  EXPECT_LE(info.st_blocks, blocks + 16) << "nothing written into the hole";
  const Blob now = readFile(path, 0, front.size());
  const std::size_t header = head.size() + moovSize;
  EXPECT_EQ(Blob(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  EXPECT_EQ(Blob(now.begin() + static_cast<std::ptrdiff_t>(header), now.end()),
            Blob(front.begin() + static_cast<std::ptrdiff_t>(header), front.end()))
      << "the 64-bit mdat header as it was";
  EXPECT_EQ(readFile(path, front.size() + kMedia - tail.size()), tail);
}

// A song whose media data runs past the end of the file is named so on its line, in text and
// in JSON, by each library form, whatever became of it; --quiet shows it too. A whole song
// gets no such word.
TEST_F(TopLevel, ATruncatedSongIsNamedOnItsLineInEveryLibraryForm) {
  const Blob head = build::ftyp("M4A ");
  const Blob media = audio(6000);
  const std::size_t moovSize = moov(0, false).size();
  const Blob whole = join({head, moov(head.size() + moovSize + 8, false), atom("mdat", media)});
  const Blob cut(whole.begin(), whole.end() - 2500);
  struct Case {
    std::vector<std::string> args;  // before the file
    std::string line;               // for the cut song, with PATH for its name
    bool writes;                    // the run changes or copies the file
  };
  const Case cases[] = {
      {{"--check"}, "purchase data PATH: apID ownr; truncated", false},
      {{"--check", "--quiet"}, "purchase data PATH: apID ownr; truncated", false},
      {{"--in-place"}, "scrubbed PATH: apID ownr removed; truncated", true},
      {{"--in-place", "--quiet"}, "scrubbed PATH: apID ownr removed; truncated", true},
      // The apID and ownr atoms are 44 and 34 bytes.
      {{"--into", "out"}, "scrubbed PATH: apID ownr removed, 78 bytes saved; truncated", true},
  };
  for (const Case& c : cases) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") +
                   (json ? " --json" : ""));
      fs::remove_all(dir / "out");
      writeFile(dir / "cut.m4a", cut);
      writeFile(dir / "whole.m4a", whole);
      std::vector<std::string> args = c.args;
      if (json) args.push_back("--json");
      args.push_back("cut.m4a");
      args.push_back("whole.m4a");
      const Result r = run(args, dir);
      std::vector<std::string> lines;
      for (std::size_t at = 0; at < r.out.size();) {
        const std::size_t end = r.out.find('\n', at);
        lines.push_back(r.out.substr(at, end - at));
        at = end + 1;
      }
      ASSERT_GE(lines.size(), 2u) << r.out << r.err;
      if (!json) {
        std::string expected = c.line;
        expected.replace(expected.find("PATH"), 4, "cut.m4a");
        EXPECT_EQ(lines[0], expected);
        // A scrubbed song's line is left out when quiet, a cut one's never.
        if (c.args.back() == "--quiet" && c.writes) {
          EXPECT_EQ(lines.size(), 2u) << "the whole song is not shown when quiet";
        } else {
          EXPECT_EQ(lines[1].find("truncated"), std::string::npos) << lines[1];
        }
        continue;
      }
      const nlohmann::json cutRecord = nlohmann::json::parse(lines[0]);
      EXPECT_EQ(cutRecord.value("truncated", false), true) << lines[0];
      if (c.args.back() != "--quiet" || !c.writes) {
        const nlohmann::json wholeRecord = nlohmann::json::parse(lines[1]);
        EXPECT_FALSE(wholeRecord.contains("truncated")) << lines[1];
      }
      if (!c.writes) {
        EXPECT_EQ(readFile(dir / "cut.m4a"), cut);
      }
    }
  }
}

}  // namespace
