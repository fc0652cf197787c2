// Golden files: whole texts compared byte for byte with a file under tests/golden.
#pragma once

#include <string>

namespace golden {

// Compares `actual` with the golden file `name`, reporting the first line that differs.
// With UPDATE_GOLDEN=1 in the environment the file is rewritten instead.
void expectMatches(const std::string& name, const std::string& actual);

std::string read(const std::string& name);

}  // namespace golden
