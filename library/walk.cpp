#include "library/walk.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "library/leftovers.h"
#include "library/paths.h"
#include "library/reasons.h"

namespace varnok {
namespace {

using platform::EntryKind;
using platform::Error;

struct Entry {
  std::string name;
  EntryKind kind;
};

// A path's canonical form, for comparing folders. Empty when it cannot be had.
std::string canonical(const std::string& path) {
  std::string buffer(platform::kPathCapacity, '\0');
  if (platform::canonicalPath(path.c_str(), buffer.data(), buffer.size())) return {};
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

// The canonical form of a path that need not exist yet: its nearest existing folder's, with
// the names below that applied one by one ("." stays, ".." goes up: below the existing
// folder there is no link that a ".." could pass through).
std::string canonicalToBe(const std::string& path) {
  std::string existing = canonical(path);
  if (!existing.empty()) return existing;
  const std::string parent = parentOf(path);
  if (parent == path) return {};
  std::string above = canonicalToBe(parent);
  const std::string_view name = lastName(path);
  if (above.empty() || name == ".") return above;
  if (name == "..") return parentOf(above);
  return joinPath(above, name);
}

// The folders that hold DIR, or will once it is made, by identity: its nearest existing
// folder and each folder above that one, up to the root. `intoReal` is canonicalToBe(DIR).
// A source folder among them is DIR's own folder or one above it by whatever name it was
// given: a symbolic link, a bind mount or another alias that no comparison of paths sees.
std::vector<platform::FileStatus> foldersHolding(const std::string& intoReal) {
  std::vector<platform::FileStatus> holding;
  std::string folder = intoReal;
  for (;;) {
    platform::FileStatus status;
    // The names below the nearest existing folder do not exist yet: they are passed over.
    if (!platform::pathStatus(folder.c_str(), status)) holding.push_back(status);
    std::string parent = parentOf(folder);
    if (parent == folder) break;
    folder = std::move(parent);
  }
  return holding;
}

// The folder level that --into gives the files found under folder argument `folder` (in
// fullPath()'s form): its last name ("Music" of "/home/me/Music/"), the real folder's name
// for "." or "..", the drive's letter or the share's name for a root ("M" of "M:\"), and
// nothing for "/".
std::string levelOf(const std::string& folder) {
  const std::string_view name = lastName(folder);
  if (name.empty()) return rootName(folder);
  if (name != "." && name != "..") return std::string(name);
  const std::string real = canonical(folder);
  const std::string_view realName = lastName(real);
  return realName.empty() ? rootName(real) : std::string(realName);
}

// Where a file or folder is, as the system takes it and as it is shown.
struct Place {
  std::string full;
  std::string shown;
};

Place below(const Place& folder, std::string_view name) {
  return {joinPath(folder.full, name), joinPath(folder.shown, name)};
}

// A file's identity (as platform::isSameFile compares it) and, for --into, its output.
using Identity = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string>;

struct Walk {
  const LibraryOptions& options;
  WalkWatch& watch;
  std::uint64_t folders = 0;                // listed so far
  std::size_t taken = 0;                    // jobs taken so far
  std::map<Identity, std::size_t> seen;     // the files taken to be changed, and their jobs
  std::vector<FolderCopy>* made = nullptr;  // --into: the folders it may make
  // --into: the folders that hold DIR (foldersHolding()); set when one of them is read.
  const std::vector<platform::FileStatus>* holdingInto = nullptr;
  std::string* problem = nullptr;
  bool refused = false;
};

void add(Walk& walk, FileJob& job) {
  ++walk.taken;
  walk.watch.take(job);
}

void failed(Walk& walk, const Place& place, Error code) {
  FileJob job;
  job.path = place.full;
  job.shown = place.shown;
  job.error = code;
  add(walk, job);
}

void refuse(Walk& walk, const std::string& shown) {
  *walk.problem = "--into " + walk.options.into + " is inside the folder " + shown +
                  ", which is read: choose a folder outside it";
  walk.refused = true;
}

// --into: true, with the run refused, when the folder `shown`, whose status is `status`, is
// DIR's own folder or one above it.
bool holdsInto(Walk& walk, const platform::FileStatus& status, const std::string& shown) {
  const bool holds =
      std::any_of(walk.holdingInto->begin(), walk.holdingInto->end(),
                  [&](const platform::FileStatus& f) { return platform::isSameFile(f, status); });
  if (holds) refuse(walk, shown);
  return holds;
}

void take(Walk& walk, const Place& file, const Place& output, bool listedAsFile = false) {
  FileJob job;
  job.listedAsFile = listedAsFile;
  job.path = file.full;
  job.shown = file.shown;
  job.output = output.full;
  job.shownOutput = output.shown;
  platform::FileStatus status;
  // A check changes nothing, so a file it reads twice costs only the reading. A file whose
  // identity the system cannot tell is never taken for another.
  if (walk.options.mode != LibraryMode::check && !platform::pathStatus(job.path.c_str(), status) &&
      platform::isSameFile(status, status)) {
    const auto [at, inserted] = walk.seen.try_emplace(
        Identity{status.device, status.inode, status.inodeHigh, job.output}, walk.taken);
    if (!inserted) job.sameAs = at->second + 1;  // changed once, reported under each name
  }
  add(walk, job);
}

// True once Ctrl+C (or the caller) has stopped the walk, or --into is refused. A listing can
// take long (a network share), so the walk looks before each one.
bool stopped(Walk& walk) {
  if (!walk.watch.interrupted && (platform::interruptRequested() || walk.watch.stopping())) {
    walk.watch.interrupted = true;
  }
  return walk.watch.interrupted || walk.refused;
}

// Walks `folder`. --into: `status` is the folder's status when the caller has it (a folder
// argument); a folder below one is looked at here, once, before it is listed: a bind mount
// of DIR, or of a folder above it, is met there by its identity and no path.
void walkFolder(Walk& walk, const Place& folder, const Place& outputFolder,
                const platform::FileStatus* status = nullptr) {
  if (stopped(walk)) return;
  if (walk.holdingInto != nullptr) {
    platform::FileStatus own;
    if (status == nullptr && !platform::pathStatus(folder.full.c_str(), own)) status = &own;
    if (status != nullptr && holdsInto(walk, *status, folder.shown)) return;
  }
  if (walk.made != nullptr && walk.options.mode == LibraryMode::into) {
    platform::FileStatus existing;
    walk.made->push_back({folder.full, outputFolder.full,
                          !platform::pathStatus(outputFolder.full.c_str(), existing)});
  }
  walk.watch.listing();
  std::vector<Entry> entries;
  auto collect = [&](const char* name, EntryKind kind) { entries.push_back({name, kind}); };
  const Error code = platform::listFolder(folder.full.c_str(), collect);
  ++walk.folders;
  walk.watch.show(walk.folders, walk.taken);
  // What was read before a failure is still walked.
  if (code) failed(walk, folder, code);
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  const bool into = walk.options.mode == LibraryMode::into;
  for (const Entry& entry : entries) {
    // Each name as the listing gives it, appended to the folder's full path: the system
    // reaches the very entry listed, whatever its name.
    const Place path = below(folder, entry.name);
    const Place output = into ? below(outputFolder, entry.name) : Place{};
    switch (entry.kind) {
      case EntryKind::folder:
        walkFolder(walk, path, output);
        break;
      case EntryKind::linkToFolder:
        // Never followed: a link may lead back up the tree or out of it. Named, so that a
        // library of linked folders is not taken for an empty one.
        walk.watch.linkPassed(path.shown);
        break;
      case EntryKind::file:
      case EntryKind::linkToFile:
      case EntryKind::other:
        if (hasMediaExtension(entry.name)) {
          take(walk, path, output, entry.kind == EntryKind::file);
        } else if (walk.options.mode == LibraryMode::check && entry.kind == EntryKind::file &&
                   isLeftover(entry.name)) {
          walk.watch.leftovers.push_back(path.shown);
        }
        break;
    }
    if (walk.refused) return;
  }
}

}  // namespace

bool walkPaths(const LibraryOptions& options, std::string& problem, WalkWatch& watch,
               std::vector<FolderCopy>* folders) {
  const bool into = options.mode == LibraryMode::into;
  Place intoPlace{{}, options.into};
  std::string intoReal;
  std::vector<platform::FileStatus> holdingInto;
  if (into) {
    std::string full(platform::kPathCapacity, '\0');
    Error code = platform::fullPath(options.into.c_str(), full.data(), full.size());
    if (code) {
      problem = "--into " + options.into + ": " + errorString(code);
      return false;
    }
    intoPlace.full = full.c_str();
    platform::FileStatus status;
    code = platform::pathStatus(intoPlace.full.c_str(), status);
    if (!code && status.kind != EntryKind::folder) {
      problem = "--into " + options.into + ": not a folder";
      return false;
    }
    if (code && !platform::isNotFound(code)) {
      problem = "--into " + options.into + ": " + errorString(code);
      return false;
    }
    intoReal = canonicalToBe(intoPlace.full);
    if (intoReal.empty()) {
      problem = "--into " + options.into + ": the folder cannot be made";
      return false;
    }
    holdingInto = foldersHolding(intoReal);
  }

  Walk walk{.options = options,
            .watch = watch,
            .seen = {},
            .made = folders,
            .holdingInto = into ? &holdingInto : nullptr,
            .problem = &problem};
  for (const std::string& argument : options.paths) {
    if (stopped(walk)) break;
    std::vector<Place> places;
    auto collectPlace = [&](const char* shown, const char* full) {
      places.push_back({full, shown});
    };
    const Error expanded = platform::expandPath(argument.c_str(), collectPlace);
    if (expanded) {
      failed(walk, {argument, argument}, expanded);
      continue;
    }
    for (const Place& place : places) {
      if (stopped(walk)) break;
      platform::FileStatus status;
      const Error code = platform::pathStatus(place.full.c_str(), status);
      if (!code && status.kind == EntryKind::folder) {
        if (into) {
          // The paths are compared too, for a system that cannot tell a folder's identity.
          const std::string real = canonical(place.full);
          if (!real.empty() && isWithin(intoReal, real)) refuse(walk, place.shown);
        }
        if (!walk.refused) {
          walkFolder(walk, place, into ? below(intoPlace, levelOf(place.full)) : Place{}, &status);
        }
        if (walk.refused) return false;
        continue;
      }
      if (code) {
        failed(walk, place, code);
        continue;
      }
      // A file named on the command line is taken whatever its name.
      take(walk, place, into ? below(intoPlace, lastName(place.full)) : Place{});
    }
  }
  return true;
}

}  // namespace varnok
