// Library runs: `varnok --check PATH...`, `varnok --into DIR PATH...` and
// `varnok --in-place PATH...`, many files in one command with an exit status that says how
// it went. The two forms of one file are the driver's (app/driver.h).
#pragma once

namespace varnok {

// True when the arguments ask for a library run: the first argument after the program's
// name starts with "--". Every other argument list is the one-file driver's.
bool isLibraryForm(int argc, char** argv);

// The whole library run: options, the walk of the folders, the files converted on worker
// threads, one line (or JSON object) per file and the summary. Returns the exit status:
// 0 when every file taken is free of purchase data at the end, 1 when some file still
// carries it, was refused or failed, 2 for a usage error or a run that could not start,
// 130 when Ctrl+C stopped it.
int runLibrary(int argc, char** argv);

}  // namespace varnok
