#include "app/driver.h"
#include "platform/platform.h"

int varnok::programMain(int argc, char** argv) {
  platform::startProcess();
  runDriver(argc, argv);
  return 0;  // every run, success or failure, ends with status 0
}

#if !defined(_WIN32)
// On Windows the entry is the platform layer's wmain(), which converts the wide arguments.
int main(int argc, char** argv) { return varnok::programMain(argc, argv); }
#endif
