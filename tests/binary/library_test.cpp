// Library runs through the real binary on temporary libraries: the walk and its extension
// rule, --into's tree and its copies, never partial under their names (also on a full disk
// and under SIGKILL), --in-place's patch of the file itself (each step failed and a kill at
// each write, then completed by the next run), Ctrl+C, a check that never reads the media
// data, the exit statuses, JSON read back by a JSON reader, the progress line on a real
// pseudo-terminal, and --jobs 1 against --jobs 8.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sanitizers.h"
#include "tests/support/atom_builder.h"
#include "tests/support/leftover_files.h"
#include "tests/support/run_binary.h"

namespace {

namespace fs = std::filesystem;
using build::atom;
using build::be32;
using build::Blob;
using build::join;
using build::text;
using build::zeros;

// --- Running the tool ----------------------------------------------------------------------

using binary::Result;
using binary::run;
using RunOptions = binary::Options;

// --- Files -----------------------------------------------------------------------------------

using binary::readFile;
using binary::writeFile;

Blob fixture(const std::string& name) { return readFile(fs::path(FIXTURES_DIR) / name); }

// A song as stores lay it out, with `media` bytes of audio: ftyp, moov (a header, one track
// whose table points into the media data, and, when `purchased`, an item list holding the
// buyer's apID and ownr), mdat. With `mediaFirst` the media data comes before the movie atom.
Blob song(std::size_t media, bool purchased, bool mediaFirst = false, std::uint8_t seed = 1) {
  // Each item wraps a data atom: eight bytes of zeros, then the text. The tests count on this
  // layout when they reach for a byte inside an item, as with the offset 30 into ownr in
  // InPlaceLeavesAFileChangedMeanwhileAlone.
  Blob items = atom("\xA9nam", {atom("data", join({zeros(8), text("A Song")}))});
  if (purchased) {
    items =
        join({items, atom("apID", {atom("data", join({zeros(8), text("jane@example.invalid")}))}),
              atom("ownr", {atom("data", join({zeros(8), text("Jane Buyer")}))})});
  }
  // The movie header's body is 4 + 4 + 4 + 4 + 4 + 80 = 100 bytes: version and flags, creation
  // time, modification time, timescale, duration and the rest as zeros. The modification time thus
  // lies 16 bytes into the atom, counting its 8-byte header, which is where patchedModel() writes
  // the new time. A duration of 6000 at 600 units a second is ten seconds.
  Blob mvhd =
      join({zeros(4), be32(0xC0000000u), be32(0xC0000001u), be32(600), be32(6000), zeros(80)});
  Blob audio(media);
  // The first block is a pattern that depends on the seed: with seed 1 it starts 1, 8, 15. Songs
  // made with different seeds differ in their media data, so a copy that ends up under the wrong
  // name is noticed.
  for (std::size_t i = 0; i < std::min<std::size_t>(media, 4096); ++i) {
    audio[i] = static_cast<std::uint8_t>(i * 7 + seed);
  }
  // Later blocks repeat the first one, so large songs are cheap to make. The last block may be
  // short: for 5000 bytes of media, one pass copies 904 bytes to offset 4096.
  for (std::size_t i = 4096; i < media; i += 4096) {
    std::copy_n(audio.begin(), std::min<std::size_t>(4096, media - i),
                audio.begin() + static_cast<std::ptrdiff_t>(i));
  }
  const Blob head = build::ftyp("M4A ");
  // The movie atom is built by a function of the chunk offset because, with the movie atom first,
  // that offset depends on the atom's own size. The offset is a fixed 32-bit field, so the size
  // comes out the same for any value.
  const auto moovWith = [&](std::uint32_t offset) {
    return atom("moov", {atom("mvhd", mvhd), atom("trak", {build::stco({offset})}),
                         atom("udta", {atom("meta", join({zeros(4), atom("ilst", items)}))})});
  };
  const Blob mdat = atom("mdat", audio);
  if (mediaFirst) {
    // With the media data first, the audio starts right after ftyp and the 8-byte mdat header,
    // wherever the movie atom ends up.
    return join({head, mdat, moovWith(static_cast<std::uint32_t>(head.size() + 8))});
  }
  // A first build with offset 0 only measures the movie atom. The second holds the real offset:
  // ftyp, the movie atom and the mdat header come before the first audio byte.
  const std::size_t moovSize = moovWith(0).size();
  return join({head, moovWith(static_cast<std::uint32_t>(head.size() + moovSize + 8)), mdat});
}

// What scrubbing a purchased song() saves: its apID and ownr items.
std::string saved() { return std::to_string(song(0, true).size() - song(0, false).size()); }

// Every regular file below `root`, by its path relative to `root`.
std::map<std::string, Blob> treeOf(const fs::path& root) {
  // The map makes two trees comparable with one equality test, which covers both the names and the
  // bytes. A root that does not exist gives an empty map, so a test can ask for an empty output
  // tree without first asking whether the tool made the folder.
  std::map<std::string, Blob> files;
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The status of an entry follows links, so links have to be left out by a test of their own.
    // Fifos are passed over as well; opening one to read it would wait for a writer.
    if (e.is_regular_file() && !e.is_symlink()) {
      files[fs::relative(e.path(), root).string()] = readFile(e.path());
    }
  }
  return files;
}

// A final newline adds no empty line, and text without one still gives its last line. Empty output
// gives no lines, which the callers test before they touch the last one.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The summary line with its time cut off: "3 files: 1 scrubbed, ... 0 failed".
std::string summaryOf(const std::string& out) {
  // The summary is taken to be the last line of standard output. Only the running time is cut out
  // of it, as it differs from run to run; what stands after it, such as the word (interrupted),
  // stays in the result.
  const std::vector<std::string> lines = linesOf(out);
  if (lines.empty()) return {};
  static const std::regex time(" in [0-9]+\\.[0-9] s");
  return std::regex_replace(lines.back(), time, "");
}

// The counterpart of summaryOf(): every line but the last. Where the output has no summary, the
// last line is lost here too, so it suits runs that got as far as printing one.
std::vector<std::string> fileLinesOf(const std::string& out) {
  std::vector<std::string> lines = linesOf(out);
  if (!lines.empty()) lines.pop_back();
  return lines;
}

// Gives each test a new folder of its own, which serves as the working directory of the runs.
// Paths on the command line, and so in the expected output, can then be short and relative, such
// as lib/a.m4a, while the tests reach the same files through dir.
class Library : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnok-library-XXXXXX";
    // mkdtemp() writes the name it chose over the X characters, so the pattern has to be a
    // writable array. If it fails, the fatal assertion keeps the test body from running with an
    // empty dir.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // Some tests take write permission from their folders, and entries of such a folder cannot be
    // deleted by an ordinary user. The owner's bits are therefore put back before anything is
    // removed. Errors are dropped, as a folder that cannot be tidied says nothing about the tool.
    for (const auto& e : fs::recursive_directory_iterator(dir, ignored)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
};

// --- What a patch must leave, and the fault library ---------------------------------------

// What the two-argument form's trace of a file says its rules do, by input offset: the atoms
// it drops, the headers whose time it sets and the handlers it rewrites.
struct TracedRules {
  // Sizes count the atom's 8-byte header, so its content is size - 8 bytes long. The offsets stay
  // good for the patched file too, since a patch moves nothing.
  std::vector<std::pair<std::size_t, std::size_t>> drops;     // offset, size
  std::vector<std::size_t> timed;                             // the header's offset
  std::vector<std::pair<std::size_t, std::size_t>> handlers;  // offset, size
};

// Reads the trace as a small state machine. A line that describes an atom sets the current offset
// and size, and a line that reports an action is booked to the atom described last. The order of
// the trace lines therefore matters, and lines of other kinds are passed over.
TracedRules rulesOf(const std::string& trace) {
  // The line must match as a whole: a bracketed prefix, the offset before the slash, and the size
  // as the last number. An atom line such as {1} 40/900 : [x] size = 108 would give offset 40 and
  // size 108.
  static const std::regex atomLine(R"(^\{[^}]*\}\s+(\d+)/\d+\s*:.*\] size = (\d+)$)");
  TracedRules rules;
  std::size_t at = 0, size = 0;
  for (const std::string& line : linesOf(trace)) {
    std::smatch m;
    if (std::regex_match(line, m, atomLine)) {
      at = std::stoul(m[1]);
      size = std::stoul(m[2]);
    } else if (line.find("} * skipping [") != std::string::npos) {
      rules.drops.push_back({at, size});
    } else if (line.find("} * adjusting modification date") != std::string::npos) {
      // The offset alone is enough here, as the time has a fixed place and width inside the
      // header.
      rules.timed.push_back(at);
    } else if (line.find("} * adjusting client version") != std::string::npos) {
      rules.handlers.push_back({at, size});
    }
  }
  return rules;
}

// The file as the patch must leave it, built from the traced rules alone: each dropped atom
// `free` with zeros after its header, each header time C2 81 55 C0, each metadata handler
// "mdir" "appl" and zeros; every other byte as it was.
Blob patchedModel(Blob file, const TracedRules& rules) {
  // The file came in by value, so the caller's bytes stay as they are for comparison. Offset 16
  // skips the 8-byte atom header, the version and flags, and the creation time. The drops are
  // applied last, so whatever the earlier loops wrote inside a dropped atom would end as zeros.
  for (const std::size_t at : rules.timed) build::writeAt(file, at + 16, 0xC28155C0u);
  for (const auto& [at, size] : rules.handlers) {
    std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(at + 8), size - 8, 0);
    const Blob handler = text("mdirappl");
    // Without this test, size - 16 would wrap around for a short handler. One of 12 bytes gets
    // four zeros and no pattern; one of 20 bytes gets twelve zeros and then the four letters mdir
    // at offset 16; from 24 bytes on, all eight letters fit.
    if (size > 16) {
      std::copy_n(handler.begin(), std::min<std::size_t>(8, size - 16),
                  file.begin() + static_cast<std::ptrdiff_t>(at + 16));
    }
  }
  for (const auto& [at, size] : rules.drops) {
    const Blob free = text("free");
    // The type lies in bytes 4 to 7 of the atom. The size before it is left alone, so a reader
    // still steps over the atom to the same next one. An atom that is only a header has size 8,
    // and nothing is filled.
    std::copy(free.begin(), free.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 4));
    std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(at + 8), size - 8, 0);
  }
  return file;
}

// The model's patch of `file`, from the trace of the two-argument form run on it in `dir`.
Blob expectedPatch(const Blob& file, const fs::path& dir) {
  // The expected bytes come from another form of the tool, which says what its rules do, and from
  // patchedModel(), which applies that; the in-place code under test has no part in them. The
  // scratch files lie in dir itself and are removed again, so a later treeOf() of the library does
  // not see them.
  writeFile(dir / "model-in.m4a", file);
  fs::remove(dir / "model-out.m4a");
  const Result r = run({"model-in.m4a", "model-out.m4a"}, dir);
  fs::remove(dir / "model-in.m4a");
  fs::remove(dir / "model-out.m4a");
  return patchedModel(file, rulesOf(r.out));
}

// A song whose media data is a hole of `media` bytes after the movie atom, written sparse.
void writeSparseSong(const fs::path& path, std::uint64_t media) {
  // song(0, true) ends with an mdat that is only a header. It is cut off there and replaced by a
  // header that announces the large size, which must fit the 32-bit size field together with its 8
  // bytes.
  const Blob layout = song(0, true);
  const std::size_t mdatAt = build::findAtom(layout, "mdat");
  Blob head(layout.begin(), layout.begin() + static_cast<std::ptrdiff_t>(mdatAt));
  head = join({head, be32(static_cast<std::uint32_t>(media + 8)), text("mdat")});
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // Writing one byte at the very end gives the file its full length: with a head of H bytes and
  // media of M, the byte goes to H + M - 1. What lies between is never written, so a file system
  // with sparse files stores next to nothing for it. M must be at least 1.
  f.seekp(static_cast<std::streamoff>(head.size() + media - 1));
  f.put('\0');
}

// Reads no more than the start of a file, so a test can check the atoms of a file of hundreds of
// megabytes without loading it. A shorter file gives as many bytes as it has.
Blob readHead(const fs::path& p, std::size_t count) {
  Blob bytes(count);
  std::ifstream in(p, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// The steps a run made, from the fault library's log.
std::vector<std::string> stepsOf(const fs::path& log) {
  // One line is one step, in the order the run made them: for example open-write, fdatasync,
  // futimens, rename, or write followed by an offset and a length. The number of lines is
  // therefore the number of steps that can be made to fail, and a log that is not there gives
  // none.
  std::ifstream in(log);
  std::vector<std::string> steps;
  for (std::string line; std::getline(in, line);) steps.push_back(line);
  return steps;
}

// Builds the options for a run with the fault library loaded ahead of the others through
// LD_PRELOAD. The settings are variables that choose what the library does: log the steps, fail
// one, kill at a write, and so on.
RunOptions withShim(std::vector<std::string> settings) {
  RunOptions o;
  o.environment = std::move(settings);
  o.environment.push_back(std::string("LD_PRELOAD=") + FAULT_SHIM);
  // AddressSanitizer stops a program when its runtime is not first among the loaded libraries,
  // which a preloaded library causes, so that check is turned off. Options already set are kept:
  // detect_leaks=1 becomes detect_leaks=1:verify_asan_link_order=0.
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                          (asan != nullptr ? ":" : "") + "verify_asan_link_order=0");
  return o;
}

// One fault for each run of a scenario: each of its `steps` failed in turn (the run then
// ends with status 1), and a kill at each of its `writes` (status 137).
struct Fault {
  std::string setting;
  // The exit status expected of the faulted run. A killed process counts as 128 plus the signal
  // number, and SIGKILL is 9, hence 137.
  int status;
};
// Numbering starts at 1 in both series. Five steps with two writes among them give seven faults:
// five failures and then two kills. A caller should count the steps in a log of the same scenario,
// run with the same number of jobs.
std::vector<Fault> faultsAtEachStep(std::size_t steps, int writes) {
  std::vector<Fault> faults;
  for (std::size_t n = 1; n <= steps; ++n) {
    faults.push_back({"VARNOK_SHIM_FAIL=" + std::to_string(n), 1});
  }
  for (int n = 1; n <= writes; ++n) {
    faults.push_back({"VARNOK_SHIM_KILL=" + std::to_string(n), 137});
  }
  return faults;
}

// Each byte of `now` is the byte of `old` or of `patched` at its place.
bool eachByteOldOrNew(const Blob& now, const Blob& old, const Blob& patched) {
  // The lengths are compared first, which keeps the index valid in both old blobs; patched must be
  // as long as old, as a patch keeps the size. The mixture is judged byte by byte, since a run may
  // be cut off between any two of its writes.
  if (now.size() != old.size()) return false;
  for (std::size_t i = 0; i < now.size(); ++i) {
    if (now[i] != old[i] && now[i] != patched[i]) return false;
  }
  return true;
}

// Makes a library of `count` songs of `size` bytes of media in two folders.
std::map<std::string, Blob> makeLibrary(const fs::path& root, int count, std::size_t size) {
  // The index decides everything about a song. Even numbers go to a/ and odd ones to b/c/,
  // multiples of five are clean, and multiples of three have their media data first. Number 3 is
  // therefore b/c/3.m4a, purchased, media first. The keys are relative to root, as those of
  // treeOf() are.
  std::map<std::string, Blob> files;
  for (int i = 0; i < count; ++i) {
    const std::string name = (i % 2 == 0 ? "a/" : "b/c/") + std::to_string(i) + ".m4a";
    files[name] = song(size, i % 5 != 0, i % 3 == 0, static_cast<std::uint8_t>(i));
    writeFile(root / name, files[name]);
  }
  return files;
}

// Waits until the process `pid` catches SIGINT (its handler is set once the library run
// starts), as /proc/PID/status shows in its SigCgt mask.
void waitForInterruptHandler(pid_t pid) {
  // Sending SIGINT before the handler is in place would end the process by the signal's default
  // action, and the test would then see no summary. The wait has an end, so a tool that sets no
  // handler fails the test that follows rather than hanging it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      // The mask is hexadecimal, with bit n - 1 for signal n. SIGINT is 2, so the bit looked for
      // is 0x2. The number starts after the seven characters of the label, and stoull skips the
      // tab before it.
      if (line.rfind("SigCgt:", 0) == 0 &&
          (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0) {
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// --- The walk ----------------------------------------------------------------------------

TEST_F(Library, WalkTakesMediaNamesInNameOrderAndFollowsOnlyFileLinks) {
  const Blob purchased = song(64, true);
  const Blob clean = song(64, false);
  for (const char* name : {"lib/b.m4a", "lib/A.M4A", "lib/x.Mp4", "lib/book.m4b", "lib/p.m4p",
                           "lib/v.m4v", "lib/sub/deeper/c.m4a", "lib/sub/d.m4a"}) {
    writeFile(dir / name, purchased);
  }
  writeFile(dir / "lib/clean.m4a", clean);
  writeFile(dir / "lib/notes.txt", purchased);
  writeFile(dir / "lib/song.m4a.bak", purchased);
  writeFile(dir / "lib/.m4a", purchased);
  writeFile(dir / "outside/e.m4a", purchased);
  writeFile(dir / "outside/f.m4a", purchased);
  writeFile(dir / "named.bin", purchased);
  fs::create_directory_symlink("../outside", dir / "lib/linked-folder");
  fs::create_symlink("../outside/f.m4a", dir / "lib/linked.m4a");

  const Result r = run({"--check", "lib", "named.bin"}, dir);
  const std::vector<std::string> expected = {
      "purchase data lib/A.M4A: apID ownr",      "purchase data lib/b.m4a: apID ownr",
      "purchase data lib/book.m4b: apID ownr",   "clean lib/clean.m4a",
      "purchase data lib/linked.m4a: apID ownr", "purchase data lib/p.m4p: apID ownr",
      "purchase data lib/sub/d.m4a: apID ownr",  "purchase data lib/sub/deeper/c.m4a: apID ownr",
      "purchase data lib/v.m4v: apID ownr",      "purchase data lib/x.Mp4: apID ownr",
      "purchase data named.bin: apID ownr"};
  EXPECT_EQ(fileLinesOf(r.out), expected);
  EXPECT_EQ(summaryOf(r.out), "11 files: 10 purchase data, 1 clean, 0 refused, 0 failed");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "varnok: lib/linked-folder: a link to a folder, not followed\n");
}

// A library whose album folders are links: each link is named on standard error, once, its
// name escaped as a line shows it, and the lines, the summary and JSON are what they are
// without the links. A link to a file is checked as before, without a word.
TEST_F(Library, ALinkToAFolderIsNamedOnStandardErrorAndChangesNothingElse) {
  writeFile(dir / "store/Album/1.m4a", song(64, true));
  writeFile(dir / "store/Other/2.m4a", song(64, false));
  writeFile(dir / "lib/own/3.m4a", song(64, true));
  fs::create_directories(dir / "lib/sub");
  fs::create_directory_symlink("../store/Album", dir / "lib/Album");
  fs::create_directory_symlink("../../store/Other", dir / "lib/sub/Other\nLink");
  fs::create_symlink("../store/Other/2.m4a", dir / "lib/two.m4a");
  const std::string named =
      "varnok: lib/Album: a link to a folder, not followed\n"
      "varnok: lib/sub/Other\\nLink: a link to a folder, not followed\n";
  const Result text = run({"--check", "lib"}, dir);
  EXPECT_EQ(
      fileLinesOf(text.out),
      (std::vector<std::string>{"purchase data lib/own/3.m4a: apID ownr", "clean lib/two.m4a"}));
  EXPECT_EQ(summaryOf(text.out), "2 files: 1 purchase data, 1 clean, 0 refused, 0 failed");
  EXPECT_EQ(text.err, named);
  EXPECT_EQ(text.status, 1);

  const Result json = run({"--check", "--json", "lib"}, dir);
  EXPECT_EQ(json.err, named);
  std::vector<std::string> paths;
  for (const std::string& line : linesOf(json.out)) {
    const nlohmann::json object = nlohmann::json::parse(line);
    if (object.contains("path")) paths.push_back(object["path"]);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"lib/own/3.m4a", "lib/two.m4a"}));

  // Only links: no file, and the reason is on standard error.
  const Result linksOnly = run({"--in-place", "lib/sub"}, dir);
  EXPECT_EQ(summaryOf(linksOnly.out), "0 files: 0 scrubbed, 0 unchanged, 0 refused, 0 failed");
  EXPECT_EQ(linksOnly.err, "varnok: lib/sub/Other\\nLink: a link to a folder, not followed\n");
  EXPECT_EQ(linksOnly.status, 0);
}

// A check and a patch in place print a file's line while a slow walk goes on: each folder's
// listing takes 30 ms more, as on a network share (the walk's head start is over before the
// third), and the listing of the folder `held` waits until the run has written to standard
// output, and fails after 10 s if it has not (a run that walked everything first would fail
// it).
TEST_F(Library, CheckAndInPlacePrintWhileTheWalkGoesOn) {
  struct Case {
    const char* mode;
    std::vector<std::string> lines;
    int status;
  };
  const Case cases[] = {{"--check",
                         {"purchase data lib/a/1.m4a: apID ownr",
                          "purchase data lib/b held/2.m4a: apID ownr", "clean lib/c/3.m4a"},
                         1},
                        {"--in-place",
                         {"scrubbed lib/a/1.m4a: apID ownr removed",
                          "scrubbed lib/b held/2.m4a: apID ownr removed", "unchanged lib/c/3.m4a"},
                         0}};
  for (const Case& c : cases) {
    for (const char* jobs : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.mode) + " --jobs " + jobs);
      fs::remove_all(dir / "lib");
      writeFile(dir / "lib/a/1.m4a", song(64, true));
      writeFile(dir / "lib/b held/2.m4a", song(64, true));
      writeFile(dir / "lib/c/3.m4a", song(64, false));
      const Result r =
          run({c.mode, "--jobs", jobs, "lib"}, dir,
              withShim({"VARNOK_SHIM_AWAIT_OUTPUT=b held", "VARNOK_SHIM_SLOW_FOLDERS=30"}));
      EXPECT_EQ(fileLinesOf(r.out), c.lines) << r.err;
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, "");
    }
  }
}

// Runs one folder of awkward files through the three modes. The list of cases has an order that
// matters: --in-place comes last because it is the one that changes a file, and the two modes
// before it must see the folder as it was laid out.
TEST_F(Library, ContentDecidesNotTheName) {
  writeFile(dir / "lib/protected.m4p", join({build::ftyp("M4P "), atom("mdat", zeros(8))}));
  writeFile(dir / "lib/video.m4v", join({build::ftyp("M4V "), atom("mdat", zeros(8))}));
  // The length is given because the text has zero bytes in it, which would otherwise end it early.
  // The bytes are an ID3 header of ten bytes and the start of an MPEG audio frame, so this is an
  // MP3 under another extension.
  writeFile(dir / "lib/song.mp4", text(std::string("ID3\x03\0\0\0\0\0\0\xFF\xFB\x90\x64", 14)));
  writeFile(dir / "lib/empty.m4a", Blob{});
  // The drms atom is put after a complete, clean song. The outcome then depends on finding that
  // atom, as the brand in ftyp still says M4A.
  Blob drm = song(16, false);
  const Blob drms = atom("drms", zeros(8));
  drm.insert(drm.end(), drms.begin(), drms.end());
  writeFile(dir / "lib/drm.m4a", drm);
  writeFile(
      dir / "lib/no-table.m4a",
      join({build::ftyp("M4A "), atom("moov", {atom("apID", zeros(4))}), atom("mdat", zeros(8))}));
  // An ordinary open of a fifo for reading waits until somebody writes to it. Reporting it as
  // failed, and going on to the next file, shows that the run does not get stuck there.
  ASSERT_EQ(mkfifo((dir / "lib/fifo.m4a").c_str(), 0600), 0);

  struct Case {
    const char* mode;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"--check",
       {"refused lib/drm.m4a: protected", "refused lib/empty.m4a: not an M4A file",
        "failed lib/fifo.m4a: not a regular file",
        // A check judges what the file carries; only a scrub needs a chunk offset table.
        "purchase data lib/no-table.m4a: apID", "refused lib/protected.m4p: protected",
        "refused lib/song.mp4: not an M4A file", "refused lib/video.m4v: video"}},
      {"--into",
       {"refused lib/drm.m4a: protected", "refused lib/empty.m4a: not an M4A file",
        "failed lib/fifo.m4a: not a regular file",
        "refused lib/no-table.m4a: no 32-bit chunk offset table",
        "refused lib/protected.m4p: protected", "refused lib/song.mp4: not an M4A file",
        "refused lib/video.m4v: video"}},
      // In place nothing moves, so a file needs no chunk offset table to be patched.
      {"--in-place",
       {"refused lib/drm.m4a: protected", "refused lib/empty.m4a: not an M4A file",
        "failed lib/fifo.m4a: not a regular file", "scrubbed lib/no-table.m4a: apID removed",
        "refused lib/protected.m4p: protected", "refused lib/song.mp4: not an M4A file",
        "refused lib/video.m4v: video"}},
  };
  // The fifo is not in this map, as treeOf() takes regular files only. The map is the state the
  // library must be in after each mode.
  std::map<std::string, Blob> before = treeOf(dir / "lib");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<std::string> args = {c.mode, "lib"};
    if (std::string(c.mode) == "--into") args.insert(args.begin() + 1, "out");
    const Result r = run(args, dir);
    EXPECT_EQ(fileLinesOf(r.out), c.lines);
    EXPECT_EQ(r.status, 1);
    if (std::string(c.mode) == "--in-place") {
      // The one file that the patch accepts is replaced by its model, so the comparison below
      // covers both the change that was due and the absence of others.
      before["no-table.m4a"] = expectedPatch(before["no-table.m4a"], dir);
    }
    EXPECT_EQ(treeOf(dir / "lib"), before) << "nothing else written";
    // In this folder each file is refused or failed under --into, so no copy may appear. For the
    // other two modes the output folder is not even named.
    EXPECT_TRUE(treeOf(dir / "out").empty());
  }
}

// Compares the verdicts of the three modes on the same set of inputs. The in-place run has to be
// the last of the three, because it changes the sources that the check and the copy must see in
// their first state.
TEST_F(Library, LeftoverPurchaseDataIsJudgedAsTheScrubJudgesIt) {
  const std::vector<build::LeftoverFile> files = build::leftoverFiles();
  std::map<std::string, const build::LeftoverFile*> byName;
  for (const build::LeftoverFile& f : files) {
    std::string name;
    // Test names may hold characters that do not suit a file name, so all but letters and digits
    // become underscores. Two names that became the same would leave fewer files than inputs, and
    // the line counts asserted below would not match.
    for (const char c : f.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    name += ".m4a";
    byName[name] = &f;
    writeFile(dir / "lib" / name, f.input);
  }
  const Result check = run({"--check", "lib", "--json"}, dir);
  const Result copy = run({"--into", "out", "lib", "--json"}, dir);
  const Result patch = run({"--in-place", "lib", "--json"}, dir);
  const std::vector<std::string> checked = linesOf(check.out), copied = linesOf(copy.out),
                                 patched = linesOf(patch.out);
  ASSERT_EQ(checked.size(), files.size() + 1);
  ASSERT_EQ(copied.size(), files.size() + 1);
  ASSERT_EQ(patched.size(), files.size() + 1);
  // Line i speaks of the same file in all three outputs, since the walk has a fixed order. The
  // file's description is found through the name in the check's line, not by the index, as the
  // descriptions are in an order of their own.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const nlohmann::json c = nlohmann::json::parse(checked[i]);
    const nlohmann::json s = nlohmann::json::parse(copied[i]);
    const nlohmann::json p = nlohmann::json::parse(patched[i]);
    const std::string name = fs::path(c.at("path").get<std::string>()).filename();
    const build::LeftoverFile& f = *byName.at(name);
    SCOPED_TRACE(f.name);
    switch (f.ending) {
      // A check only reports what a file carries, so it says purchase_data here. Both scrubs
      // refuse instead, because something would remain afterwards.
      case build::Ending::leftover:
        EXPECT_EQ(c.at("status"), "purchase_data") << "what cannot be removed is still there";
        for (const nlohmann::json& o : {s, p}) {
          EXPECT_EQ(o.at("status"), "refused");
          EXPECT_EQ(o.at("reason"), "leftover purchase data");
        }
        EXPECT_EQ(readFile(dir / "lib" / name), f.input) << "a refused file stays as it was";
        break;
      case build::Ending::protectedFile:
        EXPECT_EQ(c.at("status"), "refused");
        EXPECT_EQ(c.at("reason"), "protected");
        EXPECT_EQ(s.at("reason"), "protected");
        EXPECT_EQ(p.at("reason"), "protected");
        break;
      // For these files the copy's list of removed types is the yardstick: an empty list must go
      // with a clean verdict from the check, and the same list must come from the check and the
      // patch. The copy's bytes are compared in full; for the patch, the unchanged size is enough
      // here.
      case build::Ending::converted:
        EXPECT_NE(s.at("status"), "refused");
        EXPECT_EQ(readFile(dir / "out/lib" / name), f.expected) << "what the scrub writes";
        EXPECT_EQ(c.at("status"), s.at("types").empty() ? "clean" : "purchase_data");
        EXPECT_EQ(c.at("types"), s.at("types")) << "the check finds what the scrub removes";
        EXPECT_EQ(p.at("types"), s.at("types")) << "the patch removes what the copy does";
        EXPECT_EQ(readFile(dir / "lib" / name).size(), f.input.size());
        break;
    }
  }
}

TEST_F(Library, AFileOverTheLimitIsCopiedByNoneButCheckedAndPatched) {
  writeFile(dir / "huge.m4a", song(16, true));
  // resize_file() lengthens the song with a hole, so hardly any disk space is needed. 256 MiB is
  // 268435456 bytes, and the limit itself is not over the limit, hence the one byte more.
  fs::resize_file(dir / "huge.m4a", 268435457);  // one byte over 256 MiB, all but a hole
  const Result copy = run({"--into", "out", "huge.m4a"}, dir);
  EXPECT_EQ(fileLinesOf(copy.out), std::vector<std::string>{"refused huge.m4a: over 256 MiB"});
  EXPECT_EQ(copy.status, 1);
  // The count includes what the process reads to start, so the bound is one mebibyte and not zero.
  // It is still far below the size of the file.
  EXPECT_LT(copy.bytesRead, 1u << 20) << "refused by its size alone";
  // A check and a patch read only the atoms other than the media data. Bytes after them
  // that are no atom are read as one run, the end of the top level: more than 256 MiB of
  // them is refused unread.
  writeFile(dir / "holed.m4a", song(16, true));
  // The song ends where its mdat ends, and the zeros added after that make no valid atom. The
  // length of this tail decides, where in the file below about the same length lies inside mdat.
  fs::resize_file(dir / "holed.m4a", 300u << 20);
  for (const char* mode : {"--check", "--in-place"}) {
    SCOPED_TRACE(mode);
    const Result r = run({mode, "holed.m4a"}, dir);
    EXPECT_EQ(fileLinesOf(r.out), std::vector<std::string>{"refused holed.m4a: over 256 MiB"});
    EXPECT_LT(r.bytesRead, 1u << 20);
  }
  // Here the 300 MiB belong to the mdat atom, whose header gives its size, so a check can step
  // over them. The same length that was refused above is now accepted.
  writeSparseSong(dir / "sparse.m4a", 300u << 20);
  const Result check = run({"--check", "sparse.m4a"}, dir);
  EXPECT_EQ(fileLinesOf(check.out),
            std::vector<std::string>{"purchase data sparse.m4a: apID ownr"});
  EXPECT_LT(check.bytesRead, 1u << 20);
  EXPECT_EQ(fs::file_size(dir / "huge.m4a"), 268435457u);
}

// --- --into --------------------------------------------------------------------------------

TEST_F(Library, IntoKeepsTheTreeBelowEachFolderArgument) {
  // A folder argument keeps its own last name below the output folder, so Music/ becomes
  // out/new/Music/, with or without the slash at its end. A file given by name goes straight into
  // the output folder: single/one.m4a becomes out/new/one.m4a, without single.
  const Blob purchased = song(100, true);
  writeFile(dir / "Music/Artist/Album/01.m4a", purchased);
  writeFile(dir / "Music/Artist/Album/cover.jpg", text("not music"));
  writeFile(dir / "Music/top.m4a", song(50, true, true));
  writeFile(dir / "Music/protected.m4p", join({build::ftyp("M4P "), atom("mdat", zeros(8))}));
  writeFile(dir / "single/one.m4a", purchased);
  writeFile(dir / "Music/clean.m4a", song(10, false));

  const Result r = run({"--into", "out/new", "Music/", "single/one.m4a"}, dir);
  const std::vector<std::string> expected = {
      "scrubbed Music/Artist/Album/01.m4a: apID ownr removed, " + saved() + " bytes saved",
      "scrubbed Music/clean.m4a: nothing removed, 0 bytes saved",
      "refused Music/protected.m4p: protected",
      "scrubbed Music/top.m4a: apID ownr removed, " + saved() + " bytes saved",
      "scrubbed single/one.m4a: apID ownr removed, " + saved() + " bytes saved"};
  EXPECT_EQ(fileLinesOf(r.out), expected);
  EXPECT_EQ(r.status, 1) << "one file refused";
  std::set<std::string> written;
  // Only the names are needed for this comparison. They are relative to out, so they start with
  // new/, a folder that did not exist before the run. The clean song is among them, as a copy is
  // made even when there is nothing to remove; the picture and the protected file are not.
  for (const auto& [path, bytes] : treeOf(dir / "out")) written.insert(path);
  EXPECT_EQ(written, (std::set<std::string>{"new/Music/Artist/Album/01.m4a", "new/Music/clean.m4a",
                                            "new/Music/top.m4a", "new/one.m4a"}))
      << "only M4A outputs, and only for files that convert";

  // The copies are what the two-argument form writes.
  run({"Music/Artist/Album/01.m4a", "reference.m4a"}, dir);
  EXPECT_EQ(readFile(dir / "out/new/Music/Artist/Album/01.m4a"), readFile(dir / "reference.m4a"));
}

TEST_F(Library, IntoAFolderInsideASourceSeenThroughABindMountIsRefused) {
  writeFile(dir / "lib/a.m4a", song(10, true));
  fs::create_directories(dir / "view");
  // A bind mount shows the same folder under a second path with no link to resolve, so comparing
  // path texts would not reveal that the two are one. Mounting needs privileges, and without them
  // the test is skipped.
  if (::mount((dir / "lib").c_str(), (dir / "view").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here (" << std::strerror(errno) << ")";
  }
  struct Case {
    std::string into;
    std::string source;
    bool refused;
  };
  // view and lib are the same folder, so view/out lies in lib and lib/out lies in view. In the
  // third case neither new nor deeper exists, and the answer must come from the nearest folder
  // that does. The last case is a real outside folder and has to work.
  const Case cases[] = {{"view/out", "lib", true},
                        {"lib/out", "view", true},
                        {"view/new/deeper/out", "lib", true},
                        {"view", "lib", true},
                        {"elsewhere/out", "view", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.into + " " + c.source);
    const Result r = run({"--into", c.into, c.source}, dir);
    if (c.refused) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("is inside the folder " + c.source), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
  }
  // The tree is read while the mount still stands, and the mount is then taken off before
  // TearDown(), since a folder that is a mount point cannot be removed. One file is expected: the
  // song that was there at the start.
  const std::map<std::string, Blob> left = treeOf(dir / "lib");
  umount((dir / "view").c_str());
  EXPECT_EQ(left.size(), 1u) << "nothing was written into the source";
  EXPECT_TRUE(fs::exists(dir / "elsewhere/out/view/a.m4a"));
}

// DIR bound below a folder that is walked, either way round (the source folder mounted at
// DIR, or DIR mounted at a folder of the library), or DIR yet to be made below such a folder:
// the walk meets it by its identity, and the run is refused before it writes anything.
TEST_F(Library, IntoAFolderBoundBelowAWalkedFolderIsRefused) {
  writeFile(dir / "Music/Album/a.m4a", song(10, true));
  writeFile(dir / "Music/Backup/old.m4a", song(10, false));
  writeFile(dir / "elsewhere/b.m4a", song(10, true));
  fs::create_directories(dir / "target");
  fs::create_directories(dir / "Music/Mounted");
  fs::create_directories(dir / "mirror");
  if (::mount((dir / "Music/Backup").c_str(), (dir / "target").c_str(), nullptr, MS_BIND,
              nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here (" << std::strerror(errno) << ")";
  }
  const bool mounted = ::mount((dir / "mirror").c_str(), (dir / "Music/Mounted").c_str(), nullptr,
                               MS_BIND, nullptr) == 0;
  struct Case {
    std::string into;
    std::string shown;  // the folder the refusal names
  };
  std::vector<Case> cases = {{"target", "Music/Backup"}, {"target/new/deeper", "Music/Backup"}};
  if (mounted) cases.push_back({"mirror", "Music/Mounted"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.into);
    const Result r = run({"--into", c.into, "elsewhere", "Music"}, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "varnok: --into " + c.into + " is inside the folder " + c.shown +
                         ", which is read: choose a folder outside it\n");
  }
  // A folder outside them all is written as ever.
  const Result outside = run({"--into", "out", "Music"}, dir);
  EXPECT_EQ(outside.status, 0) << outside.out << outside.err;
  const std::map<std::string, Blob> backup = treeOf(dir / "Music/Backup");
  const std::map<std::string, Blob> mirror = treeOf(dir / "mirror");
  if (mounted) umount((dir / "Music/Mounted").c_str());
  umount((dir / "target").c_str());
  EXPECT_EQ(backup.size(), 1u) << "nothing was written into the source";
  EXPECT_EQ(mirror.size(), 0u);
  EXPECT_FALSE(fs::exists(dir / "Music/Backup/new"));
  EXPECT_TRUE(fs::exists(dir / "out/Music/Album/a.m4a"));
}

TEST_F(Library, IntoGivesTheFoldersItMakesTheirOriginalsBitsAndTimes) {
  writeFile(dir / "Music/Artist/Album/01.m4a", song(100, true));
  writeFile(dir / "Music/Other/02.m4a", song(100, true));
  // The folders get bits and times unlike those of a folder just made. Album is 0555, so its final
  // bits can only be given to the copy once the song is inside, and its time must be set after
  // that as well, as a new entry changes it.
  struct Folder {
    const char* path;
    mode_t mode;
    time_t modified;
  };
  // Deepest last: a folder's times are set before anything inside it changes.
  const Folder folders[] = {{"Music", 0751, 1000000000},
                            {"Music/Artist", 0750, 1100000000},
                            {"Music/Artist/Album", 0555, 1200000000},
                            {"Music/Other", 0700, 1300000000}};
  for (const Folder& f : folders) {
    // utimensat() takes the access time first and the modification time second. The odd number of
    // nanoseconds shows whether the time is carried over in full or cut to whole seconds.
    const timespec times[2] = {{f.modified - 5, 0}, {f.modified, 123456789}};
    ASSERT_EQ(chmod((dir / f.path).c_str(), f.mode), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / f.path).c_str(), times, 0), 0);
  }
  // A folder that is there already is not this run's to change.
  fs::create_directories(dir / "out/Music");
  ASSERT_EQ(chmod((dir / "out/Music").c_str(), 0775), 0);
  const Result r = run({"--into", "out", "Music"}, dir);
  ASSERT_EQ(r.status, 0) << r.out;
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.path);
    struct stat s {};
    ASSERT_EQ(stat((dir / "out" / f.path).c_str(), &s), 0);
    // This folder existed before the run, so it keeps the 0775 given above and does not take the
    // 0751 of its original. Its time is not compared, because making Artist and Other inside it
    // changes that time.
    if (std::string(f.path) == "Music") {
      EXPECT_EQ(s.st_mode & 07777, 0775u);
      continue;
    }
    EXPECT_EQ(s.st_mode & 07777, f.mode);
    EXPECT_EQ(s.st_mtim.tv_sec, f.modified);
    EXPECT_EQ(s.st_mtim.tv_nsec, 123456789);
  }
  EXPECT_EQ(readFile(dir / "out/Music/Artist/Album/01.m4a").empty(), false);
}

TEST_F(Library, IntoNeverReplacesAnExistingFile) {
  writeFile(dir / "lib/a.m4a", song(10, true));
  writeFile(dir / "lib/b.m4a", song(10, true));
  writeFile(dir / "out/lib/a.m4a", text("mine"));
  // Written in the same clock tick as the song, it could share the song's modification time
  // and pass for a copy made already: another time makes it plainly someone else's file.
  const timespec mine[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "out/lib/a.m4a").c_str(), mine, 0), 0);
  const Result r = run({"--into", "out", "lib"}, dir);
  // A foreign file in the way fails that one song and no other: b.m4a still gets its copy. The
  // exit status reports the failure.
  EXPECT_EQ(fileLinesOf(r.out),
            (std::vector<std::string>{
                "failed lib/a.m4a: output exists",
                "scrubbed lib/b.m4a: apID ownr removed, " + saved() + " bytes saved"}));
  EXPECT_EQ(readFile(dir / "out/lib/a.m4a"), text("mine"));
  EXPECT_EQ(r.status, 1);
}

// A DIR above a folder argument, a link below DIR or a hard link can make a copy's name lead
// to the original itself: the original is kept as it was, never replaced by its scrub.
TEST_F(Library, IntoWhoseCopyWouldBeTheOriginalLeavesTheOriginal) {
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--into", ".", "lib"}, ".", "failed lib/a.m4a: output is the original"},
      {{"--into", ".", "a.m4a"}, "lib", "failed a.m4a: output is the original"},
      {{"--into", "linked", "lib"}, ".", "failed lib/a.m4a: output is the original"},
      {{"--into", "hard", "lib"}, ".", "failed lib/a.m4a: output is the original"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    fs::remove_all(dir);
    const Blob original = song(10, true);
    writeFile(dir / "lib/a.m4a", original);
    fs::create_directories(dir / "linked");
    fs::create_directory_symlink("../lib", dir / "linked/lib");
    fs::create_directories(dir / "hard/lib");
    fs::create_hard_link(dir / "lib/a.m4a", dir / "hard/lib/a.m4a");
    const Result r = run(c.args, dir / c.cwd);
    EXPECT_EQ(fileLinesOf(r.out), std::vector<std::string>{c.line}) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(dir / "lib/a.m4a"), original);
    EXPECT_EQ(fs::hard_link_count(dir / "lib/a.m4a"), 2u) << "the same file, not a new one";
  }
}

TEST_F(Library, IntoASecondRunCopiesOnlyWhatIsNew) {
  writeFile(dir / "lib/a.m4a", song(100, true));
  writeFile(dir / "lib/sub/b.m4a", song(200, true, true));
  ASSERT_EQ(run({"--into", "out", "lib"}, dir).status, 0);
  const std::map<std::string, Blob> first = treeOf(dir / "out");
  // The library grows by one song; someone else's file stands where another copy would go.
  writeFile(dir / "lib/sub/c.m4a", song(300, true));
  writeFile(dir / "lib/d.m4a", song(50, true));
  writeFile(dir / "out/lib/d.m4a", text("mine"));
  const timespec mine[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "out/lib/d.m4a").c_str(), mine, 0), 0);
  const Result r = run({"--into", "out", "lib", "--jobs", "1"}, dir);
  EXPECT_EQ(
      fileLinesOf(r.out),
      (std::vector<std::string>{
          "up to date lib/a.m4a", "failed lib/d.m4a: output exists", "up to date lib/sub/b.m4a",
          "scrubbed lib/sub/c.m4a: apID ownr removed, " + saved() + " bytes saved"}));
  EXPECT_EQ(summaryOf(r.out),
            "4 files: 1 scrubbed, 0 unchanged, 2 up to date, 0 refused, 1 failed");
  EXPECT_EQ(readFile(dir / "out/lib/d.m4a"), text("mine")) << "never replaced";
  for (const auto& [name, bytes] : first) EXPECT_EQ(readFile(dir / "out" / name), bytes) << name;
  fs::remove(dir / "out/lib/d.m4a");
  const Result third = run({"--into", "out", "lib", "--json"}, dir);
  EXPECT_EQ(third.status, 0) << "copies made already are success";
  const nlohmann::json a = nlohmann::json::parse(linesOf(third.out)[0]);
  EXPECT_EQ(a.at("status"), "up_to_date");
  EXPECT_EQ(a.at("bytes_after"), fs::file_size(dir / "out/lib/a.m4a"));
  EXPECT_EQ(nlohmann::json::parse(linesOf(third.out).back()).at("summary").at("up_to_date"), 3);
  // A run that finds every copy made reads next to nothing of the library.
  makeLibrary(dir / "big", 20, 1 << 20);
  ASSERT_EQ(run({"--into", "out", "big"}, dir).status, 0);
  const Result again = run({"--into", "out", "big"}, dir);
  EXPECT_EQ(summaryOf(again.out),
            "20 files: 0 scrubbed, 0 unchanged, 20 up to date, 0 refused, 0 failed");
  // One read of its first 64 KiB for each song and for its copy (one request each, which
  // holds the metadata of both), and the rest of the audio never.
  EXPECT_LT(again.bytesRead, 20u * 2 * (64u << 10) + (64u << 10))
      << "only the first read of each song and of its copy";
}

// With two jobs, the two names could be worked on at the same time. The log settles whether that
// happened: a copy gets its final name by a rename, so one rename means one copy, even though two
// lines are reported.
TEST_F(Library, IntoCopiesAFileNamedTwiceOnce) {
  writeFile(dir / "lib/a.m4a", song(100, true));
  const Result r = run({"--into", "out", "lib/a.m4a", "lib/a.m4a", "--jobs", "2", "--json"}, dir,
                       withShim({"VARNOK_SHIM_LOG=" + (dir / "log").string()}));
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> lines = linesOf(r.out);
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    const nlohmann::json o = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(o.at("status"), "scrubbed") << "each name its line, with the one outcome";
    EXPECT_EQ(o.at("output"), "out/a.m4a");
  }
  const std::vector<std::string> steps = stepsOf(dir / "log");
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "rename"), 1) << "one copy written";
}

TEST_F(Library, IntoNeverLeavesAPartialCopyUnderItsName) {
  const std::map<std::string, Blob> library = makeLibrary(dir / "lib", 3, 50000);
  ASSERT_EQ(run({"--into", "reference", "lib"}, dir).status, 0);
  const std::map<std::string, Blob> copies = treeOf(dir / "reference/lib");
  ASSERT_EQ(run({"--into", "logged", "--jobs", "1", "lib"}, dir,
                withShim({"VARNOK_SHIM_LOG=" + (dir / "log").string()}))
                .status,
            0);
  std::vector<std::string> steps = stepsOf(dir / "log");
  const auto writes = static_cast<int>(std::count_if(
      steps.begin(), steps.end(), [](const std::string& s) { return s.rfind("write", 0) == 0; }));
  // Each copy: created, written, its bits and times set, flushed, and renamed last; then the
  // folders made get their bits and times, which a failure only leaves as they were made.
  ASSERT_EQ(std::count(steps.begin(), steps.end(), "rename"), 3);
  std::vector<std::string> folders(std::find(steps.rbegin(), steps.rend(), "rename").base(),
                                   steps.end());
  steps.resize(steps.size() - folders.size());
  for (std::string& step : folders) step = step.substr(0, step.find(' '));  // the bits go
  EXPECT_EQ(folders, (std::vector<std::string>{"fchmod", "futimens", "fchmod", "futimens", "fchmod",
                                               "futimens", "fchmod", "futimens"}))
      << "lib/b/c, lib/b, lib/a and lib, deepest first";

  for (const Fault& fault : faultsAtEachStep(steps.size(), writes)) {
    SCOPED_TRACE(fault.setting);
    fs::remove_all(dir / "out");
    const Result r = run({"--into", "out", "--jobs", "1", "lib"}, dir, withShim({fault.setting}));
    EXPECT_EQ(r.status, fault.status) << r.out;
    // Under its own name a copy is whole or absent; a kill may leave a hidden temporary file.
    static const std::regex temporary(R"((.*/)?\.[0-9]+\.m4a\.varnok-tmp-[0-9]+-[0-9]+)");
    for (const auto& [name, bytes] : treeOf(dir / "out/lib")) {
      if (copies.count(name) != 0) {
        EXPECT_EQ(bytes, copies.at(name)) << name;
      } else {
        EXPECT_EQ(fault.status, 137) << "a failed copy leaves no temporary file: " << name;
        EXPECT_TRUE(std::regex_match(name, temporary)) << name;
      }
    }
    const std::map<std::string, Blob> left = treeOf(dir / "out/lib");
    const Result next = run({"--into", "out", "lib"}, dir);
    EXPECT_EQ(next.status, 0) << next.out;
    for (const auto& [name, bytes] : copies) {
      EXPECT_EQ(readFile(dir / "out/lib" / name), bytes) << "the next run completes " << name;
    }
    // ... and removes what the kill left, naming it.
    EXPECT_EQ(treeOf(dir / "out/lib"), copies);
    for (const auto& [name, bytes] : left) {
      if (copies.count(name) == 0) {
        EXPECT_NE(next.out.find("removed out/lib/" + name + "\n"), std::string::npos) << next.out;
      }
    }
  }
}

TEST_F(Library, IntoOnAFullDiskLeavesNoPartialCopy) {
  // Songs of 20 to 95 KB onto a disk that holds only some of their copies.
  std::map<std::string, Blob> library;
  // The disk is measured in pages of 4096 bytes, because tmpfs hands out whole pages. A song is
  // rounded up: 20480 bytes are five pages and one byte more makes six. Half of the sum is too
  // little for all the copies.
  std::size_t pages = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "song" + std::to_string(i) + ".m4a";
    library[name] = song(20000 + 15000 * static_cast<std::size_t>(i), true, i % 2 == 1,
                         static_cast<std::uint8_t>(i));
    writeFile(dir / "lib" / name, library[name]);
    pages += (library[name].size() + 4095) / 4096;
  }
  ASSERT_EQ(run({"--into", "reference", "lib"}, dir).status, 0);
  const fs::path mount = dir / "small";
  fs::create_directory(mount);
  const std::string size = "size=" + std::to_string(pages / 2 * 4096);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, size.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
  }
  // One job makes the copies one after another, so no other copy under way takes up space. The
  // tree is read and the mount removed before the checks, so a failing check leaves no mount
  // behind.
  const Result r = run({"--into", "small", "--jobs", "1", "lib"}, dir);
  const std::map<std::string, Blob> written = treeOf(mount / "lib");
  umount(mount.c_str());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(": No space left on device\n"), std::string::npos) << r.out;
  // Both directions are needed. A file that is there has to be whole and reported as scrubbed, and
  // the count further down makes sure that the disk was in fact too small.
  for (const auto& [name, bytes] : written) {
    EXPECT_EQ(bytes, readFile(dir / "reference/lib" / name)) << "whole, or not there: " << name;
    EXPECT_NE(r.out.find("scrubbed lib/" + name), std::string::npos) << name;
  }
  EXPECT_LT(written.size(), library.size());
}

TEST_F(Library, IntoNamesTheFolderItCannotMakeAndLeavesNoFolderEmpty) {
  writeFile(dir / "lib/sub/a.m4a", song(10, true));
  writeFile(dir / "lib/deep/er/b.m4a", song(10, true));
  writeFile(dir / "lib/ok/c.m4a", song(10, true));
  // A regular file holds the name that a folder of the copies needs, which makes creating that
  // folder fail with File exists. For deep/er, the message is expected to name the upper folder,
  // deep, where the attempt stopped.
  writeFile(dir / "out/lib/sub", text("a file where a folder should be"));
  writeFile(dir / "out/lib/deep", text("another"));
  const Result r = run({"--into", "out", "--jobs", "1", "lib"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fileLinesOf(r.out),
            (std::vector<std::string>{
                "failed lib/deep/er/b.m4a: cannot make the folder out/lib/deep: File exists",
                "scrubbed lib/ok/c.m4a: apID ownr removed, " + saved() + " bytes saved",
                "failed lib/sub/a.m4a: cannot make the folder out/lib/sub: File exists"}));

  // Copies in folders of their own onto a disk that holds only some of them: the folders of
  // the copies that did not fit are not left behind, empty.
  for (int i = 0; i < 6; ++i) {
    // Each song gets two folders of its own, so a copy that fails would leave two empty folders if
    // nobody removed them.
    writeFile(dir / "big" / std::to_string(i) / "x" / "song.m4a", song(40000, true));
  }
  const fs::path mount = dir / "small";
  fs::create_directory(mount);
  // 131072 bytes are 32 pages of 4096. A song with 40000 bytes of media needs at least ten, so no
  // more than three of the six copies fit, and the rest meet a full disk.
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=131072") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
  }
  const Result full = run({"--into", "small", "--jobs", "1", "big"}, dir);
  std::vector<std::string> emptyFolders;
  std::size_t copies = 0;
  // The folder is examined before the unmount, after which its content is gone. The two counts
  // below show that the run met both outcomes, some copies made and some not, without which a list
  // of no empty folders would prove little.
  for (const auto& e : fs::recursive_directory_iterator(mount)) {
    if (e.is_directory() && fs::is_empty(e.path())) emptyFolders.push_back(e.path().string());
    copies += e.is_regular_file() ? 1 : 0;
  }
  umount(mount.c_str());
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.out.find(": No space left on device\n"), std::string::npos) << full.out;
  EXPECT_GT(copies, 0u);
  EXPECT_LT(copies, 6u);
  EXPECT_EQ(emptyFolders, std::vector<std::string>{});
}

TEST_F(Library, IntoAFolderInsideASourceIsRefusedBeforeAnythingStarts) {
  writeFile(dir / "lib/a.m4a", song(10, true));
  fs::create_directory_symlink("lib", dir / "link-to-lib");
  // The output is inside the source in each of these: directly, as the source itself, through a
  // path with dots and a folder that does not exist, and through a link used on either side. The
  // refusal is status 2 with nothing on standard output, so no file was begun.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--into", "lib/clean", "lib"},
        std::vector<std::string>{"--into", "lib", "lib"},
        std::vector<std::string>{"--into", "./lib/x/../y", "."},
        std::vector<std::string>{"--into", "link-to-lib/clean", "lib"},
        std::vector<std::string>{"--into", "lib/clean", "link-to-lib"}}) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    const Result r = run(args, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("is inside the folder"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "lib/clean"));
    EXPECT_FALSE(fs::exists(dir / "lib/y"));
  }
}

// --- --in-place: the patch --------------------------------------------------------------------

TEST_F(Library, InPlaceTurnsEachPurchaseAtomIntoFreeSpaceAndChangesNothingElse) {
  struct Case {
    const char* name;
    Blob file;
    const char* types;
  };
  const Case cases[] = {
      {"song.m4a", song(1000, true), "apID ownr"},
      {"media-first.m4a", song(500, true, true), "apID ownr"},
      {"sample.m4a", fixture("sample.m4a"), "apID ownr purd pinf"},        // pinf inside mp4a
      {"alac_pinf.m4a", fixture("alac_pinf.m4a"), "ownr purd apID pinf"},  // and inside alac
      {"two_tracks.m4a", fixture("two_tracks.m4a"), "ownr purd apID"},
      {"tail_moov.m4a", fixture("tail_moov.m4a"), "apID ownr purd pinf"},
      // 64-bit chunk offsets: nothing moves, so nothing needs them changed.
      {"co64.m4a", fixture("co64.m4a"), "apID ownr purd pinf"},
  };
  std::map<std::string, Blob> expected;
  for (const Case& c : cases) {
    // The model is taken from the same bytes that are then put into the library. This has to
    // happen for every file before the run, since afterwards the purchase atoms are gone and the
    // trace would show nothing to drop.
    expected[c.name] = expectedPatch(c.file, dir);
    writeFile(dir / "lib" / c.name, c.file);
  }
  // Over 256 MiB, nearly all of it a hole: only its atoms before the media data are read.
  constexpr std::uint64_t kMedia = 300u << 20;
  writeSparseSong(dir / "lib/zz-huge.m4a", kMedia);
  // writeSparseSong() starts from the same layout, so the mdat atom begins at the same offset in
  // the large file. Eight bytes more take in its header, and that is as much of the file as the
  // test reads before and after the run.
  const std::size_t head = build::findAtom(song(0, true), "mdat");
  const Blob hugeHead = readHead(dir / "lib/zz-huge.m4a", head + 8);
  // The model is made from the start of the file alone. The atoms to change all lie before the
  // media data, so their offsets are those of the full file.
  const Blob hugeExpected = expectedPatch(hugeHead, dir);

  const Result r = run({"--in-place", "--json", "lib"}, dir);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  std::map<std::string, nlohmann::json> byName;
  // The last line is the summary, which has no path, and is left out that way.
  for (const std::string& line : linesOf(r.out)) {
    const nlohmann::json o = nlohmann::json::parse(line);
    if (o.contains("path")) byName[fs::path(o.at("path").get<std::string>()).filename()] = o;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json& o = byName[c.name];
    EXPECT_EQ(o.at("status"), "scrubbed");
    EXPECT_EQ(o.at("bytes_after"), o.at("bytes_before")) << "the size stays";
    const Blob after = readFile(dir / "lib" / c.name);
    EXPECT_EQ(after.size(), c.file.size());
    EXPECT_TRUE(after == expected[c.name]) << "only the purchase atoms, times and handler change";
    // Guards the comparison above: if the trace were not understood, the model would equal the
    // input, and a tool that did nothing would pass.
    EXPECT_NE(expected[c.name], c.file);
    for (const char* type : {"apID", "ownr", "purd", "pinf"}) {
      EXPECT_TRUE(build::findAll(after, type).empty()) << type << " left";
    }
  }
  EXPECT_EQ(byName["zz-huge.m4a"].at("status"), "scrubbed");
  EXPECT_EQ(fs::file_size(dir / "lib/zz-huge.m4a"), head + 8 + kMedia);
  EXPECT_EQ(readHead(dir / "lib/zz-huge.m4a", head + 8), hugeExpected);
  // The figure is for the whole run over eight files, one of which is more than 300 MiB long.
  EXPECT_LT(r.bytesRead, 4u << 20) << "the media data is never read";

  // The text lines: no bytes saved, as nothing is removed from the file.
  writeFile(dir / "lib/song.m4a", cases[0].file);
  writeFile(dir / "lib/co64.m4a", cases[6].file);
  const Result text = run({"--in-place", "lib/song.m4a", "lib/co64.m4a"}, dir);
  // The lines follow the order of the arguments, so song comes before co64, although a walk would
  // list them by name. Both files were put back to their purchased state first, or the run would
  // find nothing to remove.
  EXPECT_EQ(fileLinesOf(text.out),
            (std::vector<std::string>{"scrubbed lib/song.m4a: apID ownr removed",
                                      "scrubbed lib/co64.m4a: apID ownr purd pinf removed"}));
  // The patched files no longer hold any purchase atoms, so the eight of them, the large one
  // included, are counted as unchanged.
  const Result again = run({"--in-place", "lib"}, dir);
  EXPECT_EQ(summaryOf(again.out), "8 files: 0 scrubbed, 8 unchanged, 0 refused, 0 failed");
  EXPECT_EQ(readFile(dir / "lib/song.m4a"), expected["song.m4a"]) << "a second run changes nothing";
}

TEST_F(Library, InPlaceWritesNothingPastTheAtomsItChanges) {
  // Atoms at their smallest: an empty apID, a handler of 12 and one of 20 bytes (shorter
  // than its pattern), a header of 19 bytes (too short for a time) and one of exactly 20.
  const auto withMeta = [](const Blob& hdlr) {
    return atom(
        "moov",
        {atom("mvhd", zeros(11)), atom("trak", {atom("tkhd", zeros(12)), build::stco({0})}),
         atom("udta",
              {atom("meta", join({zeros(4), hdlr,
                                  atom("ilst", {atom("apID", Blob{}),
                                                atom("ownr", {atom("data", zeros(9))})})}))})});
  };
  struct Case {
    const char* name;
    Blob file;
  };
  const Case cases[] = {
      {"handler of 12 bytes",
       join({build::ftyp("M4A "), withMeta(atom("hdlr", zeros(4))), atom("mdat", zeros(16))})},
      {"handler of 20 bytes",
       join({build::ftyp("M4A "), withMeta(atom("hdlr", zeros(12))), atom("mdat", zeros(16))})},
      {"purchase atom last in the file",
       join({build::ftyp("M4A "), withMeta(atom("hdlr", zeros(25))), atom("mdat", zeros(16)),
             atom("purd", text("2007-05-02"))})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Blob expected = expectedPatch(c.file, dir);
    // As elsewhere, a model equal to the input would make the test empty. Here it also shows that
    // atoms this small are still recognised by the trace.
    ASSERT_NE(expected, c.file);
    writeFile(dir / "song.m4a", c.file);
    const Result r = run({"--in-place", "song.m4a"}, dir);
    EXPECT_EQ(r.status, 0) << r.out;
    // The whole file is compared, so its length counts too. For the purd atom at the very end, a
    // fill that ran too far would make the file longer; for the short handlers, it would spoil the
    // atom that follows.
    EXPECT_EQ(readFile(dir / "song.m4a"), expected);
    EXPECT_TRUE(build::findAll(readFile(dir / "song.m4a"), "apID").empty());
  }
}

// With --keep-times (without it the writes' modification time stands: see the backup test).
TEST_F(Library, InPlaceKeepsTheFileItsNamesAndWhatTheSystemKeepsOfIt) {
  const Blob purchased = song(2000, true);
  const Blob expected = expectedPatch(purchased, dir);
  writeFile(dir / "lib/a.m4a", purchased);
  fs::create_hard_link(dir / "lib/a.m4a", dir / "lib/b-hard-link.m4a");
  fs::create_hard_link(dir / "lib/a.m4a", dir / "elsewhere.m4a");
  fs::create_symlink("a.m4a", dir / "lib/c-symlink.m4a");
  writeFile(dir / "lib/sub/other.m4a", purchased);
  const fs::path a = dir / "lib/a.m4a";
  ASSERT_EQ(chown(a.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(a.c_str(), 02644), 0);
  const bool xattrs = setxattr(a.c_str(), "user.varnok-test", "kept", 4, 0) == 0;
  const timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  // The folder need not be writable: nothing in it changes.
  ASSERT_EQ(chmod((dir / "lib").c_str(), 0555), 0);
  struct stat before {};
  stat(a.c_str(), &before);

  const Result r = run({"--in-place", "--keep-times", "lib", "lib/a.m4a"}, dir);
  chmod((dir / "lib").c_str(), 0755);
  // Every name reached gets its line, and the file is patched once.
  EXPECT_EQ(fileLinesOf(r.out),
            (std::vector<std::string>{"scrubbed lib/a.m4a: apID ownr removed",
                                      "scrubbed lib/b-hard-link.m4a: apID ownr removed",
                                      "scrubbed lib/c-symlink.m4a: apID ownr removed",
                                      "scrubbed lib/sub/other.m4a: apID ownr removed",
                                      "scrubbed lib/a.m4a: apID ownr removed"}));
  EXPECT_EQ(summaryOf(r.out), "5 files: 5 scrubbed, 0 unchanged, 0 refused, 0 failed");
  EXPECT_EQ(r.status, 0);

  struct stat after {};
  stat(a.c_str(), &after);  // before any read here moves the access time
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same file";
  EXPECT_EQ(after.st_nlink, 3u) << "every hard link kept";
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  EXPECT_EQ(after.st_mode & 07777, 02644u);
  EXPECT_EQ(after.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, times[1].tv_nsec);
  EXPECT_EQ(after.st_atim.tv_sec, times[0].tv_sec);
  EXPECT_EQ(after.st_atim.tv_nsec, times[0].tv_nsec);
  if (xattrs) {
    char value[16] = {};
    EXPECT_EQ(getxattr(a.c_str(), "user.varnok-test", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
  }
  EXPECT_EQ(readFile(dir / "elsewhere.m4a"), expected) << "the name outside the run is clean too";
  EXPECT_TRUE(fs::is_symlink(dir / "lib/c-symlink.m4a"));
  EXPECT_EQ(treeOf(dir / "lib").size(), 3u) << "no other file made";
}

TEST_F(Library, InPlaceReadOnlyFileIsPatchedByItsOwnerOnly) {
  // Permission bits bind only someone other than root.
  constexpr uid_t kUser = 65534;
  // mkdtemp() makes the folder for its owner alone, so the other user could not even reach the
  // library without this.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const Blob purchased = song(300, true);
  writeFile(dir / "lib/mine.m4a", purchased);
  writeFile(dir / "lib/theirs.m4a", purchased);
  // Both files end up with mode 0444 and differ in their owner. An owner may change the mode of a
  // file and so get to write to it; for theirs.m4a the run has no such right, and the attempt ends
  // with Permission denied.
  ASSERT_EQ(chown((dir / "lib/mine.m4a").c_str(), kUser, kUser), 0);
  ASSERT_EQ(chmod((dir / "lib/mine.m4a").c_str(), 0444), 0);
  ASSERT_EQ(chmod((dir / "lib/theirs.m4a").c_str(), 0444), 0);
  ASSERT_EQ(chmod((dir / "lib").c_str(), 0555), 0);
  // The tool runs as the unprivileged user while the test keeps its own rights, which it needs for
  // reading and comparing the results.
  const Result r = run({"--in-place", "lib"}, dir, {.user = kUser});
  EXPECT_EQ(fileLinesOf(r.out),
            (std::vector<std::string>{"scrubbed lib/mine.m4a: apID ownr removed",
                                      "failed lib/theirs.m4a: Permission denied"}))
      << r.err;
  struct stat s {};
  stat((dir / "lib/mine.m4a").c_str(), &s);
  EXPECT_EQ(s.st_mode & 07777, 0444u) << "read-only again";
  EXPECT_EQ(readFile(dir / "lib/mine.m4a"), expectedPatch(purchased, dir));
  stat((dir / "lib/theirs.m4a").c_str(), &s);
  EXPECT_EQ(s.st_mode & 07777, 0444u);
  EXPECT_EQ(readFile(dir / "lib/theirs.m4a"), purchased);
}

TEST_F(Library, InPlaceWritesTheContentThenFlushesThenTheTypesThenFlushes) {
  const Blob purchased = fixture("sample.m4a");
  const TracedRules rules = [&] {
    writeFile(dir / "in.m4a", purchased);
    return rulesOf(run({"in.m4a", "out.m4a"}, dir).out);
  }();
  ASSERT_EQ(rules.drops.size(), 4u);
  std::set<std::string> typeWrites;
  for (const auto& [at, size] : rules.drops)
    typeWrites.insert("write " + std::to_string(at + 4) + " 4");
  // The writes' own modification time stands; --keep-times puts the times back last.
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> last;
  };
  const Case cases[] = {{{}, {"fdatasync"}}, {{"--keep-times"}, {"fdatasync", "futimens"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "by default" : c.options.front());
    writeFile(dir / "lib/song.m4a", purchased);
    fs::remove(dir / "log");
    std::vector<std::string> args = {"--in-place"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("lib");
    const Result r = run(args, dir, withShim({"VARNOK_SHIM_LOG=" + (dir / "log").string()}));
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> steps = stepsOf(dir / "log");
    ASSERT_GT(steps.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 2),
              (std::vector<std::string>{"open-write", "lock"}))
        << "opened and locked before any write";
    std::size_t i = 2;
    std::size_t content = 0;
    for (; i < steps.size() && steps[i] != "fdatasync"; ++i, ++content) {
      EXPECT_EQ(steps[i].rfind("write ", 0), 0u) << steps[i];
      EXPECT_EQ(typeWrites.count(steps[i]), 0u) << "a type before the first flush: " << steps[i];
    }
    // The content of four atoms, three header times and the handler.
    EXPECT_EQ(content, rules.drops.size() + rules.timed.size() + rules.handlers.size());
    std::set<std::string> types;
    for (++i; i < steps.size() && steps[i] != "fdatasync"; ++i) types.insert(steps[i]);
    EXPECT_EQ(types, typeWrites) << "then only the types";
    ASSERT_LT(i, steps.size());
    EXPECT_EQ(std::vector<std::string>(steps.begin() + static_cast<std::ptrdiff_t>(i), steps.end()),
              c.last);
  }
}

TEST_F(Library, InPlaceFailedAtEachStepOrKilledAtEachWriteIsCompletedByTheNextRun) {
  const Blob purchased = fixture("sample.m4a");
  const Blob patched = expectedPatch(purchased, dir);
  writeFile(dir / "lib/song.m4a", purchased);
  ASSERT_EQ(run({"--in-place", "lib"}, dir, withShim({"VARNOK_SHIM_LOG=" + (dir / "log").string()}))
                .status,
            0);
  const std::vector<std::string> steps = stepsOf(dir / "log");
  const auto writes = static_cast<int>(std::count_if(
      steps.begin(), steps.end(), [](const std::string& s) { return s.rfind("write", 0) == 0; }));
  // The sample needs eight writes for its content, times and handler alone, and the types come on
  // top. The bound makes sure that the kills also reach the second phase.
  ASSERT_GT(writes, 8);

  for (const Fault& fault : faultsAtEachStep(steps.size(), writes)) {
    SCOPED_TRACE(fault.setting);
    // Each round starts with the purchased bytes again, because the round before ended with a
    // completed patch, in which there would be no step left to fail.
    writeFile(dir / "lib/song.m4a", purchased);
    const Result r = run({"--in-place", "--jobs", "1", "lib"}, dir, withShim({fault.setting}));
    EXPECT_EQ(r.status, fault.status) << r.out;
    if (fault.status == 1) {
      EXPECT_EQ(fileLinesOf(r.out),
                std::vector<std::string>{"failed lib/song.m4a: Input/output error"});
    }
    const Blob left = readFile(dir / "lib/song.m4a");
    // In place, a cut-off run may leave a mixture, unlike a copy, which is whole or absent. What
    // is required is that each byte has its old or its new value and that the next run arrives at
    // the full patch.
    EXPECT_TRUE(eachByteOldOrNew(left, purchased, patched));
    const Result next = run({"--in-place", "lib"}, dir);
    EXPECT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(readFile(dir / "lib/song.m4a"), patched) << "the next run completes the patch";
  }
}

// Another program changes a byte of the owner's name (and keeps the file's times) just as the
// patch opens the file: the patch plans the file again as it is now and patches that, once.
// Changed again at that opening too, the file is left as the other program made it.
TEST_F(Library, InPlacePlansAFileChangedBeforeItsFirstWriteAgainOnce) {
  const Blob purchased = song(400, true);
  const std::size_t owner = build::findAtom(purchased, "ownr");
  Blob changed = purchased;
  changed[owner + 30] = static_cast<std::uint8_t>(~changed[owner + 30]);
  const Blob changedPatch = expectedPatch(changed, dir);
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    std::string line;
    Blob left;
  };
  const Case cases[] = {
      {"changed at the first opening",
       {"VARNOK_SHIM_CHANGE=" + std::to_string(owner + 30), "VARNOK_SHIM_CHANGE_ONCE=1"},
       "scrubbed lib/song.m4a: apID ownr removed",
       changedPatch},
      {"changed at each opening",
       {"VARNOK_SHIM_CHANGE=" + std::to_string(owner + 30)},
       "failed lib/song.m4a: changed while it was being scrubbed",
       purchased},  // inverted twice by the other program, never written by the run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "lib/song.m4a", purchased);
    const Result r = run({"--in-place", "lib"}, dir, withShim(c.settings));
    EXPECT_EQ(fileLinesOf(r.out), std::vector<std::string>{c.line});
    EXPECT_EQ(r.status, c.line.rfind("failed", 0) == 0 ? 1 : 0);
    EXPECT_EQ(readFile(dir / "lib/song.m4a"), c.left);
  }
}

// The number of the first step named `name` in the log of a run (0 when none).
std::size_t stepNumber(const std::vector<std::string>& steps, const std::string& name) {
  const auto it = std::find(steps.begin(), steps.end(), name);
  return it == steps.end() ? 0 : static_cast<std::size_t>(it - steps.begin()) + 1;
}

// Two runs that copy the same library into one folder at once: the one whose rename finds
// the name taken by the other's copy of the same file, byte for byte and with its time, says
// `up to date`, not a failure. Made to happen by pausing the first run at its rename while the
// second copies the file.
TEST_F(Library, IntoTwoRunsAtOnceTakeTheOthersCopyAsUpToDate) {
  writeFile(dir / "lib/a.m4a", song(100, true));
  ASSERT_EQ(
      run({"--into", "probe", "lib"}, dir, withShim({"VARNOK_SHIM_LOG=" + (dir / "log").string()}))
          .status,
      0);
  const std::size_t rename = stepNumber(stepsOf(dir / "log"), "rename");
  ASSERT_GT(rename, 0u);
  fs::remove(dir / "log");
  Result first;
  std::thread firstRun([&] {
    first = run(
        {"--into", "out", "lib"}, dir,
        withShim({"VARNOK_SHIM_LOG=" + (dir / "log").string(),
                  "VARNOK_SHIM_PAUSE_AT=" + std::to_string(rename), "VARNOK_SHIM_PAUSE_MS=1500"}));
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stepNumber(stepsOf(dir / "log"), "rename") == 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Result second = run({"--into", "out", "lib"}, dir);
  firstRun.join();
  EXPECT_EQ(fileLinesOf(second.out),
            std::vector<std::string>{"scrubbed lib/a.m4a: apID ownr removed, " + saved() +
                                     " bytes saved"});
  EXPECT_EQ(fileLinesOf(first.out), std::vector<std::string>{"up to date lib/a.m4a"})
      << "the other run's copy is this run's";
  EXPECT_EQ(first.status + second.status, 0);
  EXPECT_EQ(readFile(dir / "out/lib/a.m4a"), readFile(dir / "probe/lib/a.m4a"));
  EXPECT_EQ(treeOf(dir / "out").size(), 1u) << "no temporary file left";

  // Someone else's file that appears under the name meanwhile is still never replaced.
  fs::remove_all(dir / "out");
  fs::remove(dir / "log");
  std::thread thirdRun([&] {
    first = run(
        {"--into", "out", "lib"}, dir,
        withShim({"VARNOK_SHIM_LOG=" + (dir / "log").string(),
                  "VARNOK_SHIM_PAUSE_AT=" + std::to_string(rename), "VARNOK_SHIM_PAUSE_MS=1500"}));
  });
  while (stepNumber(stepsOf(dir / "log"), "rename") == 0 &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writeFile(dir / "out/lib/a.m4a", text("mine"));
  thirdRun.join();
  EXPECT_EQ(fileLinesOf(first.out), std::vector<std::string>{"failed lib/a.m4a: output exists"});
  EXPECT_EQ(readFile(dir / "out/lib/a.m4a"), text("mine"));
}

bool haveMutagen() {
  return std::system("/usr/bin/python3 -c 'import mutagen' > /dev/null 2>&1") == 0;
}

// Runs mutagen (Debian's own Python, which has it) on the M4A file `file`: with a title, saves
// it as its title; without, prints its title (empty when it cannot load the file).
std::string mutagenTitle(const fs::path& file, const std::string& title = {}) {
  const fs::path script = file.parent_path() / "mutagen-title.py";
  {
    std::ofstream out(script);
    out << "import sys\nfrom mutagen.mp4 import MP4\nf = MP4(sys.argv[1])\n"
           "if len(sys.argv) > 2:\n    f['\\xa9nam'] = [sys.argv[2]]\n    f.save()\n"
           "else:\n    print(f['\\xa9nam'][0])\n";
  }
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + file.string() + "'" +
                              (title.empty() ? "" : " '" + title + "'") + " 2>/dev/null";
  std::string printed;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) printed += buffer;
    pclose(pipe);
  }
  fs::remove(script);
  if (!printed.empty() && printed.back() == '\n') printed.pop_back();
  return printed;
}

// A tagger that takes no lock saves the file while the patch waits for its first flush: the
// bytes are compared again before the types are written, so the tagger's save stands whole
// (mutagen loads it) and the line says the file changed; neither the types nor, with
// --keep-times, the old times go over it.
TEST_F(Library, InPlaceLeavesATaggersSaveDuringTheFirstFlushWhole) {
  if (!haveMutagen()) GTEST_SKIP() << "needs Debian's python3-mutagen";
  const Blob purchased = fixture("sample.m4a");
  writeFile(dir / "tagged.m4a", purchased);
  ASSERT_EQ(mutagenTitle(dir / "tagged.m4a", "Saved by the tagger"), "");
  ASSERT_EQ(mutagenTitle(dir / "tagged.m4a"), "Saved by the tagger");
  const Blob saved = readFile(dir / "tagged.m4a");
  ASSERT_NE(saved, purchased);

  writeFile(dir / "lib/song.m4a", purchased);
  ASSERT_EQ(run({"--in-place", "lib"}, dir, withShim({"VARNOK_SHIM_LOG=" + (dir / "log").string()}))
                .status,
            0);
  const std::size_t flush = stepNumber(stepsOf(dir / "log"), "fdatasync");
  ASSERT_GT(flush, 3u);
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--keep-times"}}) {
    SCOPED_TRACE(options.empty() ? "by default" : options.front());
    writeFile(dir / "lib/song.m4a", purchased);
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "lib/song.m4a").c_str(), old, 0), 0);
    std::vector<std::string> args = {"--in-place"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("lib");
    const Result r = run(args, dir,
                         withShim({"VARNOK_SHIM_REWRITE_AT=" + std::to_string(flush),
                                   "VARNOK_SHIM_REWRITE_WITH=" + (dir / "tagged.m4a").string()}));
    EXPECT_EQ(fileLinesOf(r.out),
              std::vector<std::string>{"failed lib/song.m4a: changed while it was being scrubbed"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(dir / "lib/song.m4a"), saved) << "the tagger's save, whole";
    EXPECT_EQ(mutagenTitle(dir / "lib/song.m4a"), "Saved by the tagger");
    struct stat after {};
    ASSERT_EQ(stat((dir / "lib/song.m4a").c_str(), &after), 0);
    EXPECT_NE(after.st_mtim.tv_sec, old[1].tv_sec) << "the tagger's time stands";
  }
}

// The victim patches its own read-only song in a folder that everyone may write, while
// another user swaps the song's name for a symbolic link to the victim's private file. The
// swap lands before each step of the patch in turn: the private file keeps its bytes and its
// permission bits every time, and the song is patched or left as it was.
TEST_F(Library, InPlaceChangesNoOtherFileWhenTheNameIsSwappedForALink) {
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const Blob purchased = song(300, true);
  const Blob patched = expectedPatch(purchased, dir);
  const Blob secret = song(500, true, false, 7);
  const fs::path shim = dir / "fault_shim.so";
  fs::copy_file(FAULT_SHIM, shim);
  fs::create_directories(dir / "shared");
  fs::create_directories(dir / "private");
  fs::create_directories(dir / "logs");
  ASSERT_EQ(chmod((dir / "shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "logs").c_str(), 0777), 0);
  ASSERT_EQ(chown((dir / "private").c_str(), kUser, kUser), 0);
  ASSERT_EQ(chmod((dir / "private").c_str(), 0700), 0);
  const fs::path songPath = dir / "shared/song.m4a";
  const fs::path secretPath = dir / "private/secret.m4a";
  const auto lay = [&] {
    std::error_code ignored;
    fs::remove(songPath, ignored);
    fs::remove(songPath.string() + ".swapped", ignored);
    writeFile(songPath, purchased);
    writeFile(secretPath, secret);
    for (const fs::path& p : {songPath, secretPath}) ASSERT_EQ(chown(p.c_str(), kUser, kUser), 0);
    ASSERT_EQ(chmod(songPath.c_str(), 0444), 0);
    ASSERT_EQ(chmod(secretPath.c_str(), 0400), 0);
  };
  const auto asVictim = [&](std::vector<std::string> settings) {
    RunOptions o = withShim(std::move(settings));
    for (std::string& e : o.environment) {
      if (e.rfind("LD_PRELOAD=", 0) == 0) e = "LD_PRELOAD=" + shim.string();
    }
    o.user = kUser;
    return o;
  };
  lay();
  const Result reference = run({"--in-place", "shared"}, dir,
                               asVictim({"VARNOK_SHIM_LOG=" + (dir / "logs/log").string()}));
  ASSERT_EQ(fileLinesOf(reference.out),
            std::vector<std::string>{"scrubbed shared/song.m4a: apID ownr removed"})
      << reference.err;
  const std::vector<std::string> steps = stepsOf(dir / "logs/log");
  // Made writable through the proven descriptor, read-only again before the lock.
  ASSERT_GE(steps.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(steps.begin(), steps.begin() + 5),
      (std::vector<std::string>{"open-write", "fchmod 644", "open-write", "fchmod 444", "lock"}));

  for (std::size_t n = 1; n <= steps.size() + 1; ++n) {
    SCOPED_TRACE("swapped before step " + std::to_string(n));
    lay();
    const Result r = run({"--in-place", "shared"}, dir,
                         asVictim({"VARNOK_SHIM_SWAP_AT=" + std::to_string(n),
                                   "VARNOK_SHIM_SWAP_NAME=" + songPath.string(),
                                   "VARNOK_SHIM_SWAP_TARGET=" + secretPath.string()}));
    struct stat s {};
    ASSERT_EQ(lstat(secretPath.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0400u) << "the private file's bits";
    EXPECT_EQ(readFile(secretPath), secret) << "the private file's bytes";
    const bool swapped = fs::is_symlink(songPath);
    EXPECT_EQ(swapped, n <= steps.size());
    const fs::path left = swapped ? fs::path(songPath.string() + ".swapped") : songPath;
    ASSERT_EQ(stat(left.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0444u) << "the song read-only again";
    const std::vector<std::string> lines = fileLinesOf(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    if (lines[0] == "scrubbed shared/song.m4a: apID ownr removed") {
      EXPECT_EQ(readFile(left), patched);
    } else {
      EXPECT_EQ(lines[0], "failed shared/song.m4a: changed while it was being scrubbed");
      EXPECT_EQ(readFile(left), purchased);
    }
  }

  // Swapped before the first opening of all, the one that reads the metadata: the name that
  // the folder's listing gave as a file is opened only as a file, so the link leads nowhere
  // (followed, the private file would have been planned and scrubbed as the song).
  lay();
  const Result r =
      run({"--in-place", "shared"}, dir,
          asVictim({"VARNOK_SHIM_SWAP_ON_OPEN=1", "VARNOK_SHIM_SWAP_NAME=" + songPath.string(),
                    "VARNOK_SHIM_SWAP_TARGET=" + secretPath.string()}));
  ASSERT_TRUE(fs::is_symlink(songPath)) << "the swap was made";
  EXPECT_EQ(fileLinesOf(r.out),
            std::vector<std::string>{"failed shared/song.m4a: " + std::string(strerror(ELOOP))})
      << r.err;
  EXPECT_EQ(r.status, 1);
  struct stat s {};
  ASSERT_EQ(lstat(secretPath.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0400u);
  EXPECT_EQ(readFile(secretPath), secret);
  EXPECT_EQ(readFile(songPath.string() + ".swapped"), purchased);
}

// Two runs over the same files at once: the lock makes the second wait for the first patch of
// each file and then find it clean. First at a moment of the test's choosing (the first run
// waits in its first flush while the second plans the file), then over a whole library.
TEST_F(Library, InPlaceTwoRunsAtOnceEndCleanWithoutFailures) {
  const Blob purchased = song(2000, true);
  const Blob patched = expectedPatch(purchased, dir);
  writeFile(dir / "lib/song.m4a", purchased);
  ASSERT_EQ(run({"--in-place", "lib"}, dir, withShim({"VARNOK_SHIM_LOG=" + (dir / "log").string()}))
                .status,
            0);
  const std::size_t flush = stepNumber(stepsOf(dir / "log"), "fdatasync");
  ASSERT_GT(flush, 2u);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--keep-times"}}) {
    SCOPED_TRACE(options.empty() ? "by default" : options.front());
    std::vector<std::string> args = {"--in-place"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("lib");
    writeFile(dir / "lib/song.m4a", purchased);
    fs::remove(dir / "log");
    Result first;
    std::thread firstRun([&] {
      first = run(
          args, dir,
          withShim({"VARNOK_SHIM_LOG=" + (dir / "log").string(),
                    "VARNOK_SHIM_PAUSE_AT=" + std::to_string(flush), "VARNOK_SHIM_PAUSE_MS=1500"}));
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stepNumber(stepsOf(dir / "log"), "fdatasync") == 0 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const Result second = run(args, dir);
    firstRun.join();
    EXPECT_EQ(fileLinesOf(first.out),
              std::vector<std::string>{"scrubbed lib/song.m4a: apID ownr removed"});
    EXPECT_EQ(fileLinesOf(second.out), std::vector<std::string>{"unchanged lib/song.m4a"})
        << "planned before the first run's patch ended, done after it";
    EXPECT_EQ(first.status + second.status, 0);
    EXPECT_EQ(readFile(dir / "lib/song.m4a"), patched);
  }

  const std::map<std::string, Blob> old = makeLibrary(dir / "many", 300, 4000);
  fs::copy(dir / "many", dir / "reference", fs::copy_options::recursive);
  ASSERT_EQ(run({"--in-place", "reference"}, dir).status, 0);
  const std::map<std::string, Blob> clean = treeOf(dir / "reference");
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--keep-times"}}) {
    SCOPED_TRACE(options.empty() ? "many, by default" : "many, " + options.front());
    fs::remove_all(dir / "many");
    for (const auto& [name, bytes] : old) writeFile(dir / "many" / name, bytes);
    const timespec times[2] = {{1000000000, 5}, {1100000000, 7}};
    for (const auto& [name, bytes] : old) {
      ASSERT_EQ(utimensat(AT_FDCWD, (dir / "many" / name).c_str(), times, 0), 0);
    }
    std::vector<std::string> args = {"--in-place", "--jobs", "4"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("many");
    Result a;
    Result b;
    std::thread one([&] { a = run(args, dir); });
    std::thread two([&] { b = run(args, dir); });
    one.join();
    two.join();
    EXPECT_EQ(a.status, 0) << a.out;
    EXPECT_EQ(b.status, 0) << b.out;
    for (const Result* r : {&a, &b}) {
      for (const std::string& line : fileLinesOf(r->out)) {
        EXPECT_TRUE(line.rfind("scrubbed ", 0) == 0 || line.rfind("unchanged ", 0) == 0) << line;
      }
    }
    EXPECT_EQ(treeOf(dir / "many"), clean) << "every file clean";
    if (!options.empty()) {
      for (const auto& [name, bytes] : old) {
        struct stat s {};
        ASSERT_EQ(stat((dir / "many" / name).c_str(), &s), 0);
        EXPECT_EQ(s.st_mtim.tv_sec, times[1].tv_sec) << name;
        EXPECT_EQ(s.st_mtim.tv_nsec, times[1].tv_nsec) << name;
      }
    }
  }
}

bool haveRsync() { return std::system("rsync --version > /dev/null 2>&1") == 0; }

// A backup made with rsync -a (whose quick check compares size and modification time) before
// and after a scrub in place: the second picks up every scrubbed file, as the patch leaves the
// modification time its writes gave. With --keep-times it does not: the cost the option has.
TEST_F(Library, InPlaceScrubIsPickedUpByABackupThatComparesSizeAndTime) {
  if (!haveRsync()) GTEST_SKIP() << "needs rsync";
  const std::map<std::string, Blob> old = makeLibrary(dir / "lib", 12, 3000);
  fs::copy(dir / "lib", dir / "reference", fs::copy_options::recursive);
  ASSERT_EQ(run({"--in-place", "reference"}, dir).status, 0);
  const std::map<std::string, Blob> clean = treeOf(dir / "reference");
  ASSERT_NE(clean, old);
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"--keep-times"}}) {
    SCOPED_TRACE(options.empty() ? "by default" : options.front());
    fs::remove_all(dir / "lib");
    fs::remove_all(dir / "backup");
    for (const auto& [name, bytes] : old) {
      writeFile(dir / "lib" / name, bytes);
      ASSERT_EQ(utimensat(AT_FDCWD, (dir / "lib" / name).c_str(), times, 0), 0);
    }
    const std::string rsync =
        "rsync -a '" + (dir / "lib").string() + "/' '" + (dir / "backup").string() + "/'";
    ASSERT_EQ(std::system(rsync.c_str()), 0);
    std::vector<std::string> args = {"--in-place"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("lib");
    ASSERT_EQ(run(args, dir).status, 0);
    ASSERT_EQ(treeOf(dir / "lib"), clean);
    ASSERT_EQ(std::system(rsync.c_str()), 0);
    if (options.empty()) {
      EXPECT_EQ(treeOf(dir / "backup"), clean) << "every scrubbed file in the backup";
    } else {
      EXPECT_EQ(treeOf(dir / "backup"), old) << "size and time unchanged: the backup skips them";
      struct stat s {};
      ASSERT_EQ(stat((dir / "lib/a/0.m4a").c_str(), &s), 0);
      EXPECT_EQ(s.st_mtim.tv_sec, times[1].tv_sec);
    }
  }
}

// Another user may write a song of root's (0666 in a folder anyone may write) but not give it
// times: with --keep-times the song is scrubbed all the same, and its line says so and what
// was not kept, with status 1. Without the option there is nothing to put back.
TEST_F(Library, InPlaceScrubbedFileWhoseTimesCannotBePutBackIsScrubbedWithTheReason) {
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const Blob purchased = song(300, true);
  const Blob patched = expectedPatch(purchased, dir);
  struct Case {
    std::vector<std::string> options;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{}, "scrubbed lib/song.m4a: apID ownr removed\n", 0},
      {{"--keep-times"},
       "scrubbed lib/song.m4a: apID ownr removed; times not kept: Operation not permitted\n",
       1},
      {{"--keep-times", "--quiet"},
       "scrubbed lib/song.m4a: apID ownr removed; times not kept: Operation not permitted\n",
       1},
      {{"--keep-times", "--json"},
       R"({"path":"lib/song.m4a","status":"scrubbed","types":["apID","ownr"],"bytes_before":)" +
           std::to_string(purchased.size()) + R"(,"bytes_after":)" +
           std::to_string(purchased.size()) +
           R"(,"reason":"times not kept: Operation not permitted"})" + "\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.empty() ? "by default" : c.options.back());
    writeFile(dir / "lib/song.m4a", purchased);
    ASSERT_EQ(chmod((dir / "lib").c_str(), 0777), 0);
    ASSERT_EQ(chmod((dir / "lib/song.m4a").c_str(), 0666), 0);
    std::vector<std::string> args = {"--in-place"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("lib");
    const Result r = run(args, dir, {.user = kUser});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.out) << r.err;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(readFile(dir / "lib/song.m4a"), patched) << "scrubbed, as its line says";
    const Result next = run({"--in-place", "lib"}, dir, {.user = kUser});
    EXPECT_EQ(fileLinesOf(next.out), std::vector<std::string>{"unchanged lib/song.m4a"});
  }
}

TEST_F(Library, CtrlCFinishesTheFilesUnderWayAndPrintsTheSummary) {
  const std::map<std::string, Blob> old = makeLibrary(dir / "lib", 60, 1 << 20);
  // Two copies of the library are kept. One is patched without interruption and gives the bytes a
  // finished file must have; the other stays as it was and refills lib before each round.
  fs::copy(dir / "lib", dir / "reference", fs::copy_options::recursive);
  fs::copy(dir / "lib", dir / "reference-old", fs::copy_options::recursive);
  ASSERT_EQ(run({"--in-place", "reference"}, dir).status, 0);
  std::map<std::string, Blob> patched = treeOf(dir / "reference");

  // Ctrl+C at the first change of a file, in the middle of one, and later: each time as the
  // step is made, on whichever worker makes it.
  for (const int step : {1, 2, 3, 5, 8, 13, 21, 34}) {
    SCOPED_TRACE("Ctrl+C at step " + std::to_string(step));
    fs::remove_all(dir / "lib");
    fs::copy(dir / "reference-old", dir / "lib", fs::copy_options::recursive);
    // Two jobs, so that one worker may be in the middle of a file when the other meets the step.
    // The file under way has to be finished too, which the comparison of the bytes below shows.
    const Result r = run({"--in-place", "--jobs", "2", "lib"}, dir,
                         withShim({"VARNOK_SHIM_INTERRUPT=" + std::to_string(step)}));
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EQ(r.status, 130) << r.out;
    const std::vector<std::string> lines = fileLinesOf(r.out);
    EXPECT_LT(lines.size(), old.size()) << "stopped before the end";
    // Which worker meets the step first decides how many files end: one is "1 file".
    const std::string counted =
        std::to_string(lines.size()) + (lines.size() == 1 ? " file: " : " files: ");
    EXPECT_NE(summaryOf(r.out).find(counted), std::string::npos)
        << "the summary counts what was reported\n"
        << r.out;
    EXPECT_NE(r.out.find("(interrupted)\n"), std::string::npos);
    // Each file old or patched whole, and nothing else made.
    const std::map<std::string, Blob> now = treeOf(dir / "lib");
    EXPECT_EQ(now.size(), old.size());
    std::set<std::string> reported;
    for (const std::string& line : lines) {
      // Cuts the path below lib out of a line. In scrubbed lib/a/2.m4a: apID ownr removed, the
      // folder starts at 9 and the colon is at 20, so seven characters from 13 on give a/2.m4a,
      // the form of the keys in treeOf().
      const std::string name =
          line.substr(line.find("lib/") + 4, line.find(':') - line.find("lib/") - 4);
      // Lines for clean songs begin with another word and stay out of the set. Such a song must
      // have its old bytes in either case.
      if (line.rfind("scrubbed ", 0) == 0) reported.insert(name);
    }
    for (const auto& [name, bytes] : now) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(bytes == (reported.count(name) != 0 ? patched[name] : old.at(name)))
          << "a file reported scrubbed is patched, one not reported untouched";
    }
  }
}

// The child of process `pid` once it runs the tool (0 after 10 s without).
pid_t toolChildOf(pid_t pid) {
  // strace starts the tool as its child, and for a moment that child is still strace itself. Its
  // exe link is therefore compared with the tool's real path, so that the signal is not sent
  // before the tool has taken over.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t child = 0;
    std::error_code ignored;
    if (children >> child && fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ignored) ==
                                 fs::canonical(VARNOK_BINARY)) {
      return child;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}

// The shell gives a status other than 0 when the command is not found, so this answers false on a
// machine without strace, and the tests that need it are skipped or cut short.
bool haveStrace() { return std::system("strace -V > /dev/null 2>&1") == 0; }

// The environment for the tool run under strace: LeakSanitizer cannot work under a tracer.
std::vector<std::string> tracedEnvironment() {
  // Options already set are kept, and this one is put after them, so that it overrides an earlier
  // value of the same option.
  const char* options = std::getenv("ASAN_OPTIONS");
  return {std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":detect_leaks=0"};
}

TEST_F(Library, CtrlCDuringASlowWalkStopsIt) {
  if (!haveStrace()) GTEST_SKIP() << "no strace";
  // A listing takes two calls, one that returns the entries and one that reports the end. A
  // hundred folders and the one above them, at two calls of 0.2 s, come to about 40 s.
  constexpr int kFolders = 100;
  for (int i = 0; i < kFolders; ++i) {
    writeFile(dir / "lib" / std::to_string(i) / "a.m4a", song(10, true));
  }
  // Every folder listing is slowed to 0.2 s, as on a slow network share: the whole walk would
  // take 40 s. Ctrl+C comes once the run watches for it, before the first listing ends.
  const std::string log = (dir / "strace.log").string();
  const Result r =
      run({"-f", "-o", log, "-e", "trace=getdents64", "-e", "inject=getdents64:delay_enter=200000",
           VARNOK_BINARY, "--into", "out", "lib"},
          dir,
          {.program = "strace",
           .whileRunning =
               [](pid_t pid) {
                 const pid_t tool = toolChildOf(pid);
                 // The signal goes to the tool and not to strace, and only after the tool has its
                 // handler. The first listing is slowed down as well, which leaves time for this
                 // while the walk is still under way.
                 waitForInterruptHandler(tool);
                 kill(tool, SIGINT);
               },
           .environment = tracedEnvironment()});
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(summaryOf(r.out),
            "0 files: 0 scrubbed, 0 unchanged, 0 up to date, 0 refused, 0 failed (interrupted)");
  // The output folder is made for the first copy, and the run stopped before it had any file to
  // copy.
  EXPECT_FALSE(fs::exists(dir / "out")) << "nothing started";
  std::ifstream calls(log);
  int listings = 0;
  for (std::string line; std::getline(calls, line);) {
    // The opening bracket is part of the search. If strace splits a call into a begun and a
    // resumed line, the second has no bracket after the name, so the call is counted once.
    listings += line.find("getdents64(") != std::string::npos ? 1 : 0;
  }
  EXPECT_LT(listings, 4) << "the walk stopped after the listing under way";
}

TEST_F(Library, TheWalkShowsWhatItFoundOnATerminal) {
  for (int i = 0; i < 30; ++i)
    writeFile(dir / "lib" / std::to_string(i) / "a.m4a", song(10, false));
  const Result r = run({"--check", "lib"}, dir, {.stderrOnPty = true});
  EXPECT_EQ(r.status, 0);
  // The first folder listed is shown at once; the line is erased before the files start.
  static const std::regex walkShown(
      "\rwalking: 1 folder, 0 files  [0-9]+\\.[0-9] s\x1b\\[K\r\x1b\\[K[\\s\\S]*");
  EXPECT_TRUE(std::regex_match(r.err, walkShown)) << r.err;
  // The erase is four bytes long: the return, the escape character, the bracket and the K.
  EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\x1b[K") << "erased at the end";
}

// --- --check -------------------------------------------------------------------------------

TEST_F(Library, CheckReadsTheMetadataButNeverTheMediaData) {
  // 200 MiB of media data that is a hole: a read of it would show in the bytes read.
  constexpr std::uint32_t kMedia = 200u << 20;
  const Blob moovFirst = song(0, true);
  const Blob mediaFirst = song(0, true, true);
  for (const bool first : {false, true}) {
    SCOPED_TRACE(first ? "media data first" : "movie atom first");
    const fs::path path = dir / "big.m4a";
    fs::remove(path);
    const Blob& layout = first ? mediaFirst : moovFirst;
    const std::size_t mdatAt = build::findAtom(layout, "mdat");
    Blob head(layout.begin(), layout.begin() + static_cast<std::ptrdiff_t>(mdatAt));
    const Blob tail(layout.begin() + static_cast<std::ptrdiff_t>(mdatAt) + 8, layout.end());
    head = join({head, be32(kMedia + 8), text("mdat")});
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(head.data()),
              static_cast<std::streamsize>(head.size()));
      f.seekp(static_cast<std::streamoff>(head.size() + kMedia));
      f.write(reinterpret_cast<const char*>(tail.data()),
              static_cast<std::streamsize>(tail.size()));
    }
    // With nothing after the media data, the seek alone does not make the file that long.
    fs::resize_file(path, head.size() + kMedia + tail.size());
    // Against a check of the same metadata without media data, which reads what starting
    // the process reads (the loader, and the sanitizers' own files) beside the file. The
    // first read, from the start, takes 64 KiB whatever the layout, most of it media data
    // here; nothing else of the media data is read.
    writeFile(dir / "small.m4a", layout);
    const Result small = run({"--check", "small.m4a"}, dir);
    const Result r = run({"--check", "big.m4a"}, dir);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "purchase data big.m4a: apID ownr");
    EXPECT_LT(r.bytesRead, small.bytesRead + (64u << 10) + (16u << 10))
        << "read " << r.bytesRead << " bytes, " << small.bytesRead << " for the small file";
  }
}

// --- Statuses, usage and the original forms ------------------------------------------------

TEST_F(Library, ExitStatusesAndUsage) {
  writeFile(dir / "clean.m4a", song(10, false));
  writeFile(dir / "buy.m4a", song(10, true));
  // The expected start of standard error may be empty, and then nothing is compared there. That
  // usage defaults to false lets the cases without a usage text leave it out.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;  // the start of standard error
    bool usage = false;    // the short usage follows
  };
  const std::string usage = "Usage: varnok --check PATH...\n";
  // Status 0 means nothing to report, 1 that some file has purchase data or failed, and 2 that the
  // run could not start. The usage goes with arguments that are wrong in form; a DIR that turns
  // out to be a file is well formed, so that message stands alone.
  const Case cases[] = {
      {{"--check", "clean.m4a"}, 0, ""},
      {{"--check", "clean.m4a", "buy.m4a"}, 1, ""},
      {{"--check", "missing.m4a"}, 1, ""},
      {{"--check"}, 2, "varnok: no PATH given\n" + usage, true},
      {{"--frobnicate", "clean.m4a"}, 2, "varnok: ", true},
      {{"--jobs", "2", "clean.m4a"},
       2,
       "varnok: choose one of --check, --into DIR and --in-place\n",
       true},
      {{"--check", "--in-place", "clean.m4a"}, 2, "varnok: --check excludes --in-place\n", true},
      {{"--check", "--jobs", "0", "clean.m4a"}, 2, "varnok: --jobs: Value 0 not in range", true},
      {{"--into"}, 2, "varnok: --into: 1 required DIR missing\n", true},
      {{"--into", "clean.m4a", "buy.m4a"}, 2, "varnok: --into clean.m4a: not a folder\n"},
      {{"--check", "-x.m4a"}, 2, "varnok: ", true},
      {{"--in-place", "clean.m4a"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Result r = run(c.args, dir);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err.substr(0, c.errStart.size()), c.errStart);
    // A run that never started must leave standard output empty, so that a program reading the
    // report does not take a message for a file line.
    if (c.status == 2) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err.find(usage) != std::string::npos, c.usage) << r.err;
  }
  // One of the runs above was an --into that named this file and was refused; the song must be as
  // it was.
  EXPECT_EQ(readFile(dir / "buy.m4a"), song(10, true));

  const Result help = run({"--help"}, dir);
  EXPECT_EQ(help.status, 0);
  for (const char* form : {"varnok IN.m4a ", "varnok IN.m4a OUT.m4a", "varnok --check PATH...",
                           "varnok --into DIR PATH...", "varnok --in-place PATH...", "--jobs N",
                           "--json", "--quiet", "--version", "Exit status"}) {
    EXPECT_NE(help.out.find(form), std::string::npos) << form;
  }
  const Result version = run({"--version"}, dir);
  EXPECT_EQ(version.out, "varnok 1.0\n");
  EXPECT_EQ(version.status, 0);
}

// The argument ./--check does not begin with a dash, so it is taken as a path and the one-file
// form runs. The last 19 characters compared below are exactly the closing line of that form.
TEST_F(Library, AFileNamedLikeAnOptionIsReachedAsDotSlash) {
  writeFile(dir / "--check", build::exampleFile());
  const Result r = run({"./--check"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(r.out.size() - 19), "Analysis complete.\n") << "the one-file driver";
  const Result copy = run({"./--check", "out.m4a"}, dir);
  EXPECT_EQ(readFile(dir / "out.m4a").size(), 225u);
}

TEST_F(Library, AReportThatCannotBeWrittenEndsWithStatusTwo) {
  writeFile(dir / "lib/clean.m4a", song(10, false));
  writeFile(dir / "lib/buy.m4a", song(10, true));
  const std::string message = "varnok: the report cannot be written to standard output: ";
  struct Case {
    std::vector<std::string> args;
  };
  // /dev/full can be opened, but each write to it fails for lack of space. The cases cover the
  // ways of printing: file lines, JSON, a summary on its own and the help text. --into stands
  // before --in-place, so the copy is still made from a purchased song.
  const Case cases[] = {{{"--check", "lib/clean.m4a"}},  {{"--check", "--json", "lib"}},
                        {{"--check", "--quiet", "lib"}}, {{"--into", "out", "lib"}},
                        {{"--in-place", "lib"}},         {{"--help"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const Result r = run(c.args, dir, {.stdoutTo = "/dev/full"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, message.size()), message) << r.err;
    // The first newline is also the last character, so the message is one line and nothing follows
    // it.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
  }
  // What was done stays done: the copies are there, the file in place is scrubbed.
  EXPECT_EQ(readFile(dir / "out/lib/buy.m4a").size(), song(10, true).size() - std::stoul(saved()));
  EXPECT_EQ(readFile(dir / "lib/buy.m4a"), expectedPatch(song(10, true), dir));
  // A reader that goes away is the same loss.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  // With the reading end closed before the run, a write to the pipe cannot succeed. The tool opens
  // the other end through its own descriptor table, which it inherits. Status 2 with the message
  // also shows that it was not ended by SIGPIPE, the default action for such a write.
  close(pipeEnds[0]);
  const std::string writeEnd = "/proc/self/fd/" + std::to_string(pipeEnds[1]);
  const Result gone = run({"--check", "lib"}, dir, {.stdoutTo = writeEnd});
  close(pipeEnds[1]);
  EXPECT_EQ(gone.status, 2);
  EXPECT_EQ(gone.err.substr(0, message.size()), message) << gone.err;
}

TEST_F(Library, AnOptionWordAsTheOneFileOutputIsAUsageError) {
  writeFile(dir / "song.m4a", song(10, true));
  // The second column is the command the message suggests, built with the input's name where the
  // option takes a path. --jobs, --json and --quiet need a mode beside them, and the suggestion
  // for these uses --check.
  const struct {
    const char* word;
    const char* meant;
  } cases[] = {{"--check", "varnok --check song.m4a"},
               {"--into", "varnok --into DIR song.m4a"},
               {"--in-place", "varnok --in-place song.m4a"},
               {"--jobs", "varnok --check --jobs N song.m4a"},
               {"--json", "varnok --check --json song.m4a"},
               {"--quiet", "varnok --check --quiet song.m4a"},
               {"--help", "varnok --help"},
               {"--version", "varnok --version"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const Result r = run({"song.m4a", c.word}, dir);
    EXPECT_EQ(r.status, 0) << "the one-file form's status";
    EXPECT_NE(r.out.find(std::string("Error: ") + c.word + " is an option, not an output file"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string("\n  ") + c.meant + "\n"), std::string::npos) << r.out;
    // Recursion is a word from the trace of the one-file form, so its absence shows that the
    // arguments were judged before the input was analysed.
    EXPECT_EQ(r.out.find("Recursion"), std::string::npos) << "no file is read";
    EXPECT_FALSE(fs::exists(dir / c.word));
  }
  EXPECT_EQ(readFile(dir / "song.m4a"), song(10, true));
  // Near misses are ordinary output names, and so is the option word reached as ./--into.
  for (const char* name : {"./--into", "--into=x", "--In-place", "-json"}) {
    SCOPED_TRACE(name);
    const Result r = run({"song.m4a", name}, dir);
    // These names differ from an option word by a folder, a suffix, a capital letter or a missing
    // dash. They have to be accepted, so the rule must compare the whole word exactly.
    EXPECT_NE(r.out.find("Conversion successful."), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir / name));
  }
}

// Names that would move the cursor, colour the terminal or split a line, and how a text line
// and the progress line show them.
TEST_F(Library, ControlCharactersInNamesAreEscapedInTextAndKeptInJson) {
  // Some literals are split after an escape, because a hexadecimal escape takes in all the hex
  // digits that follow: the d and e of del would otherwise join the 01. In the shown form, common
  // controls get their letter and others three octal digits, as 0x7f becomes 177. The two-byte
  // form of the control 0x9b is escaped in both bytes; a proper accented letter, a lone 0xe9 and a
  // backslash stay.
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {{"\x1b[31mred.m4a", "\\033[31mred.m4a"},
               {"new\nline.m4a", "new\\nline.m4a"},
               {"\ttab\rreturn\abell.m4a", "\\ttab\\rreturn\\abell.m4a"},
               {"\x01"
                "del\x7f.m4a",
                "\\001del\\177.m4a"},
               {"\x02"
                "csi\xc2\x9b"
                "2J.m4a",
                "\\002csi\\302\\2332J.m4a"},
               {"\x03latin\x9b"
                "2J\xe9.m4a",
                "\\003latin\\2332J\xe9.m4a"},
               {"caf\xc3\xa9 back\\slash.m4a", "caf\xc3\xa9 back\\slash.m4a"}};
  // The walk sorts by the raw bytes, so the map is keyed by the raw name and not by the shown one:
  // the name starting with byte 1 comes first, and the tab before the newline. Sorting the escaped
  // texts would give another order.
  std::map<std::string, std::string> shownByName;  // in the walk's order: the raw names'
  for (const auto& c : cases) {
    writeFile(dir / "lib" / c.name, song(1 << 20, false));
    shownByName[c.name] = c.shown;
  }
  std::vector<std::string> expected;
  for (const auto& [name, shown] : shownByName) expected.push_back("clean lib/" + shown);
  // The first file is held open until the run has written to the terminal: the progress line,
  // drawn while the file is under way.
  RunOptions held = withShim({"VARNOK_SHIM_HOLD=del\x7f.m4a"});
  held.stderrOnPty = true;
  const Result r = run({"--check", "--jobs", "1", "lib"}, dir, held);
  EXPECT_EQ(fileLinesOf(r.out), expected) << r.out;
  // The progress line shows the first file, escaped; the only controls on the terminal are the
  // line's own return and erase.
  EXPECT_NE(r.err.find("lib/\\001del\\177.m4a"), std::string::npos) << r.err;
  // The return and the erase code are what the progress line itself needs, so they are taken out
  // first. Any control character still there would have come from a name. Bytes from 0x80 up are
  // negative where char is signed, hence the test for zero and above.
  std::string rest = std::regex_replace(r.err, std::regex("\r|\x1b\\[K"), "");
  EXPECT_TRUE(std::none_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 0 && c < 0x20) || c == 0x7f;
  })) << r.err;

  std::set<std::string> paths;
  // A control character has to be written as an escape inside JSON, so the lines still split at
  // the right places although one name holds a newline. The parser turns the escape back into the
  // raw character.
  for (const std::string& line : linesOf(run({"--check", "--json", "lib"}, dir).out)) {
    const nlohmann::json o = nlohmann::json::parse(line);
    if (o.contains("path")) paths.insert(o.at("path").get<std::string>());
  }
  EXPECT_EQ(paths.count("lib/new\nline.m4a"), 1u) << "JSON keeps the exact name";
  EXPECT_EQ(paths.count("lib/\x1b[31mred.m4a"), 1u);
}

// What was typed, quoted in the message of a run that cannot start, is shown escaped as a name
// in a file line is: standard error holds no control character but the line breaks.
TEST_F(Library, ControlCharactersInRefusalsAreEscaped) {
  writeFile(dir / "not\nfolder.m4a", song(10, false));
  writeFile(dir / "lib\x1b" / "a.m4a", song(10, false));
  // The three messages quote different things: an unknown option, the output argument and the
  // source folder. Each run ends with status 2 before it touches a file.
  const struct {
    std::vector<std::string> args;
    std::string holds;
  } cases[] = {
      {{"--check", "--frob\x1b[2J", "lib\x1b"}, "--frob\\033[2J"},
      {{"--into", "not\nfolder.m4a", "lib\x1b"}, "--into not\\nfolder.m4a: not a folder\n"},
      {{"--into", "lib\x1b/out\r", "lib\x1b"}, "is inside the folder lib\\033"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holds);
    const Result r = run(c.args, dir);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.holds), std::string::npos) << r.err;
    // The newline is allowed here because the messages themselves consist of lines. The newline in
    // the file's name would get past this test, and is caught by the expected text above, where it
    // is shown as a backslash and an n.
    EXPECT_TRUE(std::none_of(r.err.begin(), r.err.end(), [](char ch) {
      return ch != '\n' && ((ch >= 0 && ch < 0x20) || ch == 0x7f);
    })) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / "lib\x1b" / "out\r"));
}

TEST_F(Library, QuietPrintsOnlyWhatNeedsALook) {
  writeFile(dir / "lib/a.m4a", song(10, true));
  writeFile(dir / "lib/b.m4a", song(10, false));
  writeFile(dir / "lib/c.m4v", join({build::ftyp("M4V "), atom("mdat", zeros(8))}));
  // What counts as worth showing depends on the mode. Purchase data is a finding for a check and
  // is printed; the same song scrubbed in place is a success, and the quiet run below prints no
  // line for it.
  EXPECT_EQ(
      fileLinesOf(run({"--check", "--quiet", "lib"}, dir).out),
      (std::vector<std::string>{"purchase data lib/a.m4a: apID ownr", "refused lib/c.m4v: video"}));
  const Result scrub = run({"--in-place", "--quiet", "lib"}, dir);
  EXPECT_EQ(fileLinesOf(scrub.out), (std::vector<std::string>{"refused lib/c.m4v: video"}));
  // The clean song carries no purchase data: its header times are not a reason to rewrite it.
  EXPECT_EQ(summaryOf(scrub.out), "3 files: 1 scrubbed, 1 unchanged, 1 refused, 0 failed");
  // The song patched by the run before now counts as unchanged along with the clean one. The
  // summary covers every file, whether or not its line was printed.
  EXPECT_EQ(summaryOf(run({"--in-place", "--quiet", "lib"}, dir).out),
            "3 files: 0 scrubbed, 2 unchanged, 1 refused, 0 failed");
}

// --- JSON ------------------------------------------------------------------------------------

TEST_F(Library, JsonObjectsReadBackWithEveryPathExact) {
  // FF and FE cannot occur in UTF-8, so this name has no exact form as a JSON string. The other
  // name is valid but holds quotes and a backslash, which have to be escaped and come back whole
  // from the parser.
  const std::string oddName = "bad\xFF\xFE name.m4a";
  const std::string accented = "caf\xC3\xA9 \"quoted\"\\.m4a";
  writeFile(dir / "lib" / oddName, song(10, true));
  writeFile(dir / "lib" / accented, song(10, false));
  writeFile(dir / "lib/video.m4v", join({build::ftyp("M4V "), atom("mdat", zeros(8))}));

  for (const char* mode : {"--check", "--into"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args = {mode, "lib", "--json"};
    // --into takes its folder as the next word, so that has to stand right behind the option.
    if (std::string(mode) == "--into") args.insert(args.begin() + 1, "out");
    const Result r = run(args, dir);
    std::vector<nlohmann::json> objects;
    for (const std::string& line : linesOf(r.out)) objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(objects.size(), 4u) << r.out;
    std::map<std::string, nlohmann::json> byPath;
    for (std::size_t i = 0; i < 3; ++i) {
      const nlohmann::json& o = objects[i];
      std::string path = o.at("path").get<std::string>();
      if (o.contains("path_bytes")) {
        // The exact bytes, two hexadecimal digits each.
        const std::string hex = o.at("path_bytes").get<std::string>();
        // When the bytes are given, the path is rebuilt from them, and the readable one is checked
        // on its own: each bad byte has become the replacement character, EF BF BD in UTF-8. Both
        // kinds of names thus end up in the map under their exact bytes.
        path.clear();
        for (std::size_t k = 0; k < hex.size(); k += 2) {
          path += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
        }
        EXPECT_EQ(o.at("path").get<std::string>(), "lib/bad\xEF\xBF\xBD\xEF\xBF\xBD name.m4a");
      }
      byPath[path] = o;
    }
    ASSERT_EQ(byPath.count("lib/" + oddName), 1u);
    ASSERT_EQ(byPath.count("lib/" + accented), 1u);
    const nlohmann::json& odd = byPath["lib/" + oddName];
    const nlohmann::json& video = byPath["lib/video.m4v"];
    EXPECT_EQ(odd.at("types"), nlohmann::json::array({"apID", "ownr"}));
    EXPECT_EQ(odd.at("bytes_before").get<std::uint64_t>(), song(10, true).size());
    EXPECT_EQ(video.at("status"), "refused");
    EXPECT_EQ(video.at("reason"), "video");
    const nlohmann::json& summary = objects[3].at("summary");
    EXPECT_EQ(summary.at("files"), 3);
    EXPECT_EQ(summary.at("refused"), 1);
    EXPECT_EQ(summary.at("interrupted"), false);
    if (std::string(mode) == "--check") {
      EXPECT_EQ(odd.at("status"), "purchase_data");
      EXPECT_EQ(byPath["lib/" + accented].at("status"), "clean");
      EXPECT_EQ(summary.at("purchase_data"), 1);
    } else {
      EXPECT_EQ(odd.at("status"), "scrubbed");
      EXPECT_EQ(odd.at("bytes_after").get<std::uint64_t>(),
                song(10, true).size() - std::stoul(saved()));
      EXPECT_TRUE(video.at("bytes_after").is_null()) << "no copy written";
      // Two digits for each byte of the output's path. The folder name is in it as well, so the
      // field stands for the whole path.
      EXPECT_EQ(odd.at("output_bytes").get<std::string>().size(),
                2 * ("out/lib/" + oddName).size());
      // With --into, the clean song counts as scrubbed too, since its copy was written. The video
      // was refused and makes up the third file of the summary.
      EXPECT_EQ(summary.at("scrubbed"), 2);
    }
  }
}

// --- Progress and jobs -----------------------------------------------------------------------

TEST_F(Library, ProgressOnlyWhenStandardErrorIsATerminal) {
  makeLibrary(dir / "lib", 30, 1 << 20);
  // The two runs write to folders of their own. With a shared one, the second run would find its
  // copies up to date, and the lines compared below would differ.
  const Result onPty = run({"--into", "one", "--jobs", "1", "lib"}, dir, {.stderrOnPty = true});
  const Result piped = run({"--into", "two", "--jobs", "1", "lib"}, dir);
  EXPECT_EQ(piped.err, "") << "never when redirected";
  EXPECT_EQ(fileLinesOf(onPty.out), fileLinesOf(piped.out)) << "standard output is the same";
  // Each drawing starts at the line's start and clears what is left of it; the last erases.
  EXPECT_EQ(onPty.err.substr(0, 1), "\r");
  EXPECT_NE(onPty.err.find(" files  "), std::string::npos) << onPty.err;
  EXPECT_NE(onPty.err.find(" MiB done  "), std::string::npos) << onPty.err;
  EXPECT_EQ(onPty.err.substr(onPty.err.size() - 4), "\r\x1b[K") << "erased at the end";
}

TEST_F(Library, ManyJobsCostNoMoreThanTheCap) {
  // The number modulo 30 chooses the folder, and even numbers are purchased songs, so there are
  // 1500 of each kind. A large number of small files gives many workers something to do.
  for (int i = 0; i < 3000; ++i) {
    writeFile(dir / "lib" / std::to_string(i % 30) / (std::to_string(i) + ".m4a"),
              song(10, i % 2 == 0));
  }
  const Result byDefault = run({"--check", "lib"}, dir);
  const Result many = run({"--check", "--jobs", "4096", "lib"}, dir);
  EXPECT_EQ(many.status, 1);
  EXPECT_EQ(fileLinesOf(many.out), fileLinesOf(byDefault.out));
  EXPECT_EQ(summaryOf(many.out), "3000 files: 1500 purchase data, 1500 clean, 0 refused, 0 failed");
  if (!haveStrace()) GTEST_SKIP() << "no strace: the threads are not counted";
  // The threads started: no more than four per processor (and a sanitizer's own one or two).
  const std::string log = (dir / "clone.log").string();
  // A thread is started by clone or clone3 with the flag CLONE_THREAD, which a new process does
  // not have. Counting that flag in the log leaves out strace's start of the tool.
  const Result traced = run({"-f", "-o", log, "-e", "trace=clone,clone3", VARNOK_BINARY, "--check",
                             "--jobs", "4096", "lib"},
                            dir, {.program = "strace", .environment = tracedEnvironment()});
  EXPECT_EQ(traced.status, 1);
  std::ifstream calls(log);
  unsigned threads = 0;
  for (std::string line; std::getline(calls, line);) {
    threads += line.find("CLONE_THREAD") != std::string::npos ? 1 : 0;
  }
  // The bound follows the machine the test runs on: eight processors allow 32 workers and two
  // more, although 4096 were asked for.
  EXPECT_LE(threads, 4 * std::thread::hardware_concurrency() + 2);
  EXPECT_GE(threads, 1u);
}

// A copy's work is done on its worker alone: media data of 5 MiB, which the one-file form
// copies in two halves on two threads, gets no helper thread in a library run. A copy of the
// files starts as many threads as a check of them, which copies nothing, at each count of
// workers: the check's lines are printed by the workers as its files end, the copy's by the
// thread that walked. (On one processor no helper is started anyway.)
TEST_F(Library, ACopyStartsNoThreadBesideItsWorkers) {
  if (!haveStrace()) GTEST_SKIP() << "no strace: the threads are not counted";
  for (int i = 0; i < 6; ++i) {
    writeFile(dir / "lib" / (std::to_string(i) + ".m4a"),
              song(5 << 20, true, false, static_cast<std::uint8_t>(i)));
  }
  const std::string log = (dir / "clone.log").string();
  // Runs the tool under strace with the given arguments and returns the number of threads it
  // started. The expected status differs between the uses: a check finds purchase data and ends
  // with 1, while a copy that succeeds ends with 0.
  const auto threadsOf = [&](std::vector<std::string> arguments, int status) {
    arguments.insert(arguments.begin(),
                     {"-f", "-o", log, "-e", "trace=clone,clone3", VARNOK_BINARY});
    const Result traced =
        run(arguments, dir, {.program = "strace", .environment = tracedEnvironment()});
    EXPECT_EQ(traced.status, status) << traced.err;
    std::ifstream calls(log);
    unsigned threads = 0;
    for (std::string line; std::getline(calls, line);) {
      threads += line.find("CLONE_THREAD") != std::string::npos ? 1 : 0;
    }
    return threads;
  };
  for (const std::string jobs : {"1", "3"}) {
    SCOPED_TRACE("--jobs " + jobs);
    const unsigned checking = threadsOf({"--check", "--jobs", jobs, "lib"}, 1);
    // The folder's name contains the number of jobs, so the second round does not find the copies
    // of the first, which would leave it with nothing to copy. The count of six below confirms
    // that the work was done.
    const unsigned copying = threadsOf({"--into", "out" + jobs, "--jobs", jobs, "lib"}, 0);
    EXPECT_GE(checking, static_cast<unsigned>(std::stoul(jobs)));
    EXPECT_EQ(copying, checking);
    EXPECT_EQ(treeOf(dir / ("out" + jobs) / "lib").size(), 6u);
  }
}

TEST_F(Library, UnderAnAddressSpaceLimitEveryFileIsALineOrTheRunIsRefused) {
  // The sanitizers reserve a very large range of addresses when the program starts, far beyond the
  // limits used here.
  if (varnok::kAddressSanitizer || varnok::kThreadSanitizer) {
    GTEST_SKIP() << "the sanitizers cannot start under an address-space limit";
  }
  // Every purchased file is this one song, and the patch leaves each as `patched`.
  const Blob purchased = song(10, true);
  // One model serves for all the purchased files because they are made with the same size and
  // seed. Making a trace for each of them would take thousands of extra runs.
  const Blob patched = expectedPatch(purchased, dir);
  ASSERT_NE(patched, purchased);
  std::map<std::string, Blob> old;
  for (int i = 0; i < 20000; ++i) {
    const std::string name = std::to_string(i % 100) + "/" + std::to_string(i) + ".m4a";
    old[name] = song(10, i % 2 == 0);
    writeFile(dir / "lib" / name, old[name]);
  }
  struct Case {
    const char* mode;
    unsigned mebibytes;
    bool wholeRun;  // enough for every file: no file may fail
  };
  // The checks come first, as they change nothing. The in-place run under 40 MiB may patch some
  // files or none, and the last one under 400 MiB has to complete the rest, so the order of these
  // two matters.
  const Case cases[] = {{"--check", 16, false},    {"--check", 24, false},   {"--check", 40, false},
                        {"--check", 64, false},    {"--check", 400, true},   {"--check", 900, true},
                        {"--in-place", 40, false}, {"--in-place", 400, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " under " + std::to_string(c.mebibytes) + " MiB");
    // prlimit sets the limit and then becomes the tool. It wants bytes, so 40 MiB is passed as
    // 41943040. Fifteen jobs add to the demand, since each thread needs addresses for its stack.
    const Result r = run({"--as=" + std::to_string(std::uint64_t{c.mebibytes} << 20), VARNOK_BINARY,
                          c.mode, "--jobs", "15", "lib"},
                         dir, {.program = "prlimit"});
    // Too little memory may end in two ways, both accepted under the small limits: the run is
    // refused as a whole, with one message and no report, or it goes through and reports each
    // file, some of them perhaps as failed.
    if (r.status == 2) {
      // Refused before anything started.
      EXPECT_FALSE(c.wholeRun);
      EXPECT_EQ(r.err, "varnok: out of memory\n");
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
      EXPECT_EQ(r.err, "");
      const std::vector<std::string> lines = fileLinesOf(r.out);
      EXPECT_EQ(lines.size(), old.size()) << "every file a line";
      std::size_t failed = 0;
      for (const std::string& line : lines) {
        if (line.rfind("failed ", 0) != 0) continue;
        ++failed;
        // The ending compared is 15 characters long, from the colon on. A failure for another
        // reason would not be an effect of the limit and fails the test.
        EXPECT_EQ(line.substr(line.size() - 15), ": out of memory") << line;
      }
      if (c.wholeRun) {
        EXPECT_EQ(failed, 0u);
      }
      // The number in the summary has to agree with the lines counted here, zero included.
      EXPECT_NE(summaryOf(r.out).find(std::to_string(failed) + " failed"), std::string::npos);
    }
    // Each file is as it was or, in place, patched whole (every one of them when memory
    // sufficed), and nothing else is left in the library.
    const std::map<std::string, Blob> now = treeOf(dir / "lib");
    ASSERT_EQ(now.size(), old.size());
    const bool inPlace = std::string(c.mode) == "--in-place";
    for (const auto& [name, bytes] : old) {
      const auto it = now.find(name);
      ASSERT_NE(it, now.end()) << name;
      // A clean song has the same bytes before and after a patch, so only the purchased ones have
      // a second form they may take.
      const Blob& scrubbed = bytes == purchased ? patched : bytes;
      if (inPlace && c.wholeRun) {
        EXPECT_EQ(it->second, scrubbed) << name;
      } else {
        // Under a small limit either state is accepted for an in-place run, but nothing between
        // the two. After a check only the old bytes will do.
        EXPECT_TRUE(it->second == bytes || (inPlace && it->second == scrubbed)) << name;
      }
    }
  }
}

TEST_F(Library, OneJobAndEightGiveTheSameResults) {
  std::map<std::string, Blob> files = makeLibrary(dir / "lib", 40, 20000);
  writeFile(dir / "lib/a/video.m4v", join({build::ftyp("M4V "), atom("mdat", zeros(8))}));
  // The fixtures are added to the generated songs so that other layouts also pass through the
  // workers. co64 is among them to be refused by both runs, which puts a refusal between the
  // copies.
  for (const char* name :
       {"alac.m4a", "sample.m4a", "tail_moov.m4a", "two_tracks.m4a", "co64.m4a"}) {
    writeFile(dir / "lib/real" / name, fixture(name));
  }
  const Result one = run({"--into", "one", "--jobs", "1", "lib"}, dir);
  const Result eight = run({"--into", "eight", "--jobs", "8", "lib"}, dir);
  EXPECT_EQ(eight.err, "") << "nothing on standard error (a sanitizer's report included)";
  EXPECT_EQ(eight.status, 1) << "the video and co64 refused";
  EXPECT_EQ(fileLinesOf(one.out), fileLinesOf(eight.out));
  EXPECT_EQ(summaryOf(one.out), summaryOf(eight.out));
  // treeOf() gives paths relative to its root, so the different names of the two output folders do
  // not count, and one comparison covers the set of files and their bytes.
  EXPECT_EQ(treeOf(dir / "one"), treeOf(dir / "eight"));
  EXPECT_EQ(fileLinesOf(run({"--check", "--jobs", "1", "lib"}, dir).out),
            fileLinesOf(run({"--check", "--jobs", "8", "lib"}, dir).out));
  // The copies of the real files are what the two-argument form writes.
  for (const char* name : {"alac.m4a", "sample.m4a", "tail_moov.m4a", "two_tracks.m4a"}) {
    SCOPED_TRACE(name);
    // The output of the round before is removed, so that the comparison below cannot be made
    // against the copy of another file.
    fs::remove(dir / "reference.m4a");
    run({std::string("lib/real/") + name, "reference.m4a"}, dir);
    EXPECT_EQ(readFile(dir / "eight/lib/real" / name), readFile(dir / "reference.m4a"));
  }
}

}  // namespace
