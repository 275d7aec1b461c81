// Fuzz target: the daemon's common-socket message handling. The input is a script of client
// actions on a few connections (connect, close, send a message), run against the server on its
// own event loop; replies are drained now and then, so both the answered and the backed-up
// paths are taken.
#include <event2/event.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CDataManager.h"
#include "CEventStorage.h"
#include "CommonSocket.h"
#include "FuzzSupport.h"
#include "TokvarSocketUtil.h"

namespace {

struct SHarness {
    event_base* base = nullptr;
    std::unique_ptr<CEventStorage> ring;
    std::unique_ptr<CDevStorage> devices;
    std::unique_ptr<CCommonServer> server;
    // Client end and the server's descriptor of each connection.
    std::vector<std::pair<int, int>> connections;

    void Pump()
    {
        for (int i = 0; i < 4; ++i)
            event_base_loop(base, EVLOOP_NONBLOCK);
    }
    void Drain(int client)
    {
        uint8_t sink[4096];
        while (recv(client, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
        }
    }
};

SHarness* g_harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Arrival messages make the daemon look for devices and create slot sockets: only on the
    // stand-in bus and in a /tmp of our own.
    if (!ZanbFuzz::Isolate(argc, argv))
        std::abort();
    Tokvar::SetOutsideScriptPath("");
    g_harness = new SHarness;
    g_harness->base = event_base_new();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SHarness& h = *g_harness;
    // A fresh ring and slot table per input keeps runs reproducible.
    h.ring.reset(new CEventStorage);
    h.devices.reset(new CDevStorage);
    h.server.reset(new CCommonServer(h.base, *h.ring, *h.devices));
    h.connections.clear();

    size_t at = 0;
    while (at < size) {
        const uint8_t op = data[at++];
        const size_t which = h.connections.empty() ? 0 : (op >> 2) % h.connections.size();
        switch (op & 3) {
        case 0: {
            if (h.connections.size() >= 8)
                break;
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
                break;
            if (h.server->AddConnection(sv[1]) == 0)
                h.connections.emplace_back(sv[0], sv[1]);
            else
                close(sv[0]);
            break;
        }
        case 1:
            if (!h.connections.empty()) {
                close(h.connections[which].first);
                h.connections.erase(h.connections.begin() + static_cast<long>(which));
                h.Pump();
            }
            break;
        case 2:
            if (!h.connections.empty())
                h.Drain(h.connections[which].first);
            break;
        default: {
            if (at >= size)
                break;
            // A message: its length in the next two bytes (capped at what is left).
            size_t length = data[at++];
            if (at < size)
                length = (length << 8) | data[at++];
            if (length > size - at)
                length = size - at;
            if (!h.connections.empty())
                h.server->HandleMessage(h.connections[which].second, data + at, length);
            at += length;
            break;
        }
        }
    }
    h.Pump();
    h.server.reset();
    for (auto& c : h.connections)
        close(c.first);
    h.connections.clear();
    h.devices.reset();
    return 0;
}
