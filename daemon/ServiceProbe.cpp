// zanb_probe: a small look into a running daemon for scripts and people (not part of the
// installed system): its slots, a slot's serial number, its events, the plug log.
//
//   zanb_probe slots                 slot numbers, one line
//   zanb_probe wait-slot [ms]        waits until a token has a slot (default 15000 ms)
//   zanb_probe serial <slot>         the token's serial number, read through its slot
//   zanb_probe follow                prints every arrival and removal until interrupted
//   zanb_probe log [n]               the last n decoded lines of the plug log (default 5)
#include <openssl/evp.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ClientSocket.h"
#include "TokvarLog.h"
#include "TokvarSocketProto.h"
#include "TokvarTmpPath.h"

namespace {

// Byte buffer used for raw requests and replies.
typedef std::vector<uint8_t> Bytes;

// One request on a connection of its own; the reply (empty on failure).
Bytes X_Request(uint32_t slot, const Bytes& request, uint32_t timeoutMs = 5000)
{
    // Each call opens, uses and closes its own session on the given slot's socket, where slot 0 is
    // the common socket; a path, init or connect failure gives an empty reply.
    char path[Tokvar::TOKVAR_PATH_MAX];
    ClientSocket client;
    if (!Tokvar::GetSocketPath(path, sizeof(path), slot) || client.ClientInitSession() != 0 ||
        client.ClientSetupSession(path) != 0)
        return Bytes();
    // length is passed in as the buffer size and comes back as the received size; on any failure
    // the reply is resized to empty.
    Bytes reply(4096);
    uint32_t length = static_cast<uint32_t>(reply.size());
    const bool ok = client.ClientSendData(request.data(), static_cast<uint32_t>(request.size())) == 0 &&
                    client.ClientRecvData(reply.data(), &length, timeoutMs) == 0;
    client.ClientCloseSession();
    reply.resize(ok ? length : 0);
    return reply;
}

std::vector<uint32_t> X_Slots(bool* reachable)
{
    const Bytes reply = X_Request(0, {TOKVAR_MSG_DEVICE_ENUM, 0, 2, 0xFF, 0xFF});
    *reachable = reply.size() >= 5 && reply[0] == TOKVAR_MSG_DEVICE_ENUM;
    std::vector<uint32_t> slots;
    // Slots are read in 4-byte steps from offset 3, leaving the last two bytes out; for a 13-byte
    // reply, slots are read at 3 and 7 (7+6=13), and the loop stops at 11 (11+6=17). memcpy keeps
    // host byte order.
    for (size_t i = 3; *reachable && i + 4 + 2 <= reply.size(); i += 4) {
        uint32_t slot;
        std::memcpy(&slot, reply.data() + i, 4);
        slots.push_back(slot);
    }
    return slots;
}

std::string X_Serial(uint32_t slot)
{
    const Bytes reply = X_Request(slot, {0xF0, 0xF6, 0x00, 0x00, 0x00});
    // The reply must be at least 70 bytes and end with the TOKVAR_SW_OK status word 90 00; the
    // serial is the 16 bytes at offset 52, cut at the first NUL.
    if (reply.size() < 70 || reply[reply.size() - 2] != 0x90 || reply[reply.size() - 1] != 0x00)
        return std::string();
    std::string serial(reinterpret_cast<const char*>(reply.data() + 52), 16);
    return serial.substr(0, serial.find('\0'));
}

int X_PrintSlots()
{
    bool reachable = false;
    const std::vector<uint32_t> slots = X_Slots(&reachable);
    if (!reachable) {
        std::fprintf(stderr, "the daemon does not answer\n");
        return 1;
    }
    // Slots are printed separated by spaces; with no slot, an empty line is printed and the result
    // is still 0.
    for (size_t i = 0; i < slots.size(); ++i)
        std::printf("%s%u", i ? " " : "", slots[i]);
    std::printf("\n");
    return 0;
}

int X_WaitSlot(long ms)
{
    // waited counts only the 50 ms sleeps, not the request time, so the real wait can be longer;
    // ms=15000 allows up to 301 tries, and a daemon that does not answer counts the same as one
    // with no slot.
    for (long waited = 0; waited <= ms; waited += 50) {
        bool reachable = false;
        if (!X_Slots(&reachable).empty())
            return X_PrintSlots();
        usleep(50000);
    }
    std::fprintf(stderr, "no token was registered within %ld ms\n", ms);
    return 1;
}

int X_Follow()
{
    const Bytes offsetReply = X_Request(0, {TOKVAR_MSG_GETOFFSET, 0, 2, 0xFF, 0xFF});
    // The offset reply must be exactly 9 bytes; the current event offset is read big-endian from
    // byte 3.
    if (offsetReply.size() != 9) {
        std::fprintf(stderr, "the daemon does not answer\n");
        return 1;
    }
    uint32_t offset = QLB::Helper::BigEndian::UInt32FromBytes(offsetReply.data() + 3);
    for (;;) {
        // The offset is written big-endian into bytes 8 to 11, after the plug filter byte at 6.
        Bytes request = {TOKVAR_MSG_REQUEST, 0, 9, 0, 0, 0, TOKVAR_EVENT_FILTER_PLUG, 0, 0, 0, 0, 0};
        QLB::Helper::BigEndian::UInt32ToBytes(offset, request.data() + 8);
        // With no time limit, the request blocks until the daemon has an event past the offset.
        const Bytes reply = X_Request(0, request, ClientSocket::NO_TIME_LIMIT);
        // Only a reply of exactly one event record, with its 3 leading and 2 trailing bytes, is
        // accepted; anything else ends the loop with 1.
        if (reply.size() != sizeof(_TOKVAR_EVENT_INFO) + 5) {
            std::fprintf(stderr, "the daemon went away\n");
            return 1;
        }
        _TOKVAR_EVENT_INFO event;
        std::memcpy(&event, reply.data() + 3, sizeof(event));
        // The next request starts from the offset of the event just received, so each event is
        // printed once; the loop has no other way out.
        offset = event.offset;
        if (event.type == TOKVAR_EVENT_PLUGIN)
            std::printf("token registered in slot %u, serial %s\n", event.slot, X_Serial(event.slot).c_str());
        else
            std::printf("token removed from slot %u\n", event.slot);
        std::fflush(stdout);
    }
}

int X_Log(size_t count)
{
    std::vector<std::string> lines;
    // Lines are gathered from FILE_NAME_2 and then FILE_NAME_1 into one list; a file whose path
    // cannot be built is skipped.
    for (const char* name : {OS::CTokvarLog::FILE_NAME_2, OS::CTokvarLog::FILE_NAME_1}) {
        char path[PATH_MAX];
        if (!OS::CTokvarLog::GetFilePath(path, sizeof(path), name))
            continue;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
                line.pop_back();
            // Each line is base64, which decodes to at most three quarters of its length, so the
            // input size plus 4 is enough room.
            std::vector<unsigned char> plain(line.size() + 4);
            const int n = EVP_DecodeBlock(plain.data(), reinterpret_cast<const unsigned char*>(line.data()),
                                          static_cast<int>(line.size()));
            // Lines that fail to decode are skipped.
            if (n <= 0)
                continue;
            std::string text(reinterpret_cast<char*>(plain.data()), static_cast<size_t>(n));
            // Only the decoded text before its first CR or LF is kept.
            text = text.substr(0, text.find_first_of("\r\n"));
            lines.push_back(text);
        }
    }
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        std::printf("%s\n", lines[i].c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Exit codes are 0 on success, 1 on failure and 2 for usage; a non-numeric argument reads as
    // 0, and "serial" without a slot falls through to usage.
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "slots")
        return X_PrintSlots();
    if (verb == "wait-slot")
        return X_WaitSlot(argc > 2 ? std::atol(argv[2]) : 15000);
    if (verb == "serial" && argc > 2) {
        const std::string serial = X_Serial(static_cast<uint32_t>(std::atoi(argv[2])));
        std::printf("%s\n", serial.c_str());
        return serial.empty() ? 1 : 0;
    }
    if (verb == "follow")
        return X_Follow();
    if (verb == "log")
        return X_Log(argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 5);
    std::fprintf(stderr, "usage: zanb_probe slots | wait-slot [ms] | serial <slot> | follow | log [n]\n");
    return 2;
}
