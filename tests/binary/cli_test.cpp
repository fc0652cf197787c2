// The real binary, run as a user runs it: whole standard output compared with golden texts,
// refusals, file-system faults, and the overwrite prompt answered on a real pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/atom_builder.h"
#include "tests/support/golden.h"
#include "tests/support/leftover_files.h"
#include "tests/support/run_binary.h"

namespace {

namespace fs = std::filesystem;
using binary::argvOf;
using binary::Result;
using binary::run;
using build::Blob;

const std::string kBanner =
    "\nVARNOK v1.0 beta 1, build 20070701\n"
    "Removes Personally Identifiable Information from DRM-free M4A files.\n"
    "100% DMCA Compliant. See documentation.\n\n";
// This note follows the banner only once the input has been opened and accepted in size; the
// errors about a missing or too large file are expected without it.
const std::string kInfoHead =
    "NOTE: No output file specified; nothing will be created or changed.\n";
// The heading is printed before the file type is judged, so the refusals of a wrong type come
// after it.
const std::string kHeading =
    "Recursion   Byte Pos\n"
    "{lvl:loop}   In/Out     Current atom name and info\n"
    "==========  ==========  ======================================================\n";

// Reads to the end of the stream. On a pipe that end comes once no process holds the writing side
// any more, so the caller must close its own copy first. An interrupted read is tried again; any
// other error returns what has been read so far.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// A file that cannot be opened reads as empty, just like an empty one. Where the difference
// matters, a test must ask fs::exists or check for an empty result itself.
Blob readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Blob(std::istreambuf_iterator<char>(in), {});
}

// An existing file is replaced. The stream is a temporary, closed at the end of the statement, so
// the bytes are in the file before the tool is started.
void writeFile(const fs::path& p, const Blob& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Gives each test a fresh directory of its own with the example file in it; the tool is run from
// there, so the paths in the tests and in the expected messages are relative.
class Cli : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/varnok-cli-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    writeFile(dir / "example.m4a", build::exampleFile());
  }
  void TearDown() override {
    // Cleaning up uses the overloads that report errors instead of throwing. The permissions come
    // first, since a directory without write permission could not be emptied.
    std::error_code ignored;
    fs::permissions(dir, fs::perms::owner_all, ignored);
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
};

TEST_F(Cli, ExampleFileInformationModeGolden) {
  const Result r = run({"example.m4a"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  golden::expectMatches("example_info.txt", r.out);
  EXPECT_EQ(readFile(dir / "example.m4a"), build::exampleFile());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "nothing created";
}

TEST_F(Cli, ExampleFileOutputModeGolden) {
  const Result r = run({"example.m4a", "clean.m4a"}, dir);
  EXPECT_EQ(r.status, 0);
  golden::expectMatches("example_output.txt", r.out);
  // The example has 256 bytes, and 256 - 31 = 225 remain; the tool's closing message in other
  // tests names the same two numbers.
  EXPECT_EQ(readFile(dir / "clean.m4a").size(), 225u);
  EXPECT_EQ(readFile(dir / "example.m4a"), build::exampleFile());
}

TEST_F(Cli, ShippedSampleGolden) {
  fs::copy_file(fs::path(FIXTURES_DIR) / "sample.m4a", dir / "sample.m4a");
  const Result info = run({"sample.m4a"}, dir);
  golden::expectMatches("sample_info.txt", info.out);
  const Result out = run({"sample.m4a", "clean.m4a"}, dir);
  golden::expectMatches("sample_output.txt", out.out);
}

TEST_F(Cli, UsageAndRefusals) {
  writeFile(dir / "protected.m4p",
            build::join({build::ftyp("M4P "), build::atom("mdat", build::zeros(8))}));
  writeFile(dir / "video.m4v",
            build::join({build::ftyp("M4V "), build::atom("mdat", build::zeros(8))}));
  // The length is given because the text contains zero bytes, at the first of which a plain C
  // string would end.
  writeFile(dir / "song.mp3", build::text(std::string("ID3\x03\0\0\0\0\0\0\xFF\xFB\x90\x64", 14)));
  // The literal is split after \x0b because the f of ftyp is a hex digit and would be taken into
  // the escape. Four size bytes and "ftypM4" make 10, two short of a full brand.
  writeFile(dir / "short.m4a", build::text(std::string("\0\0\0\x0b"
                                                       "ftypM4",
                                                       10)));
  const std::string usage =
      "Usage: VARNOK  <input.m4a>  [<output.m4a>]\n"
      "Will NOT overwrite input. Runs in \"info only\" mode if no output file specified.\n";
  const std::string info = kInfoHead + "Info Mode: Will analyze ";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The 44 bytes are 28 of ftyp and 16 of mdat. The last case names an output, so its text has
  // neither the note nor "Info Mode".
  const Case cases[] = {
      {{}, kBanner + usage},
      {{"a", "b", "c"}, kBanner + usage},
      {{"missing.m4a"},
       kBanner + "Error: Unable to open input file missing.m4a: No such file or directory\n\n"},
      {{"protected.m4p"},
       kBanner + info + "44 bytes now...\n\n" + kHeading +
           "File is DRM protected; such files are not supported.\n"},
      {{"video.m4v"},
       kBanner + info + "44 bytes now...\n\n" + kHeading +
           "File is video - such files are not yet supported in this release.\n"},
      {{"song.mp3"},
       kBanner + info + "14 bytes now...\n\n" + kHeading + "Not a valid M4A file, aborting."},
      {{"short.m4a"},
       kBanner + info + "10 bytes now...\n\n" + kHeading + "Not a valid M4A file, aborting."},
      {{"protected.m4p", "out.m4a"},
       kBanner + "Will process 44 bytes now...\n\n" + kHeading +
           "File is DRM protected; such files are not supported.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
    const Result r = run(c.args, dir);
    // Refusals and usage errors end with status 0 as well, so the outcome can be told from the
    // text alone.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(readFile(dir / "out.m4a").size(), 0u) << "refused: the created output stays empty";
}

TEST_F(Cli, SizeLimitIsExactly256MiB) {
  // Sparse files: a valid M4A of exactly the limit, with its media data mostly holes, and one
  // byte more.
  const Blob moov = build::atom("moov", {build::stco({28 + 32 + 8})});
  // The media atom is written as a bare header whose size already counts its content. resize_file
  // then supplies that content as holes, so the test need not hold a quarter of a gigabyte in
  // memory to build the file.
  const Blob head = build::join({build::ftyp("M4A "), build::atom("apID", Blob{}), moov,
                                 build::be32(268435456u - 28 - 8 - 32), build::text("mdat")});
  for (std::uint64_t size : {268435456ull, 268435457ull}) {
    writeFile(dir / "big.m4a", head);
    fs::resize_file(dir / "big.m4a", size);
    const Result r = run({"big.m4a"}, dir);
    EXPECT_EQ(r.status, 0);
    if (size == 268435456ull) {
      // "Analysis complete." and its line break are 19 characters.
      EXPECT_EQ(r.out.substr(r.out.size() - 19), "Analysis complete.\n");
      EXPECT_NE(r.out.find("[mdat] size = 268435388"), std::string::npos);
      // The empty apID is just an 8-byte header, so dropping it takes the file from 268435456 to
      // 268435448 bytes.
      const Result out = run({"big.m4a", "clean.m4a"}, dir);
      EXPECT_NE(out.out.find("268435448 bytes written (8 bytes saved). Conversion successful.\n"),
                std::string::npos)
          << out.out;
      EXPECT_EQ(fs::file_size(dir / "clean.m4a"), 268435448u);
      fs::remove(dir / "clean.m4a");
    } else {
      EXPECT_EQ(r.out, kBanner + "Error: Input file exceeds maximum supported length of 256 MB");
    }
  }
}

// A FIFO without a writer would block an ordinary open for reading, so the time of the run is
// checked as well as its text. The output must not exist afterwards, which shows that the input is
// judged before the output is created.
TEST_F(Cli, InputsThatAreNotRegularFiles) {
  ASSERT_EQ(mkfifo((dir / "fifo.m4a").c_str(), 0600), 0);
  fs::create_directory(dir / "folder.m4a");
  struct Case {
    std::string path;
    std::string out;
  };
  // The folder is reported as failing to open, while the FIFO and the device get past that step
  // and are turned down when the size is asked for. Hence the two different messages.
  const Case cases[] = {
      {"folder.m4a", "Error: Unable to open input file folder.m4a: Is a directory\n\n"},
      {"fifo.m4a",
       "Error: Unable to determine filesize of input file fifo.m4a: Not a regular file\n\n"},
      {"/dev/null",
       "Error: Unable to determine filesize of input file /dev/null: Not a regular file\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    const Result r = run({c.path, "out.m4a"}, dir);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "never hangs";
    EXPECT_EQ(r.out, kBanner + c.out);
    EXPECT_FALSE(fs::exists(dir / "out.m4a"));
  }
}

TEST_F(Cli, OutputThatCannotBeCreated) {
  const Result missing = run({"example.m4a", "no/such/dir/out.m4a"}, dir);
  EXPECT_EQ(missing.out,
            kBanner + "\nUnable to create output file: No such file or directory\nexiting...\n");
  ASSERT_EQ(mkfifo((dir / "pipe.m4a").c_str(), 0600), 0);
  // An existing FIFO without a reader: the prompt (no terminal: No) and never a hang.
  const Result fifo = run({"example.m4a", "pipe.m4a"}, dir);
  EXPECT_EQ(fifo.out,
            kBanner + "\nOutput file pipe.m4a already exists - Overwrite? (y/N):exiting...\n");
  EXPECT_EQ(fifo.err, "\n") << "no terminal, no key: only the line break is echoed";
}

// A flock lock belongs to the open file description, so the exclusive lock taken here conflicts
// with the tool's own open of the same file. Closing the descriptor releases it.
TEST_F(Cli, InputHeldByAnotherRun) {
  const int fd = open((dir / "example.m4a").c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const Result r = run({"example.m4a"}, dir);
  close(fd);
  EXPECT_EQ(r.out, kBanner +
                       "Error: Unable to open input file example.m4a: The file is in use by "
                       "another process\n\n");
}

TEST_F(Cli, PathsArePrintedAsGiven) {
  // The second name is not valid UTF-8. It must come out byte for byte, with nothing replaced or
  // escaped.
  const std::string names[] = {"caf\xC3\xA9.m4a", "bad\xFF\xFE.m4a"};
  for (const std::string& name : names) {
    const Result r = run({"example.m4a", name}, dir);
    EXPECT_NE(
        r.out.find("Output file \"" + name + "\" has all personally identifiable data removed.\n"),
        std::string::npos);
    EXPECT_EQ(readFile(dir / name).size(), 225u);
  }
}

// --- The overwrite prompt on a real pseudo-terminal ---------------------------------------

struct PtyRun {
  std::string screen;  // what the terminal showed: standard output and the tool's echo
  std::string err;     // standard error, kept apart
  int status = -1;
  std::string modeBefore, modeAfter;  // the terminal's mode around the run
};

// The mode is taken as raw bytes so that two of them can be compared with ==. Zeroing the struct
// first keeps stray padding bytes from making equal modes look different.
std::string modeOf(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return std::string(reinterpret_cast<const char*>(&t), sizeof t);
}

// Reads from `fd` until `text` has appeared in `seen` or 5 seconds have passed.
bool waitFor(int fd, std::string& seen, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The whole of `seen` is searched on each turn, so a text split over two reads is still found,
  // and one that arrived in an earlier call counts at once.
  while (seen.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Waiting in steps of 100 ms lets the deadline be checked even when nothing arrives.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buffer[1024];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      // Nothing more will come: a pipe returns 0 at its end, and on Linux the master of a
      // pseudo-terminal fails with EIO once the other side is closed.
      if (n <= 0) return seen.find(text) != std::string::npos;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return true;
}

// Reads the file at `path` until `text` has appeared in it or 5 seconds have passed.
bool waitForFile(const fs::path& path, const std::string& text) {
  // poll does not wait for a regular file to grow, so the file is read afresh every 20 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    const Blob bytes = readFile(path);
    if (std::string(bytes.begin(), bytes.end()).find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

// True once process `pid` is blocked reading one byte (the prompt's key read: its terminal in
// raw mode and the handlers that put the mode back in place); false once it has ended, or after
// 10 s.
bool waitUntilReadingAKey(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    // With WNOHANG, waitid returns 0 even when the child is still running and leaves si_pid at
    // zero, so the comparison of si_pid is what tells that it has ended. WNOWAIT leaves the ended
    // child in place for the waitpid that collects its status later.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return false;
    }
    // "NUMBER ARG1 ARG2 ARG3 ...": the system call it is blocked in, and its arguments.
    std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
    // While the process is running rather than blocked, the file holds a word instead of a number;
    // the extraction then fails and the loop looks again.
    long number = -1;
    std::string fd, buffer, count;
    // The third argument of read is the byte count, so "0x1" picks out a read of a single key and
    // not a larger read of the input file.
    if (call >> number >> fd >> buffer >> count && number == SYS_read && count == "0x1") {
      return true;
    }
    usleep(1000);
  }
  return false;
}

// Tests set these by designated initialisers, which C++ accepts only in the order of declaration,
// so moving a field can break their callers.
struct PtyOptions {
  std::string typeAhead;            // typed before the prompt shows
  std::string keys;                 // typed once the prompt shows (after the signal, if any)
  const char* stdinFrom = nullptr;  // redirect standard input from this file
  int signal = 0;                   // sent once the prompt shows
  bool stdoutToPipe = false;        // standard output a pipe, as in `varnok a b | tee log`
  std::vector<int> ignored;         // signals ignored when the run begins, as `nohup` leaves them
  const char* stdoutTo = nullptr;   // standard output to this file in `dir`, as `> file` does
  const char* stderrTo = nullptr;   // standard error to this file in `dir`, as `2> file` does
  bool outputToTerminal = false;    // the last argument replaced by the terminal's own path
};

// Runs the tool in a child whose terminal is a new pseudo-terminal. The parent notes the
// terminal's mode, lets the child start, waits for the prompt, sends the signal and the keys if
// there are any, then collects the status and what is left of the output. If the prompt does not
// show in time, neither signal nor keys are sent.
PtyRun runOnPty(std::vector<std::string> args, const fs::path& dir, const PtyOptions& o) {
  int err[2], out[2], go[2];
  EXPECT_EQ(pipe(err), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(go), 0);
  // The pointers lead into the strings of `args`, so that vector must stay alive and unchanged
  // until execv.
  std::vector<char*> argv = argvOf(args);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // The tool starts only once the terminal's mode before the run has been taken.
    close(go[1]);
    char ready = 0;
    // The child is held here until the parent has read the mode and written one byte. If the pipe
    // closes without it, the child gives up with 127.
    if (read(go[0], &ready, 1) != 1) _exit(127);
    close(go[0]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    // The list ends with the null pointer that execv needs, so the last real argument is the one
    // before it.
    if (o.outputToTerminal) argv[argv.size() - 2] = ttyname(0);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);  // the signals that dump a core leave none behind
    // An ignored signal stays ignored across execv, whereas a handler would be reset to the
    // default.
    for (const int sig : o.ignored) signal(sig, SIG_IGN);
    // Standard error goes to its pipe first; a file asked for in stderrTo then takes its place, so
    // the order of these lines matters.
    dup2(err[1], 2);
    if (o.stdoutToPipe) dup2(out[1], 1);
    if (o.stdoutTo != nullptr) dup2(open(o.stdoutTo, O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    if (o.stderrTo != nullptr) dup2(open(o.stderrTo, O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    if (o.stdinFrom != nullptr) dup2(open(o.stdinFrom, O_RDONLY), 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent gives up its writing ends, or reading the pipes later would not come to an end.
  close(err[1]);
  close(out[1]);
  close(go[0]);
  PtyRun r;
  r.modeBefore = modeOf(master);
  EXPECT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  const int screen = o.stdoutToPipe ? out[0] : master;
  if (!o.typeAhead.empty()) {
    EXPECT_EQ(write(master, o.typeAhead.data(), o.typeAhead.size()),
              static_cast<ssize_t>(o.typeAhead.size()));
  }
  const bool prompted = o.stdoutTo != nullptr ? waitForFile(dir / o.stdoutTo, "Overwrite? (y/N):")
                                              : waitFor(screen, r.screen, "Overwrite? (y/N):");
  if (prompted && o.signal != 0) {
    EXPECT_TRUE(waitUntilReadingAKey(pid)) << "the prompt waits for its key";
    kill(pid, o.signal);
    // A signal that ends the run: the key comes after the end, so none can be read before it.
    if (std::find(o.ignored.begin(), o.ignored.end(), o.signal) == o.ignored.end()) {
      siginfo_t info{};
      // Waits for the end without collecting the child, which waitpid below still has to do.
      waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
  }
  if (prompted && !o.keys.empty()) {
    // Typed once the key is read in the terminal's raw mode (after a signal that leaves the
    // run going, read again): never into the line discipline's echo before it.
    waitUntilReadingAKey(pid);
    EXPECT_EQ(write(master, o.keys.data(), o.keys.size()), static_cast<ssize_t>(o.keys.size()));
  }
  int status = 0;
  // What the tool prints after the prompt is read only once it has ended, so it must fit into the
  // buffer of the terminal or pipe; a longer text would block the tool in its write and this wait
  // with it.
  waitpid(pid, &status, 0);
  // The text sought is one the tool does not print, so the call reads until the stream ends or the
  // time is up.
  waitFor(screen, r.screen, "\x01never");  // drain what is left
  r.modeAfter = modeOf(master);
  r.err = readAll(err[0]);
  close(err[0]);
  close(out[0]);
  close(master);
  // Death by a signal is turned into 128 plus its number, as shells report it: SIGTERM, 15, gives
  // 143.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// `echo` is what the tool is expected to write to standard error for the key, and `replaced` tells
// whether the old file gives way.
struct Answer {
  const char* name;
  std::string keys;
  std::string echo;
  bool replaced;
};

// One character answers, and its bytes are echoed with a line break. The lead byte C3 promises two
// bytes and F0 four, so those are read whole. E9 would lead three, but x cannot continue it, so E9
// is echoed alone. Of the arrow key's sequence just the first byte, the escape, is taken. Anything
// but y or Y counts as No.
TEST_F(Cli, OverwritePromptAnswers) {
  const Answer answers[] = {
      {"n", "n", "n\n", false},
      {"Enter", "\r", "\r\n", false},
      {"y", "y", "y\n", true},
      {"Y", "Y", "Y\n", true},
      {"Ctrl+C", "\x03", "\x03\n", false},
      {"an arrow key", "\x1b[A", "\x1b\n", false},
      {"a letter beyond ASCII, echoed whole", "\xC3\xA9", "\xC3\xA9\n", false},
      {"a character of four bytes", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5\n", false},
      {"a Latin-1 byte, no UTF-8 after it", "\xE9x", "\xE9\n", false},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    // Written again for each answer, since a y has replaced it.
    writeFile(dir / "out.m4a", build::text("old contents"));
    const PtyRun r = runOnPty({"example.m4a", "out.m4a"}, dir, {.keys = a.keys});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, a.echo);
    // Keys are echoed on standard error, which is a separate pipe here. Had they shown up on the
    // screen, the terminal itself would have echoed them.
    EXPECT_EQ(r.screen.find("(y/N):" + a.keys), std::string::npos)
        << "the terminal does not echo the key";
    EXPECT_EQ(r.modeAfter, r.modeBefore) << "terminal mode restored";
    if (a.replaced) {
      EXPECT_EQ(readFile(dir / "out.m4a").size(), 225u);
      EXPECT_NE(r.screen.find("Conversion successful."), std::string::npos);
    } else {
      EXPECT_EQ(readFile(dir / "out.m4a"), build::text("old contents"));
      // The tool writes \n, which the terminal shows as \r\n; texts read from a pipe or a file
      // keep the plain \n.
      EXPECT_NE(r.screen.find("Overwrite? (y/N):exiting...\r\n"), std::string::npos) << r.screen;
    }
  }
}

// Standard input offers nothing but y, while n is typed on the terminal. The n in the echo and the
// untouched file show that the terminal is asked, wherever standard input comes from.
TEST_F(Cli, RedirectedInputNeverAnswers) {
  writeFile(dir / "yes.txt", build::text("yyyy\n"));
  writeFile(dir / "out.m4a", build::text("old"));
  const PtyRun r = runOnPty({"example.m4a", "out.m4a"}, dir,
                            {.keys = "n", .stdinFrom = (dir / "yes.txt").c_str()});
  EXPECT_EQ(r.err, "n\n");
  EXPECT_EQ(readFile(dir / "out.m4a"), build::text("old"));
}

// The y is typed without Enter before the prompt is up. It must survive the switch to raw mode, so
// that switch must not discard waiting input, as TCSAFLUSH would.
TEST_F(Cli, KeyTypedAheadAnswers) {
  writeFile(dir / "out.m4a", build::text("old"));
  const PtyRun r = runOnPty({"example.m4a", "out.m4a"}, dir, {.typeAhead = "y"});
  EXPECT_EQ(r.err, "y\n");
  EXPECT_EQ(readFile(dir / "out.m4a").size(), 225u);
}

// A symbolic link, a hard link and another spelling all lead to the same file, which a comparison
// of path names would miss. The refusal has to come after the consent but before the output is
// emptied, because that would destroy the input.
TEST_F(Cli, OutputNamingTheInputIsRefused) {
  fs::create_symlink("example.m4a", dir / "link.m4a");
  fs::create_hard_link(dir / "example.m4a", dir / "hard.m4a");
  for (const char* output : {"example.m4a", "link.m4a", "hard.m4a", "./example.m4a"}) {
    SCOPED_TRACE(output);
    const PtyRun r = runOnPty({"example.m4a", output}, dir, {.keys = "Y"});
    EXPECT_NE(
        r.screen.find(std::string("Output file ") + output + " already exists - Overwrite? (y/N):"),
        std::string::npos);
    EXPECT_NE(r.screen.find("\r\nUnable to overwrite output file: The file is in use by another "
                            "process\r\nexiting...\r\n"),
              std::string::npos)
        << r.screen;
    EXPECT_EQ(readFile(dir / "example.m4a"), build::exampleFile()) << "input unchanged";
  }
}

// Standard output to a pipe is normally buffered in full, and the prompt does not end in a line
// break, so it shows in time only if it is flushed before the key is read. The next message
// follows it on the same line because the echo went to standard error.
TEST_F(Cli, PromptShowsWhenStandardOutputIsAPipe) {
  writeFile(dir / "out.m4a", build::text("old"));
  const PtyRun r = runOnPty({"example.m4a", "out.m4a"}, dir, {.keys = "y", .stdoutToPipe = true});
  EXPECT_NE(r.screen.find("Overwrite? (y/N):Will process 256 bytes now...\n"), std::string::npos)
      << r.screen;
  EXPECT_EQ(r.err, "y\n");
  EXPECT_EQ(readFile(dir / "out.m4a").size(), 225u);
}

// Opening a FIFO for writing without a reader either blocks or, with O_NONBLOCK, fails with ENXIO,
// whose text is the one expected here. A blocking open would hang the test.
TEST_F(Cli, ExistingFifoWithoutReaderIsRefusedOnConsent) {
  ASSERT_EQ(mkfifo((dir / "pipe.m4a").c_str(), 0600), 0);
  const PtyRun r = runOnPty({"example.m4a", "pipe.m4a"}, dir, {.keys = "y"});
  EXPECT_NE(r.screen.find(
                "\r\nUnable to overwrite output file: No such device or address\r\nexiting...\r\n"),
            std::string::npos)
      << r.screen;
}

// A directory counts as an existing output, so the question is asked first, and the error comes
// when the consent is acted upon.
TEST_F(Cli, OutputPathThatIsADirectory) {
  fs::create_directory(dir / "folder");
  const PtyRun r = runOnPty({"example.m4a", "folder"}, dir, {.keys = "y"});
  EXPECT_NE(r.screen.find("Output file folder already exists - Overwrite? (y/N):\r\nUnable to "
                          "overwrite output file: "
                          "Is a directory\r\nexiting...\r\n"),
            std::string::npos)
      << r.screen;
}

TEST_F(Cli, SecondRunOnTheSameInputIsRefused) {
  // The first run waits at the prompt, holding its input; a second run on it is refused.
  writeFile(dir / "out.m4a", build::text("old"));
  std::vector<std::string> args{"example.m4a", "out.m4a"};
  std::vector<char*> argv = argvOf(args);
  int master = -1;
  const pid_t first = forkpty(&master, nullptr, nullptr, nullptr);
  // The child is started by hand because runOnPty returns only when its run has ended, and here a
  // second run must happen while the first still waits.
  if (first == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string screen;
  ASSERT_TRUE(waitFor(master, screen, "Overwrite? (y/N):"));
  const Result second = run({"example.m4a"}, dir);
  EXPECT_EQ(second.out, kBanner +
                            "Error: Unable to open input file example.m4a: The file is in use by "
                            "another process\n\n");
  ASSERT_EQ(write(master, "n", 1), 1);
  int status = 0;
  waitpid(first, &status, 0);
  close(master);
  // The beginning of the output is enough: the note after the banner shows that the input could be
  // opened.
  EXPECT_EQ(run({"example.m4a"}, dir).out.substr(0, kBanner.size() + kInfoHead.size()),
            kBanner + kInfoHead)
      << "free again once the first run ended";
}

// /dev/full fails each write with ENOSPC. It exists already, so the prompt has to be answered
// first.
TEST_F(Cli, FullDiskReportsTheWriteError) {
  const PtyRun r = runOnPty({"example.m4a", "/dev/full"}, dir, {.keys = "y"});
  EXPECT_NE(r.screen.find("Writing output file...\r\nError writing output file /dev/full:No space "
                          "left on device\r\n"),
            std::string::npos)
      << r.screen;
}

struct PromptSignal {
  int signal;
  bool ignoredBefore;  // ignored when the run began (`nohup`, `trap '' HUP`, `sh -c 'varnok &'`)
};

// A signal at the prompt that ends the run puts the terminal's mode back first and ends it as
// the signal does; one that was ignored when the run began stays ignored, and the key answers.
TEST_F(Cli, SignalAtThePrompt) {
  const PromptSignal cases[] = {
      {SIGTERM, false},  {SIGHUP, false},  {SIGINT, false},  {SIGQUIT, false},   {SIGUSR1, false},
      {SIGUSR2, false},  {SIGALRM, false}, {SIGXCPU, false}, {SIGVTALRM, false}, {SIGPROF, false},
      {SIGRTMIN, false}, {SIGHUP, true},   {SIGINT, true},   {SIGQUIT, true},    {SIGTERM, true},
  };
  for (const PromptSignal& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.ignoredBefore ? ", ignored before" : ""));
    writeFile(dir / "out.m4a", build::text("old"));
    PtyOptions options{.keys = "n", .signal = c.signal};
    if (c.ignoredBefore) options.ignored = {c.signal};
    const PtyRun r = runOnPty({"example.m4a", "out.m4a"}, dir, options);
    // When the signal ends the run, no key has been read, so nothing is echoed. When it is
    // ignored, the run goes on, the n declines, and the status is 0.
    EXPECT_EQ(r.status, c.ignoredBefore ? 0 : 128 + c.signal) << "ends as the signal would";
    EXPECT_EQ(r.err, c.ignoredBefore ? "n\n" : "");
    EXPECT_EQ(r.modeAfter, r.modeBefore);
    EXPECT_EQ(readFile(dir / "out.m4a"), build::text("old"));
  }
}

// The output named as the tool's own standard output or standard error (`varnok a out > out`)
// is refused before it is emptied, so the file holds that stream and nothing else. A device as
// both, the terminal here, is written as any device is.
TEST_F(Cli, OutputThatIsTheToolsOwnStream) {
  const std::string refused =
      "\nUnable to overwrite output file: The file is in use by another process\nexiting...\n";
  {
    SCOPED_TRACE("standard output");
    const PtyRun r =
        runOnPty({"example.m4a", "out.m4a"}, dir, {.keys = "y", .stdoutTo = "out.m4a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "y\n");
    // The file is out.m4a itself, receiving standard output. It has to hold the prompt and the
    // refusal from the first byte on, which it could not if the tool had emptied it after the
    // consent.
    const Blob file = readFile(dir / "out.m4a");
    EXPECT_EQ(std::string(file.begin(), file.end()),
              kBanner + "\nOutput file out.m4a already exists - Overwrite? (y/N):" + refused);
  }
  {
    SCOPED_TRACE("standard error");
    const PtyRun r =
        runOnPty({"example.m4a", "err.m4a"}, dir, {.keys = "y", .stderrTo = "err.m4a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.screen.find("Overwrite? (y/N):\r\nUnable to overwrite output file: The file is in "
                            "use by another process\r\nexiting...\r\n"),
              std::string::npos)
        << r.screen;
    EXPECT_EQ(readFile(dir / "err.m4a"), build::text("y\n")) << "only the echoed key";
  }
  {
    SCOPED_TRACE("the terminal");
    // The name "terminal" is a placeholder for the path of the pseudo-terminal. Output, standard
    // output and standard error's usual place are then the same kind of device, and the conversion
    // runs to its end.
    const PtyRun r =
        runOnPty({"example.m4a", "terminal"}, dir, {.keys = "y", .outputToTerminal = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.screen.find("225 bytes written (31 bytes saved). Conversion successful."),
              std::string::npos)
        << r.screen;
  }
}

// A closed standard stream is never taken by the input or the output file: the output holds
// the converted bytes alone, also when the trace outgrows the standard output's buffer.
TEST_F(Cli, ClosedStandardStreams) {
  // Three thousand empty atoms give a trace line apiece; the check on the reference run confirms
  // that they come to more than 64 KiB.
  Blob frees;
  for (int i = 0; i < 3000; ++i) {
    const Blob free = build::atom("free", Blob{});
    frees.insert(frees.end(), free.begin(), free.end());
  }
  writeFile(dir / "many.m4a", build::m4a({.moovExtra = frees}));
  const Result reference = run({"many.m4a", "out.m4a"}, dir);
  ASSERT_GT(reference.out.size(), std::size_t{1} << 16);
  ASSERT_NE(reference.out.find("Conversion successful."), std::string::npos) << reference.out;
  const Blob converted = readFile(dir / "out.m4a");
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  const Case cases[] = {
      {"input and output", {0, 1}},
      {"all three", {0, 1, 2}},
      {"output and error", {1, 2}},
      {"input", {0}},
  };
  // A newly opened file gets the lowest free descriptor. With 1 closed, the input or the output
  // could end up as standard output, and the trace would be written into it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the file of the previous case would bring up the prompt.
    fs::remove(dir / "out.m4a");
    const Result r = run({"many.m4a", "out.m4a"}, dir, {.closed = c.closed});
    EXPECT_EQ(r.status, 0);
    const Blob written = readFile(dir / "out.m4a");
    // Compared with == so that a mismatch reports the two sizes instead of thousands of bytes.
    EXPECT_TRUE(written == converted)
        << written.size() << " bytes, not the " << converted.size() << " converted";
    // This is the one case in which both output streams stay open, so its trace can be compared
    // with the reference.
    if (c.closed == std::vector<int>{0}) {
      EXPECT_EQ(r.out, reference.out);
    }
  }
}

}  // namespace

namespace {

// --- Hostile inputs through the real binary, in both modes ----------------------------------

// The last line of a text, without its line break.
std::string lastLine(std::string out) {
  // One final line break is removed, so "a\nb\n" gives "b"; a text without any break is returned
  // whole.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  const std::size_t start = out.rfind('\n');
  return start == std::string::npos ? out : out.substr(start + 1);
}

// The line for information mode must match exactly. The one for output mode is searched for inside
// the last line, so it may be just a part, such as the end of the success message.
struct Hostile {
  std::string name;
  Blob bytes;
  std::string info;    // the last line in information mode
  std::string output;  // the last line in output mode
};

Blob withSizeAt(Blob b, std::size_t at, std::uint32_t size) {
  build::writeAt(b, at, size);
  return b;
}

TEST_F(Cli, HostileInputsInBothModes) {
  using build::atom;
  using build::join;
  using build::zeros;
  const std::string complete = "Analysis complete.";
  const std::string missing = "Missing chunk offset table - aborting...";
  const std::string invalid = "Invalid chunk offset table. Aborting...";
  const std::string leftover = "Purchase data remains where it cannot be removed - aborting...";
  const std::string notM4a = "Not a valid M4A file, aborting.";
  const std::string success = "225 bytes written (31 bytes saved). Conversion successful.";
  const Blob example = build::exampleFile();
  Blob deep = atom("free", build::text("deep"));
  for (int i = 0; i < 16; ++i) deep = atom("nest", deep);
  Blob siblings;
  for (int i = 0; i < 100000; ++i) {
    const Blob a = atom("free", Blob{});
    siblings.insert(siblings.end(), a.begin(), a.end());
  }
  const Blob table = atom("moov", {atom("trak", {build::stco({40})})});
  std::vector<Hostile> cases = {
      // The movie atom's size field lies: the rest of the file is one run, its table unseen and
      // its apID in the run, which is refused before the table is looked for.
      {"moov size 0", withSizeAt(example, 32, 0), complete, leftover},
      {"moov size 1", withSizeAt(example, 32, 1), complete, leftover},
      {"moov size 7", withSizeAt(example, 32, 7), complete, leftover},
      {"moov size past its region", withSizeAt(example, 32, 225), complete, leftover},
      {"moov size past the file", withSizeAt(example, 32, 100000), complete, leftover},
      {"moov size 0xFFFFFFFF", withSizeAt(example, 32, 0xFFFFFFFFu), complete, leftover},
      // Too large for the item list, the apID is no atom to the walk; readers that clamp it to
      // the item list's end read its account all the same.
      {"apID size 0xFFFFFFFF", withSizeAt(example, 208, 0xFFFFFFFFu), complete, leftover},
      {"mvhd size past its parent", withSizeAt(example, 40, 300), complete, leftover},
      {"stco count 0",
       join({build::ftyp("M4A "), atom("moov", {build::stco({})}), atom("mdat", zeros(8))}),
       complete, "0 bytes saved). Conversion successful."},
      {"stco count 0x3FFFFFFF",
       join({build::ftyp("M4A "),
             atom("moov", {atom("stco", join({zeros(4), build::be32(0x3FFFFFFFu), zeros(4)}))}),
             atom("mdat", zeros(8))}),
       complete, invalid},
      {"offset inside a dropped atom",
       join({build::ftyp("M4A "), atom("apID", zeros(8)), table, atom("mdat", zeros(8))}), complete,
       invalid},
      {"17 levels of nesting", join({build::ftyp("M4A "), deep}), complete, missing},
      {"100,000 sibling atoms", join({build::ftyp("M4A "), siblings}), complete, missing},
      {"a PNG renamed", build::text(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16)), notM4a,
       notM4a},
      {"an MP4 video renamed",
       join({build::ftyp("isom", {"isom", "avc1", "mp41"}), atom("moov", Blob{})}), notM4a, notM4a},
      {"an MP3 renamed",
       build::text(std::string("ID3\x04\0\0\0\0\0\x10\xFF\xFB\x90\x64\0\0\0\0\0\0", 20)), notM4a,
       notM4a},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "hostile.m4a", c.bytes);
    const Result info = run({"hostile.m4a"}, dir);
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(lastLine(info.out), c.info);
    fs::remove(dir / "out.m4a");
    const Result out = run({"hostile.m4a", "out.m4a"}, dir);
    EXPECT_EQ(out.status, 0);
    EXPECT_NE(lastLine(out.out).find(c.output), std::string::npos) << lastLine(out.out);
    EXPECT_EQ(readFile(dir / "hostile.m4a"), c.bytes) << "input unchanged";
  }
}

TEST_F(Cli, TruncatedAtEveryByte) {
  const Blob example = build::exampleFile();
  // The endings allowed when nothing is converted. The refusal over remaining purchase data is not
  // among them, so a cut that ended in it would fail the test.
  const std::set<std::string> endings = {"Analysis complete.", "Not a valid M4A file, aborting.",
                                         "Missing chunk offset table - aborting...",
                                         "Invalid chunk offset table. Aborting..."};
  for (std::size_t length = 0; length < example.size(); ++length) {
    SCOPED_TRACE(length);
    const Blob cut(example.begin(), example.begin() + static_cast<std::ptrdiff_t>(length));
    writeFile(dir / "cut.m4a", cut);
    const Result info = run({"cut.m4a"}, dir);
    // Twelve bytes are the size, the type and the major brand. From there on the file is taken for
    // an M4A and listed, however short it is.
    EXPECT_EQ(lastLine(info.out),
              length < 12 ? "Not a valid M4A file, aborting." : "Analysis complete.");
    fs::remove(dir / "out.m4a");
    const Result out = run({"cut.m4a", "out.m4a"}, dir);
    const std::string last = lastLine(out.out);
    // Some cuts may still convert, so the test does not fix which. It requires that the output is
    // empty exactly when success was not reported.
    const bool written = last.find("Conversion successful.") != std::string::npos;
    EXPECT_TRUE(written || endings.count(last) == 1) << last;
    EXPECT_EQ(readFile(dir / "out.m4a").size() == 0, !written);
    EXPECT_EQ(readFile(dir / "cut.m4a"), cut);
  }
}

}  // namespace

namespace {

// --- Purchase data where the walk does not go, through the real binary --------------------

bool endsWith(const std::string& text, const std::string& end) {
  // The size is compared first, because the subtraction would wrap around for a text shorter than
  // the ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(Cli, PurchaseDataWhereTheWalkDoesNotGo) {
  std::vector<build::LeftoverFile> files = build::leftoverFiles();
  // The real ALAC file with purchase info in its sample entry: dropped, its name gone.
  const Blob alac = readFile(fs::path(FIXTURES_DIR) / "alac_pinf.m4a");
  // A missing fixture reads as empty, so this stops the test before an empty file is taken for the
  // case.
  ASSERT_FALSE(alac.empty());
  // The empty last field means that no exact result is given; for this file the ending and the
  // absence of the name are checked.
  files.push_back({"the ALAC fixture", alac, build::Ending::converted, 0, Blob{}});
  const std::string written = " has all personally identifiable data removed.\n";
  for (const build::LeftoverFile& f : files) {
    SCOPED_TRACE(f.name);
    writeFile(dir / "in.m4a", f.input);
    // Listing comes to its normal end for the refused files too, since the refusals for leftover
    // data and for protection belong to output mode.
    EXPECT_EQ(lastLine(run({"in.m4a"}, dir).out), "Analysis complete.");
    fs::remove(dir / "out.m4a");
    const Result r = run({"in.m4a", "out.m4a"}, dir);
    EXPECT_EQ(r.status, 0);
    const Blob out = readFile(dir / "out.m4a");
    // The shared list says how each file must end. A refusal has to leave the output empty as well
    // as print its message, and for leftover data the claim that the data was removed must not
    // appear.
    switch (f.ending) {
      case build::Ending::converted:
        EXPECT_TRUE(endsWith(r.out, "Conversion successful.\n")) << lastLine(r.out);
        if (!f.expected.empty()) {
          EXPECT_EQ(out, f.expected);
        }
        EXPECT_EQ(std::string(out.begin(), out.end()).find("Jane"), std::string::npos);
        break;
      case build::Ending::leftover:
        EXPECT_TRUE(endsWith(r.out, build::kLeftoverMessage)) << lastLine(r.out);
        EXPECT_EQ(r.out.find(written), std::string::npos);
        EXPECT_TRUE(out.empty()) << "refused: the created output stays empty";
        break;
      case build::Ending::protectedFile:
        EXPECT_TRUE(endsWith(r.out, "\nFile is DRM protected; such files will not be modified.\n"));
        EXPECT_TRUE(out.empty());
        break;
    }
    EXPECT_EQ(readFile(dir / "in.m4a"), f.input) << "input unchanged";
  }
}

TEST_F(Cli, PurchaseDataLeftEmptiesAnOutputReplacedOnConsent) {
  const std::vector<build::LeftoverFile> files = build::leftoverFiles();
  const auto refused = std::find_if(files.begin(), files.end(), [](const build::LeftoverFile& f) {
    return f.ending == build::Ending::leftover;
  });
  // Stops here if the list has no such file, because the iterator is dereferenced next.
  ASSERT_NE(refused, files.end());
  writeFile(dir / "in.m4a", refused->input);
  writeFile(dir / "out.m4a", build::text("old contents"));
  const PtyRun r = runOnPty({"in.m4a", "out.m4a"}, dir, {.keys = "y"});
  EXPECT_NE(r.screen.find("\r\nPurchase data remains where it cannot be removed - aborting...\r\n"),
            std::string::npos)
      << r.screen;
  // The consent empties the file before the conversion is judged, so neither the old contents nor
  // a part of the new ones remain after the refusal.
  EXPECT_TRUE(readFile(dir / "out.m4a").empty()) << "emptied on consent, then nothing written";
}

}  // namespace

namespace {

// --- What other readers see after a success line, and fragmented files ---------------------

// The first line of `out` that begins with `start`, or "".
std::string lineStarting(const std::string& out, const std::string& start) {
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    if (out.compare(at, start.size(), start) == 0) return out.substr(at, end - at);
    at = end + 1;
  }
  return "";
}

bool haveFfprobe() { return std::system("ffprobe -version > /dev/null 2>&1") == 0; }

// What ffprobe reads of the file's tags, lower-cased.
std::string tagsByFfprobe(const fs::path& dir, const std::string& name) {
  const Result r =
      run({"-v", "error", "-show_entries", "format_tags", name}, dir, {.program = "ffprobe"});
  std::string tags = r.out;
  for (char& c : tags) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tags;
}

// The purchase items as ffprobe names them, and the made-up buyer of the leftover files.
bool readsPurchaseData(const std::string& tags) {
  for (const char* word : {"account_id", "purchase_date", "owner", "buyer", "jane", "2007-05-02"}) {
    if (tags.find(word) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Cli, AfterEverySuccessLineFfprobeReadsNoPurchaseData) {
  if (!haveFfprobe()) GTEST_SKIP() << "ffprobe is not installed (Debian package ffmpeg)";
  int refusedThatFfprobeReads = 0;
  for (const build::LeftoverFile& f : build::leftoverFiles()) {
    SCOPED_TRACE(f.name);
    writeFile(dir / "in.m4a", f.input);
    fs::remove(dir / "out.m4a");
    const Result copy = run({"in.m4a", "out.m4a"}, dir);
    if (endsWith(copy.out, "Conversion successful.\n")) {
      EXPECT_FALSE(readsPurchaseData(tagsByFfprobe(dir, "out.m4a"))) << "after the copy";
    } else if (readsPurchaseData(tagsByFfprobe(dir, "in.m4a"))) {
      ++refusedThatFfprobeReads;
    }
    const Result check = run({"--check", "in.m4a"}, dir);
    if (lineStarting(check.out, "clean ") == "clean in.m4a") {
      EXPECT_FALSE(readsPurchaseData(tagsByFfprobe(dir, "in.m4a"))) << "called clean";
    }
    const Result patch = run({"--in-place", "in.m4a"}, dir);
    const std::string line =
        lineStarting(patch.out, "scrubbed ") + lineStarting(patch.out, "unchanged ");
    if (!line.empty()) {
      EXPECT_FALSE(readsPurchaseData(tagsByFfprobe(dir, "in.m4a"))) << line;
      EXPECT_EQ(lineStarting(run({"--check", "in.m4a"}, dir).out, "clean "), "clean in.m4a");
    } else {
      EXPECT_EQ(readFile(dir / "in.m4a"), f.input) << "refused, left as it was";
    }
  }
  // The refusals are not idle: among the files refused are some whose purchase item ffprobe
  // reads, the lying sizes that it takes to reach to the end of the parent.
  EXPECT_GE(refusedThatFfprobeReads, 3);
}

// A fragmented file: its movie atom (an empty chunk offset table and an item list with
// `items`), a fragment and its media data, the fragments' index, then `after`.
Blob fragmentedFile(const Blob& items, const Blob& after = {}) {
  using build::atom;
  using build::zeros;
  const Blob moov = atom("moov", {atom("trak", {build::stco({})}),
                                  atom("udta", {atom("meta", {zeros(4), atom("ilst", {items})})})});
  return build::join(
      {build::ftyp("M4A "), moov,
       atom("moof", {atom("mfhd", zeros(8)), atom("traf", {atom("tfhd", zeros(16))})}),
       atom("mdat", zeros(32)), atom("mfra", {atom("tfra", zeros(16)), atom("mfro", zeros(8))}),
       after});
}

// An item of the item list: `type` holding `value` as text.
Blob item(const std::string& type, const std::string& value) {
  return build::atom(
      type,
      {build::atom("data", build::join({build::be32(1), build::zeros(4), build::text(value)}))});
}

bool holdsAnyFile(const fs::path& folder) {
  if (!fs::exists(folder)) return false;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) return true;
  }
  return false;
}

TEST_F(Cli, AFragmentedFileIsRefusedByTheCopiesAndPatchedInPlace) {
  const Blob apIDItem = item("apID", "buyer@example.invalid");
  const Blob input = fragmentedFile(build::join({item("\xA9nam", "Song"), apIDItem}));
  writeFile(dir / "in.m4a", input);

  const Result copy = run({"in.m4a", "out.m4a"}, dir);
  EXPECT_EQ(copy.status, 0);
  EXPECT_TRUE(endsWith(copy.out, "\n\nFragmented files are not supported - aborting...\n"))
      << lastLine(copy.out);
  EXPECT_EQ(copy.out.find("Conversion successful"), std::string::npos);
  EXPECT_TRUE(readFile(dir / "out.m4a").empty()) << "the created output stays empty";

  fs::create_directory(dir / "lib");
  fs::copy_file(dir / "in.m4a", dir / "lib" / "in.m4a");
  const Result into = run({"--into", "out", "lib"}, dir);
  EXPECT_EQ(lineStarting(into.out, "refused "), "refused lib/in.m4a: fragmented");
  EXPECT_EQ(into.status, 1);
  EXPECT_FALSE(holdsAnyFile(dir / "out")) << "nothing written";

  const Result check = run({"--check", "in.m4a"}, dir);
  EXPECT_EQ(lineStarting(check.out, "purchase data "), "purchase data in.m4a: apID");

  const Result patch = run({"--in-place", "in.m4a"}, dir);
  EXPECT_EQ(lineStarting(patch.out, "scrubbed "), "scrubbed in.m4a: apID removed");
  EXPECT_EQ(patch.status, 0);
  Blob patched = input;
  const std::size_t apID = build::findAtom(input, "apID");
  std::copy_n("free", 4, patched.begin() + static_cast<std::ptrdiff_t>(apID + 4));
  std::fill_n(patched.begin() + static_cast<std::ptrdiff_t>(apID + 8), apIDItem.size() - 8, 0);
  EXPECT_EQ(readFile(dir / "in.m4a"), patched) << "only the item became free space";
  EXPECT_EQ(lineStarting(run({"--check", "in.m4a"}, dir).out, "clean "), "clean in.m4a");
}

TEST_F(Cli, AFragmentedFileWhoseFragmentsStayIsCopied) {
  // Purchase data after the fragments and their index: nothing they point at moves. Purchase
  // data left where it cannot be removed is told first.
  const Blob title = item("\xA9nam", "Song");
  const Blob after =
      fragmentedFile(title, build::atom("udta", {item("apID", "buyer@example.invalid")}));
  writeFile(dir / "after.m4a", after);
  const Result copy = run({"after.m4a", "out.m4a"}, dir);
  EXPECT_TRUE(endsWith(copy.out, "Conversion successful.\n")) << lastLine(copy.out);
  EXPECT_EQ(readFile(dir / "out.m4a"), fragmentedFile(title, build::atom("udta", Blob{})));

  // An apID the copy would drop before the fragments, and an ownr whose size is 0 after it.
  Blob lying = fragmentedFile(
      build::join({title, item("apID", "buyer@example.invalid"), item("ownr", "Jane Buyer")}));
  build::writeAt(lying, build::findAtom(lying, "ownr"), 0);
  writeFile(dir / "lying.m4a", lying);
  fs::remove(dir / "out.m4a");
  const Result refused = run({"lying.m4a", "out.m4a"}, dir);
  EXPECT_TRUE(endsWith(refused.out, build::kLeftoverMessage)) << lastLine(refused.out);
  EXPECT_EQ(refused.out.find("Fragmented"), std::string::npos);
}

}  // namespace
