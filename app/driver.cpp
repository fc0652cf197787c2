#include "app/driver.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "atoms/convert.h"
#include "common/error_text.h"
#include "common/log.h"

namespace varnok {
namespace {

using platform::File;

// Allocates both buffers, reads the input, converts it and writes or reports the result.
// Frees the output buffer before the input buffer on every path. A whole write closes the
// output before the result is printed.
void processFile(const ConversionOptions& options, const File& input, File& output,
                 const char* inputPath, const char* outputPath, std::uint32_t size) {
  const LogTarget& log = options.log;
  std::uint8_t* inputBuffer = platform::allocateBlock(size);
  if (inputBuffer == nullptr) {
    logAt(log, Verbosity::trace, "Insufficient system memory for input bfr to process file %S\n",
          inputPath);
    return;
  }
  std::uint8_t* outputBuffer = platform::allocateBlock(size);
  if (outputBuffer == nullptr) {
    logAt(log, Verbosity::trace, "Insufficient system memory for output bfr to process file %S\n",
          inputPath);
    platform::releaseBlock(inputBuffer, size);
    return;
  }
  // The read fills the input block; the walk copies it into the output block in both modes.
  platform::prepareToFill(inputBuffer, size, options.helper);
  platform::prepareToFill(outputBuffer, size, options.helper);

  const platform::Error readFailed = platform::readWhole(input, inputBuffer, size, options.helper);
  if (readFailed) {
    logAt(log, Verbosity::trace, "Failure reading file %S: %S\n", inputPath,
          errorLine(readFailed).text);
  } else {
    const std::uint32_t n = convertFile(options, {inputBuffer, size}, {outputBuffer, size}).bytes;
    if (n != 0 && !options.outputMode) {
      logAt(log, Verbosity::trace, "Analysis complete.\n");
    } else if (n != 0) {
      logAt(log, Verbosity::trace, "Writing output file...\n");
      platform::Error failed = platform::writeAll(output, outputBuffer, n);
      // A file system may report a failed write only when the file is closed.
      if (!failed) failed = output.close();
      if (!failed) {
        logAt(log, Verbosity::trace,
              "Output file \"%S\" has all personally identifiable data removed.\n", outputPath);
        logAt(log, Verbosity::trace, "%d bytes written (%d bytes saved). Conversion successful.\n",
              static_cast<int>(n), static_cast<int>(size - n));
      } else {
        logAt(log, Verbosity::trace, "Error writing output file %S:%S", outputPath,
              errorLine(failed).text);
      }
    }
  }

  platform::releaseBlock(outputBuffer, size);
  platform::releaseBlock(inputBuffer, size);
}

// The library forms' option words, each with the command that the user who typed it after a
// file most likely meant ("%S" is the file).
struct OptionWord {
  const char* word;
  const char* meant;
};
constexpr OptionWord kOptionWords[] = {
    {"--check", "varnok --check %S"},
    {"--into", "varnok --into DIR %S"},
    {"--in-place", "varnok --in-place %S"},
    {"--jobs", "varnok --check --jobs N %S"},
    {"--json", "varnok --check --json %S"},
    {"--quiet", "varnok --check --quiet %S"},
    {"--help", "varnok --help"},
    {"--version", "varnok --version"},
};

// The option word that `output` is exactly, or nullptr.
const OptionWord* optionWord(const char* output) {
  for (const OptionWord& option : kOptionWords) {
    if (std::strcmp(output, option.word) == 0) return &option;
  }
  return nullptr;
}

}  // namespace

File createOutputFile(const LogTarget& log, const char* path) {
  platform::OpenFlags held;
  held.exclusive = true;
  platform::Expected<File> created =
      platform::openFile(path, platform::Disposition::createNew, held);
  if (created.ok()) return std::move(*created);
  if (!platform::isExists(created.error())) {
    logAt(log, Verbosity::trace, "\nUnable to create output file: %S",
          errorLine(created.error()).text);
    return File();
  }

  logAt(log, Verbosity::trace, "\nOutput file %S already exists - Overwrite? (y/N):", path);
  platform::flushStdout();
  const platform::KeyText key = platform::readKeyNoEcho();
  // The answer is echoed to standard error, the whole character the key gives; with no
  // terminal there is no key, and only the line break is written.
  char echo[sizeof key.bytes + 1];
  std::copy_n(key.bytes, key.length, echo);
  echo[key.length] = '\n';
  platform::writeStderr(echo, key.length + 1);
  // Only y and Y agree: upper-casing in the "C" locale, done by hand.
  if (key.length != 1 || (key.bytes[0] != 'y' && key.bytes[0] != 'Y')) return File();

  platform::Expected<File> replaced =
      platform::openFile(path, platform::Disposition::replace, held);
  if (!replaced.ok()) {
    logAt(log, Verbosity::trace, "\nUnable to overwrite output file: %S",
          errorLine(replaced.error()).text);
    return File();
  }
  return std::move(*replaced);
}

namespace {

// The run of one file once its arguments are known: the input opened and held, its size, the
// output made, and the conversion. The output is closed before the input on every path.
void runFiles(ConversionOptions& options, const char* inputPath, const char* outputPath) {
  const LogTarget& log = options.log;
  platform::OpenFlags held;
  held.exclusive = true;
  const platform::Expected<File> input =
      platform::openFile(inputPath, platform::Disposition::read, held);
  if (!input.ok()) {
    logAt(log, Verbosity::trace, "Error: Unable to open input file %S: %S\n", inputPath,
          errorLine(input.error()).text);
    return;
  }

  const platform::Expected<platform::FileStatus> status = platform::fileStatus(*input);
  platform::Error sizeFailed = status.error();
  if (!sizeFailed && status->kind != platform::EntryKind::file) {
    sizeFailed = platform::notRegularFile();
  }
  if (sizeFailed) {
    logAt(log, Verbosity::trace, "Error: Unable to determine filesize of input file %S: %S\n",
          inputPath, errorLine(sizeFailed).text);
    return;
  }
  if (status->size > kMaxInputSize) {
    logAt(log, Verbosity::trace, "Error: Input file exceeds maximum supported length of %d MB",
          256);
    return;
  }
  const auto size = static_cast<std::uint32_t>(status->size);
  File output;
  if (options.outputMode) {
    output = createOutputFile(log, outputPath);
    if (!output.isOpen()) {
      logAt(log, Verbosity::messages, "exiting...\n");
      return;
    }
    logAt(log, Verbosity::messages, "Will process %d bytes now...\n\n", static_cast<int>(size));
  } else {
    logAt(log, Verbosity::messages,
          "NOTE: No output file specified; nothing will be created or changed.\n");
    logAt(log, Verbosity::messages, "Info Mode: Will analyze %d bytes now...\n\n",
          static_cast<int>(size));
  }
  logAt(log, Verbosity::messages, "Recursion   Byte Pos\n");
  logAt(log, Verbosity::messages, "{lvl:loop}   In/Out     Current atom name and info\n");
  logAt(log, Verbosity::messages,
        "==========  ==========  ======================================================\n");
  processFile(options, *input, output, inputPath, outputPath, size);
}

}  // namespace

void runDriver(int argc, char** argv) {
  // The run prints everything, to standard output.
  ConversionOptions options;
  options.log.verbosity = Verbosity::trace;
  const LogTarget& log = options.log;
  logAt(log, Verbosity::messages, "\nVARNOK v1.0 beta 1, build 20070701\n");
  logAt(log, Verbosity::messages,
        "Removes Personally Identifiable Information from DRM-free M4A files.\n");
  logAt(log, Verbosity::messages, "100%% DMCA Compliant. See documentation.\n\n");

  if (argc != 2 && argc != 3) {
    logAt(log, Verbosity::messages,
          "Usage: VARNOK  <input.m4a>  [<output.m4a>]\n"
          "Will NOT overwrite input. Runs in \"info only\" mode if no output file specified.\n");
    platform::flushStdout();
    return;
  }
  const char* inputPath = argv[1];
  const char* outputPath = argc == 3 ? argv[2] : nullptr;
  // "varnok song.m4a --in-place" is an option put last, not a wish for a file of that name:
  // nothing is opened or written. Such a file is still reached as ./--in-place.
  if (const OptionWord* option = outputPath != nullptr ? optionWord(outputPath) : nullptr) {
    logAt(log, Verbosity::messages,
          "Error: %S is an option, not an output file; options come first:\n  ", option->word);
    logAt(log, Verbosity::messages, option->meant, inputPath);
    logAt(log, Verbosity::messages, "\n(An output file of that name is given as ./%S)\n",
          option->word);
    platform::flushStdout();
    return;
  }
  options.outputMode = outputPath != nullptr;
  // One file's work may take a helper thread where the process has a second processor.
  options.helper = platform::Helper::ifProcessors;
  runFiles(options, inputPath, outputPath);
  platform::flushStdout();
}

}  // namespace varnok
