#include "tests/support/run_binary.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace binary {

std::vector<char*> argvOf(std::vector<std::string>& args, std::string& program) {
  std::vector<char*> argv{program.empty() ? const_cast<char*>(VARNOK_BINARY) : program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

std::vector<char*> argvOf(std::vector<std::string>& args) {
  static std::string none;
  return argvOf(args, none);
}

namespace {

// The "rchar" line of /proc/PID/io: bytes read by the process through read and pread.
std::uint64_t bytesReadBy(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return ~std::uint64_t{0};
}

// The program built with the tests, copied once into a scratch folder that any user may reach:
// the build folder may lie inside a private one (a clone in a home folder of mode 0700), which
// another user cannot enter. Removed when the test process ends.
const std::string& binaryForAnyUser() {
  static const std::string path = [] {
    char pattern[] = "/tmp/varnok-binary-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return std::string(VARNOK_BINARY);
    const std::filesystem::path folder = pattern;
    std::error_code error;
    std::filesystem::copy_file(VARNOK_BINARY, folder / "varnok", error);
    std::filesystem::permissions(folder, std::filesystem::perms(0755), error);
    std::filesystem::permissions(folder / "varnok", std::filesystem::perms(0755), error);
    static const std::string removed = folder.string();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed, ignored);
    });
    return (folder / "varnok").string();
  }();
  return path;
}

}  // namespace

std::vector<std::uint8_t> readFile(const std::filesystem::path& p, std::uint64_t from,
                                   std::uint64_t count) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const auto size = static_cast<std::uint64_t>(in.tellg());
  if (from > size) return {};
  count = std::min(count, size - from);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  in.seekg(static_cast<std::streamoff>(from));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void writeFile(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Result run(std::vector<std::string> args, const std::filesystem::path& dir, const Options& o) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  int master = -1, slave = -1;
  if (o.stderrOnPty) {
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  }
  std::string program = o.program;
  if (program.empty() && o.user != 0) program = binaryForAnyUser();
  std::vector<char*> argv = argvOf(args, program);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal: a prompt reads no key
    if (o.stdoutTo.empty()) {
      dup2(out[1], 1);
    } else {
      dup2(open(o.stdoutTo.c_str(), O_WRONLY), 1);
    }
    dup2(o.stderrOnPty ? slave : err[1], 2);
    dup2(open(o.input, O_RDONLY), 0);
    for (const int fd : o.closed) close(fd);
    for (const std::string& e : o.environment) putenv(const_cast<char*>(e.c_str()));
    if (o.user != 0 && (setgroups(0, nullptr) != 0 || setgid(o.user) != 0 || setuid(o.user) != 0)) {
      _exit(127);
    }
    if (chdir(dir.c_str()) != 0) _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  if (slave >= 0) close(slave);
  if (o.whileRunning) o.whileRunning(pid);
  Result r;
  const int errFd = o.stderrOnPty ? master : err[0];
  std::vector<pollfd> fds = {{out[0], POLLIN, 0}, {errFd, POLLIN, 0}};
  while (!fds.empty()) {
    if (poll(fds.data(), fds.size(), 10000) <= 0) break;
    for (std::size_t i = 0; i < fds.size();) {
      if (fds[i].revents == 0) {
        ++i;
        continue;
      }
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));  // a pty answers EIO at the end
        continue;
      }
      (fds[i].fd == out[0] ? r.out : r.err).append(buffer, static_cast<std::size_t>(n));
      ++i;
    }
  }
  // Still a zombie: its counters can be read before it is reaped.
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  r.bytesRead = bytesReadBy(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  close(out[0]);
  close(err[0]);
  if (master >= 0) close(master);
  return r;
}

}  // namespace binary
