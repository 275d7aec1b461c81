/*
 * Makes the fuzz process run with ZANB_FUZZ_VUSB_DIR first on LD_LIBRARY_PATH, re-executing itself
 * once to achieve that, and then enters the private namespaces.
 */
#include "FuzzSupport.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qlbtest/privatens.h"

namespace ZanbFuzz {

bool Isolate(int* argc, char*** argv)
{
    const char* path = std::getenv("LD_LIBRARY_PATH");
    const std::string standIn = ZANB_FUZZ_VUSB_DIR;
    // Only a prefix match counts. Otherwise the directory is prepended and the program restarts,
    // since the loader reads LD_LIBRARY_PATH only at startup.
    if (path == nullptr || std::string(path).compare(0, standIn.size(), standIn) != 0) {
        const std::string value = path ? standIn + ":" + path : standIn;
        setenv("LD_LIBRARY_PATH", value.c_str(), 1);
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n > 0 && argc != nullptr && argv != nullptr) {
            self[n] = '\0';
            // execv returns only on failure, and that case falls through to the message below.
            execv(self, *argv);
        }
        std::fprintf(stderr, "fuzz: cannot restart on the stand-in libusb: %s\n", std::strerror(errno));
        return false;
    }
    std::string error;
    if (!QlbTest::EnterPrivateNamespaces(&error)) {
        std::fprintf(stderr, "fuzz: no private namespaces (%s)\n", error.c_str());
        return false;
    }
    return true;
}

}  // namespace ZanbFuzz
