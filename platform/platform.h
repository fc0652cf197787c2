// The only operating-system-facing declarations of the tool. platform/posix/ implements them for
// the real program; the unit tests link an in-memory fake in their place.
//
// Every failing call records its error for the calling thread; systemErrorText() then gives
// that error's text. Several threads may use the layer at once, each on its own files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnok::platform {

// A file descriptor on POSIX, a HANDLE on Windows; -1 is no file on both.
struct FileHandle {
  std::intptr_t native = -1;
};

inline constexpr FileHandle kInvalidHandle{};

constexpr bool isValid(FileHandle handle) { return handle.native != -1; }

enum class CreateResult { created, exists, failed };

// Called once at the start of the process, before anything else here. A standard stream
// that is closed is opened on the null device, so no file of the run takes its place.
void startProcess();

// Opens an existing file for reading, held exclusively for the whole run: a second opener
// (another run, or this run's output) is refused with a sharing violation. Never blocks,
// also on a FIFO or device. Refuses a directory. Gives kInvalidHandle on failure.
FileHandle openInput(const char* path);

// Creates the output file for writing, held exclusively. Without `replace` it succeeds
// only when no file of that name exists, and answers `exists` when one does. With
// `replace` it opens the existing file (or creates it), refuses it with a sharing violation
// when it is held by anyone (this run's input included) or is the file that the tool's own
// standard output or standard error writes to, and only then empties it. A file that this
// call created and then could not hold is removed again. Never blocks. On `created`,
// `handle` holds the open file.
CreateResult createOutput(const char* path, bool replace, FileHandle& handle);

// The file's full length. Refuses anything that is not a regular file.
[[nodiscard]] bool fileSize(FileHandle handle, std::uint64_t& size);

// One request for `count` bytes (a read from the start of the file), carried out in as many
// system calls as it takes. Returns the bytes moved, which is less than `count` only on
// failure (an error, or the file ended or the device stopped taking bytes: then the error
// recorded says so).
std::uint32_t readExact(FileHandle handle, std::uint8_t* buffer, std::uint32_t count);
std::uint32_t writeExact(FileHandle handle, const std::uint8_t* data, std::uint32_t count);

void closeFile(FileHandle handle);

// Closes the output file after its write and answers whether the file kept what was written:
// a file system may report a failed write only here (a network or quota file system). False
// records that error. The handle is closed either way; true for the invalid handle.
[[nodiscard]] bool finishOutput(FileHandle handle);

// A heap block of `size` bytes, nullptr when there is no memory. A block of 0 bytes is a
// real, releasable pointer.
std::uint8_t* allocateBlock(std::uint32_t size);
// Tells the layer that the whole block is about to be written (read into or copied into), so
// that it may make its memory ready meanwhile. The block's contents are never changed by it.
void readyBlock(std::uint8_t* block, std::uint32_t size);
void releaseBlock(std::uint8_t* block, std::uint32_t size);

// Runs `work(argument)` on another processor beside the caller and answers true, or answers
// false and runs nothing where no other processor can take it. Every true is followed by one
// finishBeside() on the same thread, which waits for the work to end, before that thread's
// next runBeside(); each thread has its own.
bool runBeside(void (*work)(void*), void* argument);
void finishBeside();

// The bytes of the character one key press gives: UTF-8 where the terminal gives UTF-8
// (a character beyond ASCII whole), otherwise the key's first byte.
struct KeyText {
  char bytes[4] = {};
  std::size_t length = 0;  // 0: no terminal, or no character
};

// One key press read from the terminal itself, never from standard input: no echo, no
// waiting for Enter, Ctrl+C an ordinary character. What else the key sent (the rest of an
// arrow key's escape sequence) is read and dropped. The terminal's mode is restored on
// every path, also when a signal ends the run.
KeyText readKeyNoEcho();

// Standard output: written at once when it is a terminal, buffered otherwise.
void writeStdout(const char* text, std::size_t length);
void flushStdout();
// Standard error; standard output is flushed first, so the two streams keep their order.
void writeStderr(const char* text, std::size_t length);

// The recorded error's text and one line break, cut to fit `capacity` (terminator
// included).
void systemErrorText(char* buffer, std::size_t capacity);

}  // namespace varnok::platform

namespace varnok {

// The tool's own entry, defined by the program (app/main.cpp): the arguments as UTF-8 byte
// strings (WTF-8 where a Windows name holds an unpaired surrogate); gives the exit status.
// The system's entry calls it: main() on POSIX, the Windows layer's wmain() on Windows.
int programMain(int argc, char** argv);

}  // namespace varnok
