// The daemon's common-socket format and event record, defined once for the daemon, the token
// access library and anything else that speaks to the daemon (the slot socket's sizes and
// private commands: the daemon's TokvarDaemonDefs.h).
//
// Common socket: request {type, u16 big-endian payload length, payload} in one write of at most
// TOKVAR_MSG_MAX_REQUEST bytes; reply {type, u16 big-endian payload length + 2, payload, 90 00}.
#ifndef TOKVAR_SOCKET_PROTO_H
#define TOKVAR_SOCKET_PROTO_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "QLB30/qlbdef.h"

enum MESSAGE_TYPE : uint8_t {
    TOKVAR_MSG_DEVICE_ENUM = 0,
    TOKVAR_MSG_DEVICE_EXIST = 1,
    TOKVAR_MSG_UKEYCOMMING = 2,
    TOKVAR_MSG_UKEYREMOVE = 3,
    TOKVAR_MSG_REQUEST = 4,
    TOKVAR_MSG_EVENT = 5,
    TOKVAR_MSG_APPEND = 6,
    TOKVAR_MSG_GETOFFSET = 7,
    TOKVAR_MSG_NOEVENT = 8,
    TOKVAR_MSG_TEST1 = 9,
    TOKVAR_MSG_TEST2 = 16,
};

enum TOKVAR_EVENT_TYPE : uint32_t {
    TOKVAR_EVENT_PLUGIN = 1,
    TOKVAR_EVENT_REMOVE = 2,
    TOKVAR_EVENT_TOKENINIT = 5,
    TOKVAR_EVENT_CERTADD = 101,
    TOKVAR_EVENT_CERTDEL = 102,
};

// Filter value of TOKVAR_MSG_REQUEST that asks for plug events (types 1 and 2) only.
constexpr uint32_t TOKVAR_EVENT_FILTER_PLUG = 1;

constexpr size_t TOKVAR_MSG_HEADER_SIZE = 3;
constexpr size_t TOKVAR_MSG_TRAILER_SIZE = 2;     // 90 00 after every reply payload
constexpr size_t TOKVAR_MSG_MAX_REQUEST = 1024;   // one read of the daemon takes one message

// The event record, in host byte order on the wire.
struct _TOKVAR_EVENT_INFO {
    uint32_t type;
    uint32_t reserved;
    uint32_t offset;  // in every record the daemon sends: the offset to ask from next
    uint32_t slot;
    uint8_t data[316];
};
static_assert(sizeof(_TOKVAR_EVENT_INFO) == 332, "event record is 332 bytes");
static_assert(offsetof(_TOKVAR_EVENT_INFO, type) == 0 && offsetof(_TOKVAR_EVENT_INFO, offset) == 8 &&
                  offsetof(_TOKVAR_EVENT_INFO, slot) == 12 && offsetof(_TOKVAR_EVENT_INFO, data) == 16,
              "event record field offsets");

// TOKVAR_MSG_REQUEST payload: u32 filter, u8 no-wait flag, u32 ring offset (big-endian).
constexpr size_t TOKVAR_REQUEST_PAYLOAD_SIZE = 9;

namespace Tokvar {

// Frames a reply into out (capacity outSize); its length, or 0 when it does not fit or the
// payload is too long for the 16-bit length field.
inline size_t FrameReply(uint8_t type, const uint8_t* payload, size_t length, uint8_t* out, size_t outSize)
{
    if (length > 0xFFFFu - TOKVAR_MSG_TRAILER_SIZE ||
        outSize < length + TOKVAR_MSG_HEADER_SIZE + TOKVAR_MSG_TRAILER_SIZE)
        return 0;
    out[0] = type;
    QLB::Helper::BigEndian::UInt16ToBytes(static_cast<uint16_t>(length + TOKVAR_MSG_TRAILER_SIZE), out + 1);
    if (length != 0)
        std::memcpy(out + TOKVAR_MSG_HEADER_SIZE, payload, length);
    out[TOKVAR_MSG_HEADER_SIZE + length] = 0x90;
    out[TOKVAR_MSG_HEADER_SIZE + length + 1] = 0x00;
    return length + TOKVAR_MSG_HEADER_SIZE + TOKVAR_MSG_TRAILER_SIZE;
}

// Frames a request; its length, or 0 when it does not fit or is too long for one message.
inline size_t FrameRequest(uint8_t type, const uint8_t* payload, size_t length, uint8_t* out, size_t outSize)
{
    if (length > 0xFFFFu || outSize < length + TOKVAR_MSG_HEADER_SIZE)
        return 0;
    out[0] = type;
    QLB::Helper::BigEndian::UInt16ToBytes(static_cast<uint16_t>(length), out + 1);
    if (length != 0)
        std::memcpy(out + TOKVAR_MSG_HEADER_SIZE, payload, length);
    return length + TOKVAR_MSG_HEADER_SIZE;
}

}  // namespace Tokvar

#endif  // TOKVAR_SOCKET_PROTO_H
