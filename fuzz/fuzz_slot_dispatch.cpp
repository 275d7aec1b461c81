// Fuzz target: a slot's request dispatch (file cache, private commands, pass-through through the
// encrypted channel) against a virtual token on the stand-in bus. Each input is one or more
// slot requests, as the slot thread would read them: a length byte pair, then the request.
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CTokenStorage.h"
#include "FuzzSupport.h"

namespace {

constexpr const char* kTokenName = "2f91-0101-1-2-1-1";
CTokenStorage* g_storage = nullptr;

bool X_PlugToken()
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl(ZANB_FUZZ_VTOKENCTL, ZANB_FUZZ_VTOKENCTL, "--state", "/tmp/fuzz-bus", "plug", "id=f", "transport=hid",
              "bus=1", "ports=1", "pid=0101", "profile=" ZANB_FUZZ_PROFILES "/standard-5277-aes.profile",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    if (!ZanbFuzz::Isolate(argc, argv) || !X_PlugToken())
        std::abort();
    setenv("VUSB_STATE", "/tmp/fuzz-bus", 1);
    g_storage = new CTokenStorage;
    char serial[17] = {0};
    u8 pinChanged = 0;
    if (g_storage->PrepareDevice(QLB::CStringA(kTokenName), serial, &pinChanged) != 0) {
        std::fprintf(stderr, "fuzz: the virtual token did not open\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    u8 request[TOKVAR_SLOT_BUFFER];
    u8 reply[TOKVAR_SLOT_BUFFER];
    size_t at = 0;
    while (at < size) {
        size_t length = data[at++];
        if (at < size)
            length = ((length << 8) | data[at++]) % (TOKVAR_SLOT_BUFFER + 1);
        if (length > size - at)
            length = size - at;
        if (length == 0)
            continue;  // a read never gives an empty request
        std::memcpy(request, data + at, length);
        at += length;
        u32 replyLength = sizeof(reply);
        g_storage->Transmit(request, static_cast<u32>(length), reply, &replyLength);
        // Every request gets a reply that fits the slot's buffer.
        if (replyLength == 0 || replyLength > sizeof(reply))
            std::abort();
    }
    return 0;
}
