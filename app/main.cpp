#include "app/driver.h"
#include "app/library.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  varnok::platform::startProcess();
  // An argument list that starts with "--" is a library run, with an exit status of its own.
  if (varnok::isLibraryForm(argc, argv)) return varnok::runLibrary(argc, argv);
  varnok::runDriver(argc, argv);
  return 0;  // every run of one file, success or failure, ends with status 0
}
