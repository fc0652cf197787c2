// --into onto the folders and drives that people copy music to, through the real binary: a
// folder that holds plain copies of the library (rsync -a, cp -a), someone else's files under
// the copies' names, a re-tagged song, drives that keep coarse times (ext4 with small inodes,
// FAT, FUSE exFAT, which also has neither a rename that replaces nothing nor hard links), and
// the temporary files of killed runs. The drives are loop-mounted images: without root, loop
// devices, the kernel's file system or FUSE, those tests say so and skip.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/atom_builder.h"
#include "tests/support/run_binary.h"

namespace {

namespace fs = std::filesystem;
using binary::Result;
using binary::run;
using build::Blob;

using binary::readFile;
using binary::writeFile;

bool holds(const Blob& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The file lines of a run's output: all but the summary, and each file's line by its path.
std::map<std::string, std::string> fileLines(const std::string& out) {
  static const std::regex fileLine(
      R"(^(clean|purchase data|scrubbed|unchanged|refused|failed|up to date) ([^:]*)(: .*)?$)");
  std::map<std::string, std::string> lines;
  for (const std::string& line : linesOf(out)) {
    std::smatch m;
    if (std::regex_match(line, m, fileLine)) lines[m[2]] = m[1];
  }
  return lines;
}

// The real songs of the fixtures that a scrub takes, each with purchase data.
const char* const kSongs[] = {"sample.m4a", "alac.m4a",      "alac_pinf.m4a",
                              "dated.m4a",  "tail_moov.m4a", "two_tracks.m4a"};

// Every regular file below `root` but the hidden ones, by its path relative to `root`.
std::map<std::string, Blob> treeOf(const fs::path& root) {
  std::map<std::string, Blob> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') {
      files[fs::relative(e.path(), root).string()] = readFile(e.path());
    }
  }
  return files;
}

// The hidden temporary files of copies below `root`.
std::vector<fs::path> temporaryFiles(const fs::path& root) {
  static const std::regex temporary(R"(\..*\.varnok-tmp-[0-9]+-[0-9]+)");
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (std::regex_match(e.path().filename().string(), temporary)) found.push_back(e.path());
  }
  return found;
}

// Gives `path` the modification time `seconds`.`nanoseconds` (and the same access time).
void setTime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class Drives : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnok-drives-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    for (const fs::path& point : mounted) {
      shell("umount " + point.string());
    }
    for (const std::string& loop : loops) shell("losetup -d " + loop);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Runs `command` in a shell, quiet; its exit status.
  static int shell(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The library: the songs in Music and Music/Album, each with its own time in odd seconds and
  // nanoseconds, which a drive with coarse times cannot keep.
  void makeMusic() {
    std::int64_t seconds = 1700000001;
    for (const char* folder : {"Music", "Music/Album"}) {
      for (const char* name : kSongs) {
        const fs::path path = dir / folder / name;
        writeFile(path, readFile(fs::path(FIXTURES_DIR) / name));
        setTime(path, seconds, 123456789);
        seconds += 7;
      }
    }
  }

  std::size_t songCount() const { return 2 * std::size(kSongs); }

  // `dir`/NAME with `mkfs` made on an image of 64 MiB and mounted there; false, with `why`,
  // when this machine cannot.
  bool mountImage(const std::string& name, const std::string& mkfs, const std::string& type,
                  std::string& why) {
    if (geteuid() != 0) {
      why = "mounting a drive needs root";
      return false;
    }
    const std::string tool = mkfs.substr(0, mkfs.find(' '));
    if (shell("command -v " + tool) != 0) {
      why = tool + " is not installed";
      return false;
    }
    const fs::path image = dir / (name + ".img");
    const fs::path point = dir / name;
    fs::create_directory(point);
    if (shell("truncate -s 64M " + image.string()) != 0 ||
        shell(mkfs + " " + image.string()) != 0) {
      why = "cannot make the file system (" + mkfs + ")";
      return false;
    }
    if (type == "exfat-fuse") {
      if (shell("command -v mount.exfat-fuse") != 0) {
        why = "mount.exfat-fuse (exfat-fuse) is not installed";
        return false;
      }
      if (access("/dev/fuse", R_OK | W_OK) != 0) {
        why = "no /dev/fuse here";
        return false;
      }
      FILE* pipe = popen(("losetup -f --show " + image.string() + " 2>/dev/null").c_str(), "r");
      char device[64] = {};
      const bool attached = pipe != nullptr && std::fgets(device, sizeof device, pipe) != nullptr;
      if (pipe != nullptr) pclose(pipe);
      std::string loop = device;
      while (!loop.empty() && loop.back() == '\n') loop.pop_back();
      if (!attached || loop.empty()) {
        why = "no loop device here";
        return false;
      }
      loops.push_back(loop);
      if (shell("mount.exfat-fuse " + loop + " " + point.string()) != 0) {
        why = "mount.exfat-fuse cannot mount here";
        return false;
      }
    } else if (shell("mount -t " + type + " -o loop " + image.string() + " " + point.string()) !=
               0) {
      why =
          "cannot loop-mount " + type + " here (no loop device, or no " + type + " in this kernel)";
      return false;
    }
    mounted.push_back(point);
    return true;
  }

  // On the drive mounted at `target`: the first run copies every song, a second finds every
  // copy up to date, a check finds no purchase data, and the empty file that a run killed
  // while it held a copy's name leaves is replaced by the next run.
  void secondRunFindsEveryCopyUpToDate(const fs::path& target) {
    makeMusic();
    const Result first = run({"--into", target.string(), "Music"}, dir);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const std::map<std::string, std::string> copied = fileLines(first.out);
    ASSERT_EQ(copied.size(), songCount()) << first.out;
    for (const auto& [path, outcome] : copied) EXPECT_EQ(outcome, "scrubbed") << path;
    const Result second = run({"--into", target.string(), "Music"}, dir);
    EXPECT_EQ(second.status, 0) << second.out;
    const std::map<std::string, std::string> again = fileLines(second.out);
    EXPECT_EQ(again.size(), songCount()) << second.out;
    for (const auto& [path, outcome] : again) EXPECT_EQ(outcome, "up to date") << path;
    const Result check = run({"--check", target.string()}, dir);
    EXPECT_EQ(check.status, 0) << check.out;
    for (const auto& [path, outcome] : fileLines(check.out)) EXPECT_EQ(outcome, "clean") << path;

    const fs::path reserved = target / "Music/Album/alac.m4a";
    const Blob copy = readFile(reserved);
    fs::resize_file(reserved, 0);
    const Result third = run({"--into", target.string(), "Music"}, dir);
    EXPECT_EQ(third.status, 0) << third.out;
    EXPECT_EQ(fileLines(third.out)["Music/Album/alac.m4a"], "scrubbed") << third.out;
    EXPECT_EQ(readFile(reserved), copy);
    EXPECT_TRUE(temporaryFiles(target).empty());
  }

  fs::path dir;
  std::vector<fs::path> mounted;
  std::vector<std::string> loops;
};

// A folder that holds plain copies of the library (made by rsync -a or cp -a: the songs' size
// and time, their purchase data in them) gets every copy replaced by its scrub; the check then
// finds no purchase data, and the next run finds every copy up to date.
TEST_F(Drives, PlainCopiesInTheFolderAreReplacedByTheScrub) {
  makeMusic();
  ASSERT_EQ(run({"--into", "Reference", "Music"}, dir).status, 0);
  const std::map<std::string, Blob> scrubs = treeOf(dir / "Reference");
  for (const char* copier : {"rsync -a Music/ Clean/Music/", "cp -a Music Clean/"}) {
    SCOPED_TRACE(copier);
    if (shell("command -v " + std::string(copier).substr(0, std::string(copier).find(' '))) != 0) {
      std::cout << "skipped " << copier << ": not installed\n";
      continue;
    }
    fs::remove_all(dir / "Clean");
    fs::create_directory(dir / "Clean");
    ASSERT_EQ(shell("cd " + dir.string() + " && " + copier), 0);
    const Result before = run({"--check", "Clean"}, dir);
    EXPECT_EQ(before.status, 1) << "the plain copies carry the purchase data";
    const Result r = run({"--into", "Clean", "Music"}, dir);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::map<std::string, std::string> lines = fileLines(r.out);
    EXPECT_EQ(lines.size(), songCount());
    for (const auto& [path, outcome] : lines) EXPECT_EQ(outcome, "scrubbed") << path;
    EXPECT_EQ(treeOf(dir / "Clean"), scrubs) << "what a run into an empty folder writes";
    EXPECT_TRUE(temporaryFiles(dir / "Clean").empty());
    const Result check = run({"--check", "Clean"}, dir);
    EXPECT_EQ(check.status, 0) << check.out;
    for (const auto& [path, outcome] : fileLines(check.out)) EXPECT_EQ(outcome, "clean") << path;
    const Result third = run({"--into", "Clean", "Music", "--json"}, dir);
    EXPECT_EQ(third.status, 0);
    const std::vector<std::string> objects = linesOf(third.out);
    ASSERT_EQ(objects.size(), songCount() + 1);
    for (std::size_t i = 0; i < songCount(); ++i) {
      EXPECT_EQ(nlohmann::json::parse(objects[i]).at("status"), "up_to_date") << objects[i];
    }
  }
}

// Under a copy's name, a file that is not this song's copy is never touched: someone's text
// with the song's time, another song's scrub with the song's time and size, the song's scrub
// that someone changed after the run made it, a folder.
TEST_F(Drives, AnotherFileUnderACopysNameIsNeverTouched) {
  makeMusic();
  ASSERT_EQ(run({"--into", "Clean", "Music"}, dir).status, 0);
  struct stat song {};
  ASSERT_EQ(stat((dir / "Music/sample.m4a").c_str(), &song), 0);
  // Another song's scrub, cut or padded to this scrub's size: clean, other audio.
  Blob other = readFile(dir / "Clean/Music/alac.m4a");
  other.resize(fs::file_size(dir / "Clean/Music/sample.m4a"));
  writeFile(dir / "Clean/Music/sample.m4a", other);
  setTime(dir / "Clean/Music/sample.m4a", song.st_mtim.tv_sec, song.st_mtim.tv_nsec);
  writeFile(dir / "Clean/Music/dated.m4a", build::text("my notes"));
  ASSERT_EQ(stat((dir / "Music/dated.m4a").c_str(), &song), 0);
  setTime(dir / "Clean/Music/dated.m4a", song.st_mtim.tv_sec, song.st_mtim.tv_nsec);
  setTime(dir / "Clean/Music/alac.m4a", 1900000000, 0);  // changed after it was made
  fs::remove(dir / "Clean/Music/tail_moov.m4a");
  fs::create_directory(dir / "Clean/Music/tail_moov.m4a");
  const std::map<std::string, Blob> before = treeOf(dir / "Clean");
  const Result r = run({"--into", "Clean", "Music"}, dir);
  EXPECT_EQ(r.status, 1);
  for (const char* name : {"sample.m4a", "dated.m4a", "alac.m4a", "tail_moov.m4a"}) {
    EXPECT_NE(r.out.find("failed Music/" + std::string(name) + ": output exists\n"),
              std::string::npos)
        << name << "\n"
        << r.out;
  }
  EXPECT_EQ(treeOf(dir / "Clean"), before);
  struct stat kept {};
  ASSERT_EQ(stat((dir / "Clean/Music/alac.m4a").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mtim.tv_sec, 1900000000);
  EXPECT_TRUE(fs::is_directory(dir / "Clean/Music/tail_moov.m4a"));
}

// A song that a tagger changed since its copy was made (its time moved on) is copied again,
// its copy replaced; the next run finds it up to date.
TEST_F(Drives, ARetaggedSongIsCopiedAgain) {
  if (shell("/usr/bin/python3 -c 'import mutagen'") != 0) {
    GTEST_SKIP() << "mutagen (python3-mutagen) is not installed";
  }
  makeMusic();
  ASSERT_EQ(run({"--into", "Clean", "Music"}, dir).status, 0);
  ASSERT_EQ(shell("/usr/bin/python3 -c \"from mutagen.mp4 import MP4; f = MP4('" +
                  (dir / "Music/Album/sample.m4a").string() +
                  "'); f['\\xa9nam'] = ['A New Title']; f.save()\""),
            0);
  const Result r = run({"--into", "Clean", "Music"}, dir);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::map<std::string, std::string> lines = fileLines(r.out);
  for (const auto& [path, outcome] : lines) {
    EXPECT_EQ(outcome, path == "Music/Album/sample.m4a" ? "scrubbed" : "up to date") << path;
  }
  const Blob copy = readFile(dir / "Clean/Music/Album/sample.m4a");
  EXPECT_TRUE(holds(copy, "A New Title"));
  const Result check = run({"--check", "Clean/Music/Album/sample.m4a"}, dir);
  EXPECT_EQ(check.status, 0) << check.out;
  const Result again = run({"--into", "Clean", "Music"}, dir);
  for (const auto& [path, outcome] : fileLines(again.out)) {
    EXPECT_EQ(outcome, "up to date") << path;
  }
}

// A song copied while its download was cut short, then downloaded whole: the next run replaces
// the copy of the half with the scrub of the whole; someone else's half song stays.
TEST_F(Drives, ACompletedDownloadReplacesTheCopyOfItsHalf) {
  const Blob whole = readFile(fs::path(FIXTURES_DIR) / "sample.m4a");
  const std::size_t mdat = std::string(whole.begin(), whole.end()).find("mdat") - 4;
  const Blob half(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(mdat + 400));
  writeFile(dir / "Music/song.m4a", half);
  writeFile(dir / "Music/theirs.m4a", half);
  setTime(dir / "Music/song.m4a", 1700000001, 0);
  setTime(dir / "Music/theirs.m4a", 1700000001, 0);
  const Result first = run({"--into", "Clean", "Music"}, dir);
  ASSERT_EQ(fileLines(first.out).at("Music/song.m4a"), "scrubbed") << first.out;
  const Blob halfCopy = readFile(dir / "Clean/Music/song.m4a");
  // The download completes (a newer time); the other half song's copy is replaced by a file
  // of someone else's that is newer than its source.
  writeFile(dir / "Music/song.m4a", whole);
  setTime(dir / "Music/song.m4a", 1700000101, 0);
  writeFile(dir / "Clean/Music/theirs.m4a", halfCopy);
  setTime(dir / "Clean/Music/theirs.m4a", 1700000201, 0);
  const Result r = run({"--into", "Clean", "Music"}, dir);
  const std::map<std::string, std::string> lines = fileLines(r.out);
  EXPECT_EQ(lines.at("Music/song.m4a"), "scrubbed") << r.out;
  EXPECT_EQ(lines.at("Music/theirs.m4a"), "failed") << r.out;
  EXPECT_EQ(readFile(dir / "Clean/Music/theirs.m4a"), halfCopy) << "never touched";
  writeFile(dir / "whole.m4a", whole);
  ASSERT_EQ(run({"whole.m4a", "clean.m4a"}, dir).status, 0);
  EXPECT_EQ(readFile(dir / "Clean/Music/song.m4a"), readFile(dir / "clean.m4a"))
      << "the scrub of the whole song";
  const Result again = run({"--into", "Clean", "Music"}, dir);
  EXPECT_EQ(fileLines(again.out).at("Music/song.m4a"), "up to date") << again.out;
}

TEST_F(Drives, Ext4WithSmallInodesKeepsWholeSeconds) {
  std::string why;
  if (!mountImage("ext4", "mkfs.ext4 -q -F -I 128", "ext4", why)) GTEST_SKIP() << why;
  secondRunFindsEveryCopyUpToDate(dir / "ext4");
}

TEST_F(Drives, FatKeepsTwoSecondsInLocalTime) {
  std::string why;
  if (!mountImage("vfat", "mkfs.vfat", "vfat", why)) GTEST_SKIP() << why;
  secondRunFindsEveryCopyUpToDate(dir / "vfat");
}

// FUSE exFAT keeps whole seconds, and has neither a rename that replaces nothing nor hard
// links: each name is reserved by an exclusive creation first.
TEST_F(Drives, FuseExFatHasNoRenameThatReplacesNothing) {
  std::string why;
  if (!mountImage("exfat", "mkfs.exfat", "exfat-fuse", why)) GTEST_SKIP() << why;
  secondRunFindsEveryCopyUpToDate(dir / "exfat");
}

// A run killed while it writes copies leaves their temporary files; the next run that copies
// into their folder removes those whose run no longer runs and names each, and a check names
// the ones left. The temporary file of a run still running, and every other name, stay.
TEST_F(Drives, TemporaryFilesOfKilledRunsAreRemovedByTheNextRun) {
  makeMusic();
  std::vector<std::string> environment = {"VARNOK_SHIM_KILL=1",
                                          std::string("LD_PRELOAD=") + FAULT_SHIM};
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                        (asan != nullptr ? ":" : "") + "verify_asan_link_order=0");
  binary::Options killed;
  killed.environment = environment;
  // Each kill leaves the temporary file of the copy it stopped; the next run, killed as
  // well, has removed the one before first.
  for (int i = 0; i < 3; ++i) {
    const Result r = run({"--into", "Clean", "--jobs", "1", "Music"}, dir, killed);
    ASSERT_EQ(r.status, 137) << r.out << r.err;
    ASSERT_EQ(temporaryFiles(dir / "Clean").size(), 1u);
  }
  std::vector<fs::path> left = temporaryFiles(dir / "Clean");
  // One more in another folder, of a run that has ended.
  const pid_t ended = fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  left.push_back(dir / "Clean/Music" / (".sample.m4a.varnok-tmp-" + std::to_string(ended) + "-4"));
  writeFile(left.back(), build::text("half a copy"));

  // A run that still runs: a program of this one's name, asleep.
  fs::create_directories(dir / "bin");
  fs::copy_file("/bin/sleep", dir / "bin/varnok");
  const pid_t running = fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    execl((dir / "bin/varnok").c_str(), "varnok", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  const fs::path folder = left[0].parent_path();
  const std::string live = ".two_tracks.m4a.varnok-tmp-" + std::to_string(running) + "-1";
  // This test's own process runs, but is not this program: its number went to another.
  const std::string reused = ".x.m4a.varnok-tmp-" + std::to_string(getpid()) + "-2";
  const std::vector<std::string> others = {live, ".y.m4a.varnok-tmp-1-2-3", "z.m4a.varnok-tmp-9-9"};
  for (const std::string& name : others) writeFile(folder / name, build::text("x"));
  writeFile(folder / reused, build::text("x"));

  const Result check = run({"--check", "Clean"}, dir);
  std::vector<std::string> named;
  for (const std::string& line : linesOf(check.out)) {
    if (line.rfind("leftover ", 0) == 0) named.push_back(line);
  }
  std::vector<std::string> expected;
  for (const fs::path& p : left) {
    expected.push_back("leftover " + fs::relative(p, dir).string() +
                       ": a temporary file of an interrupted run");
  }
  expected.push_back("leftover " + fs::relative(folder / reused, dir).string() +
                     ": a temporary file of an interrupted run");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(named, expected) << check.out;
  EXPECT_EQ(check.status, 0) << "a leftover holds no purchase data";

  const Result next = run({"--into", "Clean", "Music", "--json"}, dir);
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
  EXPECT_EQ(next.status, 0) << next.out;
  std::vector<std::string> removed;
  for (const std::string& line : linesOf(next.out)) {
    const nlohmann::json object = nlohmann::json::parse(line);
    if (object.contains("removed")) removed.push_back(object.at("removed"));
  }
  std::vector<std::string> gone;
  for (const fs::path& p : left) gone.push_back(fs::relative(p, dir).string());
  gone.push_back(fs::relative(folder / reused, dir).string());
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(removed, gone);
  for (const std::string& path : gone) EXPECT_FALSE(fs::exists(dir / path)) << path;
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(folder / name)) << name;
  const std::vector<fs::path> after = temporaryFiles(dir / "Clean");
  ASSERT_EQ(after.size(), 1u) << "only the running one's";
  EXPECT_EQ(after[0].filename(), live);
}

}  // namespace
