#include "library/copy_writer.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "library/leftovers.h"
#include "library/paths.h"

namespace varnok {
namespace {

using platform::Error;
using platform::File;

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
    if (platform::removeEmptyFolder(folder.c_str()) || folder == made.top) return;
  }
}

// Creates a new temporary file beside `target`, making the folders above it as needed. A
// folder that another copy's failure removed meanwhile is made again.
Error createTemporary(const std::string& target, std::uint32_t mode, std::string& temporary,
                      File& file, FoldersMade& made) {
  Error code;
  platform::OpenFlags flags;
  flags.mode = mode;
  const auto create = [&] {
    platform::Expected<File> created =
        platform::openFile(temporary.c_str(), platform::Disposition::createNew, flags);
    file = std::move(*created);
    return created.error();
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = temporaryPath(target);
    code = create();
    if (platform::isNotFound(code)) {
      code = makeFolders(parentOf(target), &made);
      if (code) return code;
      code = create();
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
Error giveName(const std::string& temporary, const std::string& path,
               const platform::FileStatus* replacing, bool& existed) {
  existed = false;
  if (replacing != nullptr) {
    platform::FileStatus now;
    const Error code = platform::pathStatus(path.c_str(), now);
    if (!code && !stillTheFile(now, *replacing)) {
      existed = true;  // another program put another file there since
      return code;
    }
    if (!code) return platform::renameReplace(temporary.c_str(), path.c_str());
    if (!platform::isNotFound(code)) return code;
  }
  const Error code = platform::renameNoReplace(temporary.c_str(), path.c_str());
  existed = platform::isExists(code);
  return code;
}

}  // namespace

Error makeFolders(const std::string& folder, FoldersMade* made) {
  platform::FileStatus status;
  Error code = platform::pathStatus(folder.c_str(), status);
  if (!code && status.kind == platform::EntryKind::folder) return {};
  if (platform::isNotFound(code)) {
    const std::string parent = parentOf(folder);
    if (parent != folder) {
      code = makeFolders(parent, made);
      if (code) return code;
    }
  }
  code = platform::makeFolder(folder.c_str());
  if (made == nullptr) return code;
  if (code) {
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
  if (platform::listFolder(folder.c_str(), note)) return;
  std::vector<std::string> removed;
  const std::string shownFolder = parentOf(job.shownOutput);
  for (const std::string& name : leftovers) {
    if (!platform::removeFile(joinPath(folder, name).c_str())) {
      removed.push_back(joinPath(shownFolder, name));
    }
  }
  const std::lock_guard<std::mutex> hold(sweep.lock);
  sweep.removed.insert(sweep.removed.end(), removed.begin(), removed.end());
}

Error writeCopy(const std::string& path, const platform::FileStatus& original,
                const platform::FileStatus* replacing, const std::uint8_t* data,
                std::uint32_t count, bool& existed, bool& interrupted, std::string& folderFailed) {
  existed = false;
  interrupted = false;
  std::string temporary;
  File output;
  FoldersMade made;
  Error code = createTemporary(path, original.mode, temporary, output, made);
  if (code) {
    folderFailed = made.failed;
    removeFoldersMade(path, made);
    return code;
  }
  code = platform::writeAll(output, data, count);
  // The bits as created (the user's mask applied), set again. The hidden attribute that a
  // temporary file has on Windows stays until the rename gives it its name.
  if (!code) {
    const platform::Expected<platform::FileStatus> created = platform::fileStatus(output);
    code = created.ok() ? platform::setMode(output, created->mode) : created.error();
  }
  // Players sort by these times, and a later run knows a finished copy by its modification
  // time. Set after the last write, and flushed with the data.
  if (!code) code = platform::setTimes(output, original.accessed, original.modified);
  if (!code) code = platform::flush(output, platform::Flush::all);
  const Error closed = output.close();
  if (!code) code = closed;
  if (!code && platform::interruptRequested()) interrupted = true;
  if (!code && !interrupted) {
    code = giveName(temporary, path, replacing, existed);
    if (!code && !existed) return {};
  }
  static_cast<void>(platform::removeFile(temporary.c_str()));
  // No folder is left empty for a copy that is not there.
  removeFoldersMade(path, made);
  return code;
}

void copyFolderAttributes(const std::vector<FolderCopy>& folders) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    platform::FileStatus source;
    platform::FileStatus made;
    if (it->existed || platform::pathStatus(it->output.c_str(), made) ||
        made.kind != platform::EntryKind::folder ||
        platform::pathStatus(it->source.c_str(), source)) {
      continue;
    }
    static_cast<void>(platform::setFolderAttributes(it->output.c_str(), source.mode,
                                                    source.accessed, source.modified));
  }
}

}  // namespace varnok
