// The folders of a --into run: made as the copies need them, and given their source folders'
// permission bits and times once everything inside them is written.
#pragma once

#include <string>
#include <vector>

#include "library/walk.h"
#include "platform/platform.h"

namespace varnok {

// Creates `folder` and the folders above it that are missing.
platform::Error makeFolders(const std::string& folder);

// Gives each folder of `folders` that this run made (deepest first, so that a folder's times are
// set after everything inside it is written) its source folder's permission bits and
// times. A folder that cannot take them keeps what it has.
void copyFolderAttributes(const std::vector<FolderCopy>& folders);

}  // namespace varnok
