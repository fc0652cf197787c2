#include "app/driver.h"
#include "app/library.h"
#include "platform/platform.h"

int varnok::programMain(int argc, char** argv) {
  platform::startProcess();
  // An argument list that starts with "--" is a library run, with an exit status of its own.
  if (isLibraryForm(argc, argv)) return runLibrary(argc, argv);
  runDriver(argc, argv);
  platform::closingPause();
  return 0;  // every run of one file, success or failure, ends with status 0
}

#if !defined(_WIN32)
// On Windows the entry is the platform layer's wmain(), which converts the wide arguments.
int main(int argc, char** argv) { return varnok::programMain(argc, argv); }
#endif
