// The platform layer on POSIX systems: the process entry. The arguments are the system's
// bytes, as the tool takes them.

#include "platform/entry.h"

int main(int argc, char** argv) { return varnok::programMain(argc, argv); }
