// What the daemon's fuzz targets share: they run on the stand-in USB bus, in namespaces of
// their own, so that no input can reach a real token or the machine's /tmp.
#pragma once

#include <string>

namespace ZanbFuzz {

// Re-executes the program with the stand-in libusb first on LD_LIBRARY_PATH unless it is
// already there, then enters private mount and IPC namespaces with a tmpfs on /tmp. False
// (with a message) when the isolation could not be had.
bool Isolate(int* argc, char*** argv);

}  // namespace ZanbFuzz
