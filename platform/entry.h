// The tool's own entry, which the program defines (app/main.cpp) and the system's entry of
// each layer calls: main() in platform/posix/entry.cpp, wmain() in platform/windows/entry.cpp.
#pragma once

namespace varnok {

// The arguments as UTF-8 byte strings (WTF-8 where a Windows name holds an unpaired
// surrogate); gives the exit status.
int programMain(int argc, char** argv);

}  // namespace varnok
