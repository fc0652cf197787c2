// Small M4A files with purchase data where the walk does not go, and their neighbours that it
// does reach or that only look like purchase data: one table for the in-memory conversion
// and for the real binary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/atom_builder.h"

namespace build {

enum class Ending {
  converted,      // written, and the output is `expected`
  leftover,       // refused: purchase data remains where it cannot be removed
  protectedFile,  // refused as protected, whatever else it holds
};

struct LeftoverFile {
  std::string name;
  Blob input;
  Ending ending;
  std::uint32_t left;  // the purchase types the walk leaves, as bits
  Blob expected;       // the output of a converting run
};

// All of them, lyingSizeFiles() included.
std::vector<LeftoverFile> leftoverFiles();

// Purchase atoms whose own size does not fit (0, 1, 4, 7, one past their parent, 0x7FFFFFFF)
// where a raw run begins, in the containers the walk reaches: refused, for readers that take
// such a size to reach the end of the parent read the item. Beside them the sizes that are not
// refused: one that fits, one in the media data, one 16 levels down.
std::vector<LeftoverFile> lyingSizeFiles();

// The refusal's message, as it ends the output of a refused run.
inline const char kLeftoverMessage[] =
    "\nPurchase data remains where it cannot be removed - aborting...\n";

}  // namespace build
