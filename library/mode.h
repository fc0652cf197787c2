// The three library runs: a check (--check), a scrubbed copy into a folder (--into DIR) and a
// patch of each file itself (--in-place).
#pragma once

namespace varnok {

enum class LibraryMode { check, into, inPlace };

}  // namespace varnok
