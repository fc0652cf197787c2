#include "app/driver.h"
#include "library/library.h"
#include "platform/entry.h"
#include "platform/platform.h"

int varnok::programMain(int argc, char** argv) {
  platform::startProcess();
  // An argument list that starts with "--" is a library run, with an exit status of its own.
  if (isLibraryForm(argc, argv)) return runLibrary(argc, argv);
  runDriver(argc, argv);
  platform::closingPause();
  return 0;  // every run of one file, success or failure, ends with status 0
}
