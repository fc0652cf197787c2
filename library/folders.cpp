#include "library/folders.h"

#include "library/paths.h"

namespace varnok {

using platform::ErrorCode;

ErrorCode makeFolders(const std::string& folder) {
  ErrorCode code = platform::makeFolder(folder.c_str());
  if (!platform::isNotFound(code)) return code;
  const std::string parent = parentOf(folder);
  if (parent == folder) return code;
  code = makeFolders(parent);
  return code != 0 ? code : platform::makeFolder(folder.c_str());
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
