#include "tests/support/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace golden {

std::string read(const std::string& name) {
  std::ifstream in(std::string(GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void expectMatches(const std::string& name, const std::string& actual) {
  const char* update = std::getenv("UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream(std::string(GOLDEN_DIR) + "/" + name, std::ios::binary) << actual;
    return;
  }
  const std::string expected = read(name);
  if (expected == actual) return;
  std::istringstream e(expected), a(actual);
  std::string el, al;
  int line = 1;
  while (true) {
    const bool moreE = static_cast<bool>(std::getline(e, el));
    const bool moreA = static_cast<bool>(std::getline(a, al));
    if (!moreE && !moreA) break;
    if (!moreE || !moreA || el != al) {
      ADD_FAILURE() << name << ": first difference at line " << line
                    << "\n  expected: " << (moreE ? el : "<end>")
                    << "\n  actual:   " << (moreA ? al : "<end>");
      return;
    }
    ++line;
  }
  ADD_FAILURE() << name << ": texts differ in line endings or the final line break";
}

}  // namespace golden
