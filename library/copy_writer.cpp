#include "library/copy_writer.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "library/leftovers.h"
#include "library/paths.h"
#include "library/typed_calls.h"

namespace varnok {
namespace {

using platform::ErrorCode;
using platform::FileHandle;

std::atomic<std::uint32_t> temporaryCount{0};

// The temporary file's name beside `target`: hidden, and saying what it is, as in
// ".song.m4a.varnok-tmp-4242-7". A long name is cut (on a character's start) so that the
// whole stays within the 255 bytes that file systems allow for one name.
std::string temporaryPath(const std::string& target) {
  std::string name(lastName(target));
  const std::string suffix = ".varnok-tmp-" + std::to_string(platform::processId()) + "-" +
                             std::to_string(temporaryCount.fetch_add(1) + 1);
  const std::size_t room = 255 - 1 - suffix.size();
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return joinPath(parentOf(target), "." + name + suffix);
}

// Removes the folders that a failed copy of `target` made, from the deepest up, while they are
// empty: another copy may already have put a file into one.
void removeFoldersMade(const std::string& target, const FoldersMade& made) {
  if (made.top.empty()) return;
  for (std::string folder = parentOf(target);; folder = parentOf(folder)) {
    if (platform::removeEmptyFolder(folder.c_str()) != 0 || folder == made.top) return;
  }
}

// Creates a new temporary file beside `target`, making the folders above it as needed. A
// folder that another copy's failure removed meanwhile is made again.
ErrorCode createTemporary(const std::string& target, std::uint32_t mode, std::string& temporary,
                          FileHandle& file, FoldersMade& made) {
  ErrorCode code = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = temporaryPath(target);
    code = platform::createNewFile(temporary.c_str(), mode, file);
    if (platform::isNotFound(code)) {
      code = makeFolders(parentOf(target), &made);
      if (code != 0) return code;
      code = platform::createNewFile(temporary.c_str(), mode, file);
    }
    if (!platform::isExists(code) && !platform::isNotFound(code)) break;
  }
  return code;
}

// True when the file `now` names is still the one judged (`judged`): its identity where the
// system tells one, its size and its modification time.
bool stillTheFile(const platform::FileStatus& now, const platform::FileStatus& judged) {
  const bool identified = judged.inode != 0 || judged.inodeHigh != 0;
  return now.kind == platform::EntryKind::file && now.size == judged.size &&
         now.modified.seconds == judged.modified.seconds &&
         now.modified.nanoseconds == judged.modified.nanoseconds &&
         (!identified || platform::isSameFile(now, judged));
}

// Gives the temporary file the output's name: by a rename that replaces nothing, or, when the
// output that was judged replaceable (`replacing`) is still that file, by one that replaces
// it. `existed` when another file has the name.
ErrorCode giveName(const std::string& temporary, const std::string& path,
                   const platform::FileStatus* replacing, bool& existed) {
  existed = false;
  if (replacing != nullptr) {
    platform::FileStatus now;
    const ErrorCode code = platform::pathStatus(path.c_str(), now);
    if (code == 0 && !stillTheFile(now, *replacing)) {
      existed = true;  // another program put another file there since
      return code;
    }
    if (code == 0) return platform::renameReplace(temporary.c_str(), path.c_str());
    if (!platform::isNotFound(code)) return code;
  }
  const ErrorCode code = platform::renameNoReplace(temporary.c_str(), path.c_str());
  existed = platform::isExists(code);
  return code;
}

}  // namespace

ErrorCode makeFolders(const std::string& folder, FoldersMade* made) {
  platform::FileStatus status;
  ErrorCode code = platform::pathStatus(folder.c_str(), status);
  if (code == 0 && status.kind == platform::EntryKind::folder) return 0;
  if (platform::isNotFound(code)) {
    const std::string parent = parentOf(folder);
    if (parent != folder) {
      code = makeFolders(parent, made);
      if (code != 0) return code;
    }
  }
  code = platform::makeFolder(folder.c_str());
  if (made == nullptr) return code;
  if (code != 0) {
    made->failed = folder;
  } else if (made->top.empty()) {
    made->top = folder;
  }
  return code;
}

void sweepLeftovers(const FileJob& job, LeftoverSweep& sweep) {
  const std::string folder = parentOf(job.output);
  {
    const std::lock_guard<std::mutex> hold(sweep.lock);
    if (!sweep.folders.insert(folder).second) return;
  }
  std::vector<std::string> leftovers;
  auto note = [&](const char* name, platform::EntryKind kind) {
    if (kind == platform::EntryKind::file && isLeftover(name)) leftovers.push_back(name);
  };
  if (listFolderEach(folder.c_str(), note) != 0) return;
  std::vector<std::string> removed;
  const std::string shownFolder = parentOf(job.shownOutput);
  for (const std::string& name : leftovers) {
    if (platform::removeFile(joinPath(folder, name).c_str()) == 0) {
      removed.push_back(joinPath(shownFolder, name));
    }
  }
  const std::lock_guard<std::mutex> hold(sweep.lock);
  sweep.removed.insert(sweep.removed.end(), removed.begin(), removed.end());
}

ErrorCode writeCopy(const std::string& path, const platform::FileStatus& original,
                    const platform::FileStatus* replacing, const std::uint8_t* data,
                    std::uint32_t count, bool& existed, bool& interrupted,
                    std::string& folderFailed) {
  existed = false;
  interrupted = false;
  std::string temporary;
  FileHandle output;
  FoldersMade made;
  ErrorCode code = createTemporary(path, original.mode, temporary, output, made);
  if (code != 0) {
    folderFailed = made.failed;
    removeFoldersMade(path, made);
    return code;
  }
  code = platform::writeAll(output, data, count);
  // The bits as created (the user's mask applied), set again. The hidden attribute that a
  // temporary file has on Windows stays until the rename gives it its name.
  platform::FileStatus created;
  if (code == 0) code = platform::handleStatus(output, created);
  if (code == 0) code = platform::setMode(output, created.mode);
  // Players sort by these times, and a later run knows a finished copy by its modification
  // time. Set after the last write, and flushed with the data.
  if (code == 0) code = platform::setTimes(output, original.accessed, original.modified);
  if (code == 0) code = platform::flushFile(output);
  const ErrorCode closed = platform::closeHandle(output);
  if (code == 0) code = closed;
  if (code == 0 && platform::interruptRequested()) interrupted = true;
  if (code == 0 && !interrupted) {
    code = giveName(temporary, path, replacing, existed);
    if (code == 0 && !existed) return 0;
  }
  platform::removeFile(temporary.c_str());
  // No folder is left empty for a copy that is not there.
  removeFoldersMade(path, made);
  return code;
}

void copyFolderAttributes(const std::vector<FolderCopy>& folders) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    platform::FileStatus source;
    platform::FileStatus made;
    if (it->existed || platform::pathStatus(it->output.c_str(), made) != 0 ||
        made.kind != platform::EntryKind::folder ||
        platform::pathStatus(it->source.c_str(), source) != 0) {
      continue;
    }
    platform::setFolderAttributes(it->output.c_str(), source.mode, source.accessed,
                                  source.modified);
  }
}

}  // namespace varnok
