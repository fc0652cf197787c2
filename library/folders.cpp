#include "library/folders.h"

#include "library/paths.h"

namespace varnok {

using platform::Error;

Error makeFolders(const std::string& folder) {
  Error code = platform::makeFolder(folder.c_str());
  if (!platform::isNotFound(code)) return code;
  const std::string parent = parentOf(folder);
  if (parent == folder) return code;
  code = makeFolders(parent);
  return code ? code : platform::makeFolder(folder.c_str());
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
    // Attributes that cannot be set leave the folder as it was made.
    static_cast<void>(platform::setFolderAttributes(it->output.c_str(), source.mode,
                                                    source.accessed, source.modified));
  }
}

}  // namespace varnok
