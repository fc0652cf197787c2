#include "app/driver.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  varnok::platform::startProcess();
  varnok::runDriver(argc, argv);
  return 0;  // every run, success or failure, ends with status 0
}
