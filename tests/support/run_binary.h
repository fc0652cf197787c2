// The real program run as a child process on POSIX: in a folder, with no controlling terminal
// and standard input from /dev/null unless told otherwise, standard output and error read as
// they come (so that neither pipe fills up) and its exit status as the shell gives it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace binary {

struct Result {
  std::string out;
  std::string err;
  int status = -1;              // the exit status, or 128 + the signal that ended it
  std::uint64_t bytesRead = 0;  // what the process read through read calls (/proc/PID/io)
};

struct Options {
  const char* input = "/dev/null";          // standard input from this file
  std::vector<int> closed;                  // these standard streams closed
  bool stderrOnPty = false;                 // standard error a pseudo-terminal
  std::string program;                      // run this program (from PATH) with the arguments
  std::function<void(pid_t)> whileRunning;  // called once the process has started
  std::vector<std::string> environment;     // NAME=value, added
  uid_t user =
      0;  // not 0: run as this user (and group), from a copy of the program that any user may run
  std::string stdoutTo;  // standard output into this file, not the pipe
};

// The program built with the tests (or `o.program`) with `args`, in `dir`.
Result run(std::vector<std::string> args, const std::filesystem::path& dir, const Options& o = {});

// The bytes of the file `p` from `from`, at most `count` of them; none when it cannot be read.
std::vector<std::uint8_t> readFile(const std::filesystem::path& p, std::uint64_t from = 0,
                                   std::uint64_t count = ~std::uint64_t{0});

// Writes `bytes` as the file `p`, making the folders above it.
void writeFile(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes);

// `args` behind the program's path (VARNOK_BINARY, or `program` when not empty), as execv()
// takes them: valid while `args` and `program` are.
std::vector<char*> argvOf(std::vector<std::string>& args, std::string& program);
std::vector<char*> argvOf(std::vector<std::string>& args);

}  // namespace binary
