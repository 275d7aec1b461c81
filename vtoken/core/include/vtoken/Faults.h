// Misbehaviour a test can ask of one token, from the USB transfer down to single commands.
// Counters count down by one per occurrence; switches stay until cleared.
#pragma once

#include <cstdint>
#include <string>

namespace VToken {

enum class EXferDir : uint8_t { kAny, kIn, kOut };
enum class ECswFault : uint8_t { kStatus, kSignature, kLength };

struct SFaultPlan {
    // USB transfers and opening.
    uint32_t xferErrors = 0;        // next transfers fail with xferCode
    int xferCode = -1;              // a libusb error code (-1: I/O error)
    EXferDir xferDir = EXferDir::kAny;
    uint32_t readTimeouts = 0;      // next IN reads report a time-out at once, data stays queued
    bool stallReads = false;        // IN reads wait (up to their time-out) until cleared or unplugged
    uint32_t openErrors = 0;        // next opens fail with openCode
    int openCode = -3;              // access denied

    // Framings.
    uint32_t hidBusy = 0;           // busy reports (one byte 60) before the next HID reply
    uint32_t hidBadCount = 0;       // next HID replies claim 61 bytes in their first report
    uint32_t ccidWait = 0;          // wait messages (dwLength 0) before the next CCID reply
    uint32_t badCsw = 0;            // next bulk-only status wrappers are bad
    ECswFault cswKind = ECswFault::kStatus;
    uint32_t shortReplies = 0;      // next replies keep only their first shortLen bytes
    uint32_t shortLen = 1;
    uint32_t oversizeReplies = 0;   // next replies are padded to oversizeLen bytes
    uint32_t oversizeLen = 8200;

    // Commands.
    uint16_t refuseSetup = 0;       // key command (E0 FD) answered with this status word
    uint16_t refusePubKey = 0;      // public key reads (E0 B4) answered with this status word
    int unitOverride = -1;          // byte 76 of the device information, -1: the profile's unit
    uint16_t refusePieceSw = 0;     // READ/UPDATE BINARY pieces answered with this status word
    uint32_t pieceLimit = 0;        // ... when longer than this many bytes (0: any piece)
    uint32_t refusePieceCount = 0;  // ... this many times (0: every time)

    static bool Take(uint32_t& counter)
    {
        if (counter == 0)
            return false;
        --counter;
        return true;
    }
    bool TakeXferError(bool in)
    {
        if (xferErrors == 0)
            return false;
        if (xferDir != EXferDir::kAny && (xferDir == EXferDir::kIn) != in)
            return false;
        --xferErrors;
        return true;
    }
    // Sets one switch by its control-protocol name; false names an unknown switch or bad value.
    bool Set(const std::string& name, const std::string& value);
};

}  // namespace VToken
